// Writing to a connection the other end has closed (an instrument switched off, a LAN link
// gone) raises SIGPIPE, whose default action ends the whole process, the caller's application
// with it. A VISA library may write with plain write(), so every call into an external VISA
// library that may write runs with SIGPIPE held back in the calling thread: the write fails with
// EPIPE instead and the call reports a lost connection. (The built-in VISA sends with
// MSG_NOSIGNAL and needs no guard.) A SIGPIPE
// raised meanwhile is taken back before the thread's mask is restored; a caller that blocks
// SIGPIPE itself keeps it as it was.
#pragma once

#if !defined(_WIN32)
#include <pthread.h>
#include <signal.h>
#include <time.h>

#include <cerrno>
#endif

namespace kelvor::visa {

#if !defined(_WIN32)

class NoSigpipe {
public:
    NoSigpipe() {
        sigemptyset(&pipe_);
        sigaddset(&pipe_, SIGPIPE);
        sigset_t before;
        active_ = pthread_sigmask(SIG_BLOCK, &pipe_, &before) == 0 &&
                  sigismember(&before, SIGPIPE) == 0;
    }
    ~NoSigpipe() {
        if (!active_) return;
        const int savedErrno = errno;
        sigset_t pending;
        if (sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1) {
            const timespec now{0, 0};
            while (sigtimedwait(&pipe_, nullptr, &now) < 0 && errno == EINTR) {
            }
        }
        pthread_sigmask(SIG_UNBLOCK, &pipe_, nullptr);
        errno = savedErrno;
    }
    NoSigpipe(const NoSigpipe &) = delete;
    NoSigpipe &operator=(const NoSigpipe &) = delete;

private:
    sigset_t pipe_;
    bool active_ = false;
};

#else

class NoSigpipe {};  // no such signal

#endif

}  // namespace kelvor::visa

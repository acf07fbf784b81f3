// A VISA call that writes to a peer that has gone must fail, not end the caller's process with
// SIGPIPE; the thread's signal mask is left as the caller had it.
#include <gtest/gtest.h>

#if !defined(_WIN32)  // no such signal on Windows

#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "visa/no_sigpipe.h"

namespace {

bool SigpipeIn(const sigset_t &set) { return sigismember(&set, SIGPIPE) == 1; }

sigset_t ThreadMask() {
    sigset_t mask;
    pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    return mask;
}

sigset_t Pending() {
    sigset_t pending;
    sigpending(&pending);
    return pending;
}

// One end of a stream whose other end is closed: writing to it raises SIGPIPE.
struct DeadPeer {
    DeadPeer() {
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0) close(fds[1]);
    }
    ~DeadPeer() { close(fds[0]); }
    int fds[2] = {-1, -1};
};

TEST(NoSigpipe, AWriteToAPeerThatHasGoneFailsAndTheMaskIsRestored) {
    DeadPeer peer;
    ASSERT_GE(peer.fds[0], 0);
    ASSERT_FALSE(SigpipeIn(ThreadMask()));
    ssize_t written = 0;
    int error = 0;
    {
        kelvor::visa::NoSigpipe quiet;
        written = write(peer.fds[0], "x", 1);  // without the guard the process ends here
        error = errno;
    }
    EXPECT_EQ(written, -1);
    EXPECT_EQ(error, EPIPE);
    EXPECT_FALSE(SigpipeIn(ThreadMask()));
    EXPECT_FALSE(SigpipeIn(Pending()));
}

TEST(NoSigpipe, ACallerThatBlocksSigpipeKeepsItsMaskAndItsSignal) {
    sigset_t pipe, before;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &pipe, &before), 0);
    DeadPeer peer;
    ASSERT_GE(peer.fds[0], 0);
    {
        kelvor::visa::NoSigpipe quiet;
        EXPECT_EQ(write(peer.fds[0], "x", 1), -1);
    }
    EXPECT_TRUE(SigpipeIn(ThreadMask()));
    EXPECT_TRUE(SigpipeIn(Pending()));  // the caller's to take
    const timespec now{0, 0};
    EXPECT_EQ(sigtimedwait(&pipe, nullptr, &now), SIGPIPE);
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

}  // namespace

#endif

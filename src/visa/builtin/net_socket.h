// TCP sockets of the built-in VISA (raw sockets and VXI-11), on POSIX systems and on Winsock:
// name resolution, a connect bounded by a deadline, and non-blocking sends and receives that
// wait for readiness at most a given time. Sends never raise SIGPIPE.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "visa/visa_types.h"

namespace kelvor::visa {

inline constexpr uint32_t kInfiniteTimeout = 0xFFFFFFFFu;  // VI_TMO_INFINITE

// When a VISA call must be over: its time-out from now, or never for the infinite time-out.
class Deadline {
public:
    using Clock = std::chrono::steady_clock;

    explicit Deadline(uint32_t timeoutMs)
        : infinite_(timeoutMs == kInfiniteTimeout),
          end_(infinite_ ? Clock::time_point::max()
                         : Clock::now() + std::chrono::milliseconds(timeoutMs)) {}

    bool Infinite() const { return infinite_; }
    bool Passed() const { return !infinite_ && Clock::now() >= end_; }
    // Milliseconds left for one wait: -1 without limit, 0 once passed.
    int WaitMs() const {
        if (infinite_) return -1;
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end_ - Clock::now()).count();
        if (left <= 0) return 0;
        return left > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(left);
    }
    // The time left as a VXI-11 time-out (the infinite time-out stays infinite).
    uint32_t LeftMs() const {
        if (infinite_) return kInfiniteTimeout;
        return static_cast<uint32_t>(WaitMs());
    }
    // The earlier of this deadline and `timeoutMs` from now.
    Deadline Within(uint32_t timeoutMs) const {
        Deadline other(timeoutMs);
        return other.infinite_ || (!infinite_ && end_ < other.end_) ? *this : other;
    }

private:
    bool infinite_;
    Clock::time_point end_;
};

// A socket handle: a file descriptor (POSIX) or a SOCKET (Windows); kNoSocket when closed.
using SocketHandle = intptr_t;
inline constexpr SocketHandle kNoSocket = -1;

// A resolved address, kept so that a connection can be made again without resolving anew.
struct SocketAddress {
    alignas(8) unsigned char bytes[128];
    uint32_t length = 0;
};

// Starts the platform's network layer once per process (Winsock); false when it cannot.
bool NetworkReady();

// Resolves `host` (a name or a numeric address) for TCP to `port`; returns how many addresses
// were put into `addresses` (at most `capacity`), 0 when none.
int ResolveHost(const char *host, uint16_t port, SocketAddress *addresses, int capacity);

// The same address with another port.
SocketAddress WithPort(const SocketAddress &address, uint16_t port);

// Connects a new non-blocking TCP socket (no Nagle delay) to `address` by `deadline`:
// success, the time-out status, or resource-not-found when the connection is refused.
ViStatus ConnectSocket(const SocketAddress &address, const Deadline &deadline,
                       SocketHandle *socket);

// Waits up to `waitMs` (-1: no limit) for data, then receives what is there, at most `want`
// bytes: the number of bytes, 0 when nothing came in the time, or a negative VISA status
// (connection lost when the peer has closed).
int64_t SocketReceive(SocketHandle socket, unsigned char *buffer, size_t want, int waitMs);

// Sends what the socket takes now, waiting up to `waitMs` for room when it takes nothing: the
// number of bytes sent, 0 when none could be in the time, or a negative VISA status.
int64_t SocketSend(SocketHandle socket, const unsigned char *data, size_t count, int waitMs);

void CloseSocket(SocketHandle socket);

}  // namespace kelvor::visa

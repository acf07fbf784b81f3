// Winsock before anything that may bring in windows.h (<chrono> does, with mingw's threads).
#if defined(_WIN32)
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
// clang-format on
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#endif

#include <cstring>

#include "base/bounded.h"
#include "visa/builtin/net_socket.h"

namespace kelvor::visa {

// Guarantees that SocketAddress::bytes can hold a whole sockaddr_storage, so writing back a
// sockaddr_in or sockaddr_in6 stays inside it.
static_assert(sizeof(SocketAddress::bytes) >= sizeof(sockaddr_storage));

namespace {

#if defined(_WIN32)

SOCKET AsNative(SocketHandle s) { return static_cast<SOCKET>(s); }

// Errors that mean the connection is gone become kErrorConnectionLost, and the rest become
// kErrorIo.
bool PeerGone(int error) {
    return error == WSAECONNRESET || error == WSAECONNABORTED || error == WSAESHUTDOWN ||
           error == WSAENETRESET || error == WSAENOTCONN;
}

// 1 ready, 0 time-out, -1 failure. Winsock reports a failed connect in the exception set.
int Wait(SocketHandle handle, bool forWrite, int waitMs) {
    SOCKET s = AsNative(handle);
    fd_set ready;
    fd_set failed;
    FD_ZERO(&ready);
    FD_ZERO(&failed);
    FD_SET(s, &ready);
    FD_SET(s, &failed);
    timeval limit{};
    limit.tv_sec = waitMs / 1000;
    limit.tv_usec = (waitMs % 1000) * 1000;
    // A negative waitMs passes no time-out, so select waits without limit; otherwise 1500 ms
    // becomes 1 s and 500000 µs.
    int n = select(0, forWrite ? nullptr : &ready, forWrite ? &ready : nullptr, &failed,
                   waitMs < 0 ? nullptr : &limit);
    if (n == SOCKET_ERROR) return -1;
    if (n == 0) return 0;
    // An error in the exception set wins over readiness.
    return FD_ISSET(s, &failed) ? -1 : 1;
}

// Each call is capped at 1 GiB so the count fits the int that Winsock's send and recv take; larger
// requests become partial transfers.
constexpr size_t kLargestChunk = 0x40000000u;  // what one Winsock call is given

#else

// A negative waitMs makes poll wait without limit, and an interrupted poll counts as a time-out.
// poll also reports error and hang-up as ready, and the recv or getsockopt that follows surfaces
// them.
int Wait(SocketHandle handle, bool forWrite, int waitMs) {
    pollfd p{static_cast<int>(handle), static_cast<short>(forWrite ? POLLOUT : POLLIN), 0};
    int ready = poll(&p, 1, waitMs);
    if (ready < 0) return errno == EINTR ? 0 : -1;
    return ready;
}

constexpr size_t kLargestChunk = 0x40000000u;

#endif

}  // namespace

// The function-local static runs WSAStartup once, even with concurrent callers. A failure is not
// retried, so every later call returns false.
bool NetworkReady() {
#if defined(_WIN32)
    // Started once per process and left running until the process ends.
    static const bool ready = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return ready;
#else
    return true;
#endif
}

// Stores raw IPv4 and IPv6 stream addresses in resolver order and returns how many were stored; a
// resolver failure gives 0.
int ResolveHost(const char *host, uint16_t port, SocketAddress *addresses, int capacity) {
    if (!NetworkReady() || host == nullptr || capacity <= 0) return 0;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // Eight bytes hold the longest port text, "65535", plus its terminator.
    char service[8];
    TextBuilder(service).Format("%u", static_cast<unsigned>(port));
    addrinfo *found = nullptr;
    if (getaddrinfo(host, service, &hints, &found) != 0 || found == nullptr) return 0;
    int n = 0;
    for (addrinfo *a = found; a != nullptr && n < capacity; a = a->ai_next) {
        if (a->ai_addrlen > sizeof addresses[n].bytes) continue;
        std::memcpy(addresses[n].bytes, a->ai_addr, a->ai_addrlen);
        addresses[n].length = static_cast<uint32_t>(a->ai_addrlen);
        ++n;
    }
    freeaddrinfo(found);
    return n;
}

// Copies into storage first so the family is read through an aligned type. Addresses of other
// families come back unchanged.
SocketAddress WithPort(const SocketAddress &address, uint16_t port) {
    SocketAddress out = address;
    sockaddr_storage storage{};
    std::memcpy(&storage, address.bytes,
                address.length < sizeof storage ? address.length : sizeof storage);
    if (storage.ss_family == AF_INET) {
        sockaddr_in in{};
        std::memcpy(&in, out.bytes, sizeof in);
        in.sin_port = htons(port);
        std::memcpy(out.bytes, &in, sizeof in);
    } else if (storage.ss_family == AF_INET6) {
        sockaddr_in6 in6{};
        std::memcpy(&in6, out.bytes, sizeof in6);
        in6.sin6_port = htons(port);
        std::memcpy(out.bytes, &in6, sizeof in6);
    }
    return out;
}

// *out is cleared first, so it stays kNoSocket on every failure. An immediate refusal gives
// kErrorResourceNotFound; a pending connect waits deadline.WaitMs() for writability, then reads
// SO_ERROR for the outcome.
ViStatus ConnectSocket(const SocketAddress &address, const Deadline &deadline, SocketHandle *out) {
    *out = kNoSocket;
    if (!NetworkReady()) return kErrorSystem;
    sockaddr_storage storage{};
    std::memcpy(&storage, address.bytes,
                address.length < sizeof storage ? address.length : sizeof storage);
    const auto *target = reinterpret_cast<const sockaddr *>(&storage);
#if defined(_WIN32)
    SOCKET s = socket(storage.ss_family, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) return kErrorSystem;
    u_long on = 1;
    if (ioctlsocket(s, FIONBIO, &on) != 0) {
        closesocket(s);
        return kErrorSystem;
    }
    int rc = connect(s, target, static_cast<int>(address.length));
    bool pending = rc != 0 && WSAGetLastError() == WSAEWOULDBLOCK;
    SocketHandle handle = static_cast<SocketHandle>(s);
#else
    int s = socket(storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
    if (s < 0) return kErrorSystem;
    int rc = connect(s, target, static_cast<socklen_t>(address.length));
    bool pending = rc != 0 && errno == EINPROGRESS;
    SocketHandle handle = s;
#endif
    // When pending, a failed wait or a nonzero SO_ERROR keeps kErrorResourceNotFound, and only an
    // expired wait becomes kErrorTimeout.
    ViStatus status = rc == 0 ? kSuccess : kErrorResourceNotFound;
    if (pending) {
        int ready = Wait(handle, true, deadline.WaitMs());
        int error = 0;
        socklen_t length = sizeof error;
        if (ready == 1 &&
            getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char *>(&error), &length) == 0 &&
            error == 0)
            status = kSuccess;
        else if (ready == 0)
            status = kErrorTimeout;
    }
    if (status != kSuccess) {
        CloseSocket(handle);
        return status;
    }
    int yes = 1;
    // TCP_NODELAY sends small messages at once, and its failure is ignored. The socket stays
    // non-blocking, which SocketReceive and SocketSend depend on.
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char *>(&yes), sizeof yes);
    *out = handle;
    return kSuccess;
}

// Returns a byte count above 0, or 0 when nothing arrived in waitMs or the call would block or was
// interrupted, or else an error status in the same int64.
int64_t SocketReceive(SocketHandle socket, unsigned char *buffer, size_t want, int waitMs) {
    if (want > kLargestChunk) want = kLargestChunk;
    int ready = Wait(socket, false, waitMs);
    if (ready == 0) return 0;
#if defined(_WIN32)
    int n = recv(AsNative(socket), reinterpret_cast<char *>(buffer), static_cast<int>(want), 0);
    if (n > 0) return n;
    if (n == 0) return kErrorConnectionLost;  // orderly close by the peer
    int error = WSAGetLastError();
    if (error == WSAEWOULDBLOCK || error == WSAEINTR) return 0;
    return PeerGone(error) ? kErrorConnectionLost : kErrorIo;
#else
    if (ready < 0) return kErrorIo;
    ssize_t n = recv(static_cast<int>(socket), buffer, want, 0);
    if (n > 0) return static_cast<int64_t>(n);
    if (n == 0) return kErrorConnectionLost;
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return 0;
    return errno == ECONNRESET || errno == EPIPE || errno == ENOTCONN ? kErrorConnectionLost
                                                                      : kErrorIo;
#endif
}

// Sends first and waits for writability only when nothing went out. After the wait it returns 0 so
// the caller sends again instead of spinning.
int64_t SocketSend(SocketHandle socket, const unsigned char *data, size_t count, int waitMs) {
    if (count > kLargestChunk) count = kLargestChunk;
#if defined(_WIN32)
    int n =
        send(AsNative(socket), reinterpret_cast<const char *>(data), static_cast<int>(count), 0);
    if (n > 0) return n;
    int error = WSAGetLastError();
    if (n == SOCKET_ERROR && error != WSAEWOULDBLOCK && error != WSAEINTR)
        return PeerGone(error) ? kErrorConnectionLost : kErrorIo;
#else
    // A peer that has gone gives an error, not SIGPIPE, which would end the caller's process.
    ssize_t n = send(static_cast<int>(socket), data, count, MSG_NOSIGNAL);
    if (n > 0) return static_cast<int64_t>(n);
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
        return errno == EPIPE || errno == ECONNRESET ? kErrorConnectionLost : kErrorIo;
#endif
    // A failed wait counts as connection loss on Windows and as an I/O error on POSIX.
    int ready = Wait(socket, true, waitMs);
#if defined(_WIN32)
    return ready < 0 ? kErrorConnectionLost : 0;
#else
    return ready < 0 ? kErrorIo : 0;
#endif
}

// Ignoring kNoSocket lets callers close a handle whether or not the connect succeeded.
void CloseSocket(SocketHandle socket) {
    if (socket == kNoSocket) return;
#if defined(_WIN32)
    closesocket(AsNative(socket));
#else
    close(static_cast<int>(socket));
#endif
}

}  // namespace kelvor::visa

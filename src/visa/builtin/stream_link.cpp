#include "visa/builtin/stream_link.h"

#if defined(_WIN32)
#error "stream transports are not built on Windows yet"
#endif

#include <arpa/inet.h>
#include <asm/termbits.h>  // termios2 for any baud rate
#include <dirent.h>
#include <fcntl.h>
#include <linux/serial.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "session/bounded.h"

namespace kelvor::visa {
namespace {

using Clock = std::chrono::steady_clock;

int RemainingMs(Clock::time_point deadline, uint32_t timeoutMs) {
    if (timeoutMs == 0xFFFFFFFFu) return -1;  // infinite
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

Clock::time_point Deadline(uint32_t timeoutMs) {
    return timeoutMs == 0xFFFFFFFFu ? Clock::time_point::max()
                                    : Clock::now() + std::chrono::milliseconds(timeoutMs);
}

}  // namespace

ViStatus SocketOpen(const char *host, uint16_t port, uint32_t timeoutMs, int *fdOut) {
    *fdOut = -1;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    char service[8];
    std::snprintf(service, sizeof service, "%u", port);
    addrinfo *found = nullptr;
    if (getaddrinfo(host, service, &hints, &found) != 0 || found == nullptr)
        return kErrorResourceNotFound;
    ViStatus status = kErrorResourceNotFound;
    for (addrinfo *a = found; a != nullptr; a = a->ai_next) {
        int fd = socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) continue;
        int rc = connect(fd, a->ai_addr, a->ai_addrlen);
        if (rc != 0 && errno == EINPROGRESS) {
            pollfd p{fd, POLLOUT, 0};
            int ready = poll(&p, 1, timeoutMs == 0xFFFFFFFFu ? -1 : static_cast<int>(timeoutMs));
            int error = 0;
            socklen_t length = sizeof error;
            if (ready == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0)
                rc = 0;
            else if (ready == 0)
                status = kErrorTimeout;
        }
        if (rc == 0) {
            int yes = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
            *fdOut = fd;
            status = kSuccess;
            break;
        }
        close(fd);
    }
    freeaddrinfo(found);
    return status;
}

ViStatus StreamWrite(int fd, const unsigned char *data, ViUInt32 count, ViUInt32 *written,
                     uint32_t timeoutMs) {
    auto deadline = Deadline(timeoutMs);
    ViUInt32 sent = 0;
    ViStatus status = kSuccess;
    while (sent < count) {
        ssize_t n = write(fd, data + sent, count - sent);
        if (n > 0) {
            sent += static_cast<ViUInt32>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            status = errno == EPIPE || errno == ECONNRESET ? kErrorConnectionLost : kErrorIo;
            break;
        }
        pollfd p{fd, POLLOUT, 0};
        int ready = poll(&p, 1, RemainingMs(deadline, timeoutMs));
        if (ready == 0) {
            status = kErrorTimeout;
            break;
        }
    }
    if (written != nullptr) *written = sent;
    return status;
}

ViStatus StreamRead(int fd, unsigned char *buffer, ViUInt32 count, ViUInt32 *readOut,
                    uint32_t timeoutMs, bool stopAtTerm, char termChar) {
    auto deadline = Deadline(timeoutMs);
    ViUInt32 got = 0;
    ViStatus status = kSuccess;
    while (true) {
        if (got >= count) {
            status = kSuccessMaxCount;
            break;
        }
        pollfd p{fd, POLLIN, 0};
        int ready = poll(&p, 1, RemainingMs(deadline, timeoutMs));
        if (ready == 0) {
            status = kErrorTimeout;
            break;
        }
        if (ready < 0) {
            if (errno == EINTR) continue;
            status = kErrorIo;
            break;
        }
        // Read one byte at a time up to the termination character, so that nothing after it is
        // taken from the line; without one, take what has arrived.
        ViUInt32 want = stopAtTerm ? 1 : count - got;
        ssize_t n = read(fd, buffer + got, want);
        if (n == 0) {
            status = kErrorConnectionLost;
            break;
        }
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
            status = errno == EIO ? kErrorConnectionLost : kErrorIo;
            break;
        }
        got += static_cast<ViUInt32>(n);
        if (stopAtTerm && static_cast<char>(buffer[got - 1]) == termChar) {
            status = kSuccessTermChar;
            break;
        }
    }
    if (readOut != nullptr) *readOut = got;
    return status;
}

void StreamDiscardInput(int fd) {
    if (isatty(fd)) {
        ioctl(fd, TCFLSH, TCIFLUSH);
        return;
    }
    unsigned char sink[512];
    while (true) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 0) != 1) break;
        if (read(fd, sink, sizeof sink) <= 0) break;
    }
}

void StreamClose(int fd) {
    if (fd >= 0) close(fd);
}

ViStatus SerialOpen(const char *path, int *fdOut) {
    *fdOut = -1;
    int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT ? kErrorResourceNotFound : kErrorIo;
    termios2 tio{};
    if (ioctl(fd, TCGETS2, &tio) != 0) {
        close(fd);
        return kErrorResourceNotFound;  // not a serial line
    }
    tio.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF | IXANY);
    tio.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    tio.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS | CBAUD);
    tio.c_cflag |= CS8 | CLOCAL | CREAD | BOTHER;
    tio.c_ispeed = tio.c_ospeed = 9600;
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    if (ioctl(fd, TCSETS2, &tio) != 0) {
        close(fd);
        return kErrorIo;
    }
    *fdOut = fd;
    return kSuccess;
}

ViStatus SerialSetBaud(int fd, uint64_t baud) {
    if (baud == 0 || baud > 0xFFFFFFFFull) return ErrorStatus(0xBFFF001Cu);  // attribute state
    termios2 tio{};
    if (ioctl(fd, TCGETS2, &tio) != 0) return kErrorIo;
    tio.c_cflag &= ~static_cast<tcflag_t>(CBAUD);
    tio.c_cflag |= BOTHER;
    tio.c_ispeed = tio.c_ospeed = static_cast<speed_t>(baud);
    if (ioctl(fd, TCSETS2, &tio) != 0) return ErrorStatus(0xBFFF001Cu);
    return kSuccess;
}

namespace {

// Serial devices of this machine, in a fixed order: USB adapters (ttyUSB*, ttyACM*) first, then
// on-board ports (ttyS*) that a UART backs; each group by number.
unsigned ListSerialPorts(char (*paths)[64], unsigned capacity) {
    unsigned n = 0;
    const char *prefixes[] = {"ttyUSB", "ttyACM", "ttyS"};
    for (const char *prefix : prefixes) {
        for (int number = 0; number < 64 && n < capacity; ++number) {
            char path[64];
            std::snprintf(path, sizeof path, "/dev/%s%d", prefix, number);
            if (access(path, F_OK) != 0) continue;
            if (std::strcmp(prefix, "ttyS") == 0) {
                int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
                if (fd < 0) continue;
                serial_struct info{};
                bool real = ioctl(fd, TIOCGSERIAL, &info) == 0 && info.type != PORT_UNKNOWN;
                close(fd);
                if (!real) continue;  // a placeholder without a UART
            }
            CopyText(paths[n++], 64, path);
        }
    }
    return n;
}

}  // namespace

bool SerialPortPath(unsigned index, char *path, size_t size) {
    char ports[64][64];
    unsigned n = ListSerialPorts(ports, 64);
    if (index == 0 || index > n) return false;
    CopyText(path, size, ports[index - 1]);
    return true;
}

unsigned SerialPortCount() {
    char ports[64][64];
    return ListSerialPorts(ports, 64);
}

}  // namespace kelvor::visa

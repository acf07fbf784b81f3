/*
 * Carries bytes over raw TCP sockets and serial lines. SocketOpen and SerialOpen fill a Stream,
 * StreamWrite and StreamRead loop over the platform primitives Transmit and Receive under one
 * Deadline, and StreamClose puts the Stream back to closed. Receive and Transmit hide the platform
 * split: sockets go to SocketReceive and SocketSend, while serial lines use poll with read and
 * write on POSIX, or comm time-outs with ReadFile and WriteFile on Windows. In the read and write
 * loops a 0 result means try again, until the deadline's wait reaches 0 and the time-out status is
 * reported. Serial locking uses flock on POSIX and does nothing on Windows, and the port lists map
 * ASRL numbers to device paths.
 */
#include "visa/builtin/stream_link.h"

#if defined(_WIN32)
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
// clang-format on
#else
#include <asm/termbits.h>  // termios2 for any baud rate
#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#endif

#include <chrono>
#include <cstdio>
#include <cstring>

#include "base/bounded.h"
#include "visa/builtin/net_socket.h"

namespace kelvor::visa {
namespace {

// The status SerialSetBaud gives when a rate is out of range or the line refuses it.
constexpr ViStatus kErrorAttributeState = ErrorStatus(0xBFFF001Cu);

// ---------------------------------------------------------------------------------------------
// The platform's primitives. Receive and Transmit wait up to `waitMs` (-1: without limit) for the
// stream to be ready, then move what they can: the number of bytes moved, 0 when nothing could
// be moved in the time, or a negative VISA status.
#if defined(_WIN32)

HANDLE AsHandle(const Stream &stream) { return reinterpret_cast<HANDLE>(stream.handle); }

// Comm time-outs for one ReadFile or WriteFile: return as soon as a byte has come, or after
// `waitMs`. Without a limit the call waits in slices and the caller loops.
bool SetCommWait(HANDLE h, int waitMs) {
    // Without a limit, each call waits at most 1000 ms and may return 0; the caller's loop then
    // calls again.
    DWORD wait = waitMs < 0 ? 1000u : static_cast<DWORD>(waitMs);
    COMMTIMEOUTS t{};
    if (wait == 0) {
        // With a zero wait, ReadIntervalTimeout MAXDWORD alone makes ReadFile return at once with
        // whatever is buffered, possibly nothing.
        t.ReadIntervalTimeout = MAXDWORD;  // return at once with what is there
    } else {
        // MAXDWORD for the interval and the multiplier, with a nonzero constant, makes ReadFile
        // return as soon as one byte is there, or after `wait` ms with none.
        t.ReadIntervalTimeout = MAXDWORD;
        t.ReadTotalTimeoutMultiplier = MAXDWORD;
        t.ReadTotalTimeoutConstant = wait;
    }
    // Zero in every write field would mean no write time-out at all, so a zero wait is given 1 ms.
    t.WriteTotalTimeoutConstant = wait == 0 ? 1 : wait;
    return SetCommTimeouts(h, &t) != 0;
}

constexpr ViUInt32 kLargestChunk = 0x40000000u;  // what one Winsock or file call is given

int64_t Receive(const Stream &stream, unsigned char *buffer, ViUInt32 want, int waitMs) {
    // Clamping keeps the count within what the DWORD and int lengths of these calls accept; the
    // loops in StreamRead and StreamWrite ask again for the rest.
    if (want > kLargestChunk) want = kLargestChunk;
    if (stream.type == Stream::Type::Serial) {
        HANDLE h = AsHandle(stream);
        if (!SetCommWait(h, waitMs)) return kErrorIo;
        DWORD got = 0;
        if (!ReadFile(h, buffer, want, &got, nullptr))
            return GetLastError() == ERROR_OPERATION_ABORTED ? 0 : kErrorIo;
        return static_cast<int64_t>(got);
    }
    return SocketReceive(stream.handle, buffer, want, waitMs);
}

int64_t Transmit(const Stream &stream, const unsigned char *data, ViUInt32 count, int waitMs) {
    if (count > kLargestChunk) count = kLargestChunk;
    if (stream.type == Stream::Type::Serial) {
        HANDLE h = AsHandle(stream);
        if (!SetCommWait(h, waitMs)) return kErrorIo;
        DWORD sent = 0;
        if (!WriteFile(h, data, count, &sent, nullptr)) return kErrorIo;
        return static_cast<int64_t>(sent);
    }
    return SocketSend(stream.handle, data, count, waitMs);
}

#else  // POSIX

int AsFd(const Stream &stream) { return static_cast<int>(stream.handle); }

int WaitFd(int fd, short events, int waitMs) {
    pollfd p{fd, events, 0};
    // poll returns 1 when the descriptor is ready and 0 on time-out. An interrupted poll counts as
    // a time-out for this round, so the caller's loop tries again.
    int ready = poll(&p, 1, waitMs);
    if (ready < 0) return errno == EINTR ? 0 : -1;
    return ready;
}

int64_t Receive(const Stream &stream, unsigned char *buffer, ViUInt32 want, int waitMs) {
    if (stream.type == Stream::Type::Socket)
        return SocketReceive(stream.handle, buffer, want, waitMs);
    int fd = AsFd(stream);
    int ready = WaitFd(fd, POLLIN, waitMs);
    if (ready == 0) return 0;
    if (ready < 0) return kErrorIo;
    // poll reported the descriptor readable, so a read of 0 bytes below means the other end has
    // closed, reported as connection lost.
    ssize_t n = read(fd, buffer, want);
    if (n > 0) return static_cast<int64_t>(n);
    if (n == 0) return kErrorConnectionLost;
    // The descriptor is non-blocking, so readiness that comes to nothing gives EAGAIN, which is
    // treated as no data.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return 0;
    return errno == EIO || errno == ECONNRESET ? kErrorConnectionLost : kErrorIo;
}

int64_t Transmit(const Stream &stream, const unsigned char *data, ViUInt32 count, int waitMs) {
    if (stream.type == Stream::Type::Socket) return SocketSend(stream.handle, data, count, waitMs);
    int fd = AsFd(stream);
    // Writes first and polls only when the line took nothing, so a line that is ready costs no
    // poll.
    ssize_t n = write(fd, data, count);
    if (n > 0) return static_cast<int64_t>(n);
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
        return errno == EPIPE || errno == ECONNRESET ? kErrorConnectionLost : kErrorIo;
    int ready = WaitFd(fd, POLLOUT, waitMs);
    // Returns 0 whether or not the line became writable. The caller then writes again, or reports
    // the time-out once its wait is 0.
    return ready < 0 ? kErrorIo : 0;
}

#endif

}  // namespace

// ---------------------------------------------------------------------------------------------
// Raw TCP sockets, on every platform.

ViStatus SocketOpen(const char *host, uint16_t port, uint32_t timeoutMs, Stream *stream) {
    *stream = Stream{};
    if (!NetworkReady()) return kErrorSystem;
    SocketAddress addresses[4];
    // At most four resolved addresses are tried, in resolver order and all under one deadline, so
    // a slow first address leaves less time for the rest.
    int found = ResolveHost(host, port, addresses, 4);
    Deadline deadline(timeoutMs);
    // With no address resolved the loop never runs and the result is resource-not-found; otherwise
    // the result is the status of the last attempt.
    ViStatus status = kErrorResourceNotFound;
    for (int i = 0; i < found; ++i) {
        SocketHandle s = kNoSocket;
        status = ConnectSocket(addresses[i], deadline, &s);
        if (status == kSuccess) {
            stream->type = Stream::Type::Socket;
            stream->handle = s;
            break;
        }
    }
    return status;
}

ViStatus StreamWrite(const Stream &stream, const unsigned char *data, ViUInt32 count,
                     ViUInt32 *written, uint32_t timeoutMs) {
    // One deadline covers the whole write, so each Transmit waits only for what is left, not for
    // the full time-out again.
    Deadline deadline(timeoutMs);
    ViUInt32 sent = 0;
    ViStatus status = kSuccess;
    while (sent < count) {
        int wait = deadline.WaitMs();
        int64_t n = Transmit(stream, data + sent, count - sent, wait);
        if (n < 0) {
            status = static_cast<ViStatus>(n);
            break;
        }
        if (n == 0) {
            // A 0 after a wait of 0 means the deadline had already passed before this try. A 0
            // with time left just loops and computes the wait again; an infinite deadline never
            // reaches this time-out.
            if (wait == 0) {
                status = kErrorTimeout;
                break;
            }
            continue;
        }
        sent += static_cast<ViUInt32>(n);
    }
    // Bytes already sent are reported even on error or time-out.
    if (written != nullptr) *written = sent;
    return status;
}

ViStatus StreamRead(const Stream &stream, unsigned char *buffer, ViUInt32 count, ViUInt32 *readOut,
                    uint32_t timeoutMs, bool stopAtTerm, char termChar) {
    Deadline deadline(timeoutMs);
    ViUInt32 got = 0;
    ViStatus status = kSuccess;
    while (true) {
        // Checked before every receive, so a count of 0 returns the max-count status at once
        // without reading anything.
        if (got >= count) {
            status = kSuccessMaxCount;
            break;
        }
        // One byte at a time up to the termination character, so that nothing after it is
        // taken from the line; without one, take what has arrived.
        int wait = deadline.WaitMs();
        // For example, with count 100, termChar '\n' and a reply "OK\n", three Receive calls of
        // one byte each end with got 3 and the term-char status.
        ViUInt32 want = stopAtTerm ? 1 : count - got;
        int64_t n = Receive(stream, buffer + got, want, wait);
        if (n < 0) {
            status = static_cast<ViStatus>(n);
            break;
        }
        if (n == 0) {
            if (wait == 0) {
                status = kErrorTimeout;
                break;
            }
            continue;
        }
        got += static_cast<ViUInt32>(n);
        // Only the newest byte needs checking, since each earlier byte was checked on its own
        // pass.
        if (stopAtTerm && static_cast<char>(buffer[got - 1]) == termChar) {
            status = kSuccessTermChar;
            break;
        }
    }
    if (readOut != nullptr) *readOut = got;
    return status;
}

void StreamDiscardInput(const Stream &stream) {
#if defined(_WIN32)
    if (stream.type == Stream::Type::Serial) {
        PurgeComm(AsHandle(stream), PURGE_RXCLEAR);
        return;
    }
#else
    if (stream.type == Stream::Type::Serial) {
        // The driver flushes serial input directly. A socket has no such call, so it is drained
        // below instead.
        ioctl(AsFd(stream), TCFLSH, TCIFLUSH);
        return;
    }
#endif
    unsigned char sink[512];
    // Zero-wait receives continue until one returns 0 or an error. Only bytes that have already
    // arrived are dropped, and a closed peer ends the loop.
    while (Receive(stream, sink, sizeof sink, 0) > 0) {
    }
}

void StreamClose(Stream &stream) {
    // The reset at the end means a second StreamClose on the same Stream returns here at once.
    if (!stream.IsOpen()) return;
#if defined(_WIN32)
    if (stream.type == Stream::Type::Serial)
        CloseHandle(AsHandle(stream));
    else
        CloseSocket(stream.handle);
#else
    if (stream.type == Stream::Type::Serial)
        close(AsFd(stream));
    else
        CloseSocket(stream.handle);
#endif
    stream = Stream{};
}

// ---------------------------------------------------------------------------------------------
// Serial lines.
#if defined(_WIN32)

ViStatus SerialOpen(const char *path, Stream *stream) {
    *stream = Stream{};
    // Share mode 0 opens the port for this handle alone, which is why the Windows SerialLock and
    // its kin have nothing to do.
    HANDLE h =
        CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        DWORD error = GetLastError();
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND)
            return kErrorResourceNotFound;
        return error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION
                   ? kErrorResourceBusy  // in use by another program
                   : kErrorIo;
    }
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (!GetCommState(h, &dcb)) {
        CloseHandle(h);
        return kErrorResourceNotFound;  // not a serial line
    }
    // 8N1 at 9600 baud, with no hardware or XON/XOFF flow control, and DTR and RTS held on.
    dcb.BaudRate = 9600;
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.StopBits = ONESTOPBIT;
    dcb.fBinary = TRUE;
    dcb.fParity = FALSE;
    dcb.fOutxCtsFlow = FALSE;
    dcb.fOutxDsrFlow = FALSE;
    dcb.fDtrControl = DTR_CONTROL_ENABLE;
    dcb.fDsrSensitivity = FALSE;
    dcb.fOutX = FALSE;
    dcb.fInX = FALSE;
    dcb.fNull = FALSE;
    dcb.fRtsControl = RTS_CONTROL_ENABLE;
    // With FALSE, a line error does not halt later reads and writes until the error is cleared.
    dcb.fAbortOnError = FALSE;
    if (!SetCommState(h, &dcb)) {
        CloseHandle(h);
        return kErrorIo;
    }
    stream->type = Stream::Type::Serial;
    stream->handle = reinterpret_cast<intptr_t>(h);
    return kSuccess;
}

ViStatus SerialSetBaud(const Stream &stream, uint64_t baud) {
    // The DCB BaudRate is a DWORD, so rates beyond 32 bits are refused before the line is touched.
    if (baud == 0 || baud > 0xFFFFFFFFull) return kErrorAttributeState;
    HANDLE h = AsHandle(stream);
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (!GetCommState(h, &dcb)) return kErrorIo;
    dcb.BaudRate = static_cast<DWORD>(baud);
    // A rate the driver refuses gives the attribute-state status rather than an I/O error.
    return SetCommState(h, &dcb) ? kSuccess : kErrorAttributeState;
}

// The COM ports the system knows, by number.
unsigned SerialPortNumbers(unsigned *numbers, unsigned capacity) {
    unsigned n = 0;
    char target[512];
    // Asks QueryDosDevice about COM1..COM256; a name that has a target is an existing port.
    for (unsigned number = 1; number <= 256 && n < capacity; ++number) {
        char name[16];
        TextBuilder(name).Format("COM%u", number);
        if (QueryDosDeviceA(name, target, sizeof target) != 0) numbers[n++] = number;
    }
    return n;
}

bool SerialPortPath(unsigned number, char *path, size_t size) {
    if (number == 0 || number > 256) return false;
    // Builds the \\.\COMn form, which also reaches ports above COM9.
    TextBuilder(path, size).Format("\\\\.\\COM%u", number);
    return true;
}

// A COM port is this handle's alone from CreateFile (share mode 0) to CloseHandle.
ViStatus SerialLock(const Stream &, const Deadline &) { return kSuccess; }
void SerialUnlock(const Stream &) {}
ViStatus SerialShareIo(const Stream &, const Deadline &) { return kSuccess; }
void SerialEndShareIo(const Stream &) {}

#else  // POSIX

ViStatus SerialOpen(const char *path, Stream *stream) {
    *stream = Stream{};
    // O_NONBLOCK makes read and write return at once, and the waiting is left to poll in Receive
    // and Transmit. O_NOCTTY keeps the line from becoming the process's controlling terminal.
    int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return kErrorResourceNotFound;
        return errno == EBUSY ? kErrorResourceBusy : kErrorIo;  // EBUSY: held exclusively
    }
    termios2 tio{};
    if (ioctl(fd, TCGETS2, &tio) != 0) {
        close(fd);
        return kErrorResourceNotFound;  // not a serial line
    }
    // Raw mode: no break, parity or newline handling on input, no output processing, and no echo,
    // line editing or signals.
    tio.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR |
                                          ICRNL | IXON | IXOFF | IXANY);
    tio.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    tio.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS | CBAUD);
    // CLOCAL ignores the modem control lines, CREAD enables the receiver, and BOTHER takes the
    // rate from c_ispeed and c_ospeed.
    tio.c_cflag |= CS8 | CLOCAL | CREAD | BOTHER;
    tio.c_ispeed = tio.c_ospeed = 9600;
    // VMIN and VTIME 0 make read return at once with what is there.
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    if (ioctl(fd, TCSETS2, &tio) != 0) {
        close(fd);
        return kErrorIo;
    }
    stream->type = Stream::Type::Serial;
    stream->handle = fd;
    return kSuccess;
}

ViStatus SerialSetBaud(const Stream &stream, uint64_t baud) {
    if (baud == 0 || baud > 0xFFFFFFFFull) return kErrorAttributeState;
    int fd = AsFd(stream);
    termios2 tio{};
    if (ioctl(fd, TCGETS2, &tio) != 0) return kErrorIo;
    // Clearing CBAUD and setting BOTHER makes the driver use the numeric speeds below, so 250000
    // can be set as well as 9600.
    tio.c_cflag &= ~static_cast<tcflag_t>(CBAUD);
    tio.c_cflag |= BOTHER;
    tio.c_ispeed = tio.c_ospeed = static_cast<speed_t>(baud);
    if (ioctl(fd, TCSETS2, &tio) != 0) return kErrorAttributeState;
    return kSuccess;
}

namespace {

constexpr int kLockRetryMs = 10;

// Takes the line's advisory lock (`operation`: LOCK_EX or LOCK_SH) by `deadline`.
ViStatus TakeLineLock(int fd, int operation, const Deadline &deadline) {
    // LOCK_NB keeps flock from blocking past the deadline. EWOULDBLOCK means another holder, and
    // EINTR only asks for a retry.
    while (flock(fd, operation | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK && errno != EINTR) return kErrorIo;
        int wait = deadline.WaitMs();
        // A wait of 0 means the deadline has passed while the lock is still held elsewhere.
        if (wait == 0) return kErrorResourceLocked;
        pollfd none{-1, 0, 0};
        // poll with no descriptors serves as a sleep of at most 10 ms, or less when the deadline
        // is closer. An infinite deadline (-1) keeps retrying every 10 ms.
        poll(&none, 0, wait < 0 || wait > kLockRetryMs ? kLockRetryMs : wait);
    }
    return kSuccess;
}

}  // namespace

ViStatus SerialLock(const Stream &stream, const Deadline &deadline) {
    int fd = AsFd(stream);
    ViStatus status = TakeLineLock(fd, LOCK_EX, deadline);
    // On failure the line is left unchanged: no exclusive mark is set without the lock.
    if (status < 0) return status;
    ioctl(fd, TIOCEXCL);  // best effort: the advisory lock is what our own sessions heed
    return kSuccess;
}

void SerialUnlock(const Stream &stream) {
    int fd = AsFd(stream);
    // Clears the exclusive mark before dropping the lock, the reverse of the order in SerialLock.
    ioctl(fd, TIOCNXCL);
    flock(fd, LOCK_UN);
}

ViStatus SerialShareIo(const Stream &stream, const Deadline &deadline) {
    ViStatus status = TakeLineLock(AsFd(stream), LOCK_SH, deadline);
    // A line that knows no advisory locks is used without one rather than not at all.
    return status == kErrorIo ? kSuccess : status;
}

// LOCK_UN releases the lock whether it was taken shared or exclusive.
void SerialEndShareIo(const Stream &stream) { flock(AsFd(stream), LOCK_UN); }

namespace {

// Serial devices of this machine, in a fixed order: USB adapters (ttyUSB*, ttyACM*) first, then
// on-board ports (ttyS*) that a UART backs; each group by number.
unsigned ListSerialPorts(char (*paths)[64], unsigned capacity) {
    unsigned n = 0;
    const char *prefixes[] = {"ttyUSB", "ttyACM", "ttyS"};
    for (const char *prefix : prefixes) {
        // Up to 64 numbers per prefix. A gap in the numbering, such as a missing ttyUSB1, does not
        // end the scan.
        for (int number = 0; number < 64 && n < capacity; ++number) {
            char path[64];
            TextBuilder(path).Format("/dev/%s%d", prefix, number);
            // access only checks that the node exists; ttyUSB and ttyACM nodes are accepted on
            // that alone.
            if (access(path, F_OK) != 0) continue;
            if (std::strcmp(prefix, "ttyS") == 0) {
                int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
                if (fd < 0) continue;
                serial_struct info{};
                // The node is opened only to ask the driver for its port type; PORT_UNKNOWN marks
                // a ttyS node with no UART behind it.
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

unsigned SerialPortNumbers(unsigned *numbers, unsigned capacity) {
    char ports[64][64];
    unsigned n = ListSerialPorts(ports, 64);
    if (n > capacity) n = capacity;
    // ASRL numbers here are positions in the list, so they can shift when an adapter is plugged in
    // or removed.
    for (unsigned i = 0; i < n; ++i) numbers[i] = i + 1;
    return n;
}

bool SerialPortPath(unsigned number, char *path, size_t size) {
    char ports[64][64];
    unsigned n = ListSerialPorts(ports, 64);
    // The list is built afresh on each call, so a number maps to whatever device holds that
    // position now.
    if (number == 0 || number > n) return false;
    // For example, with ttyUSB0 and ttyS0 present, number 2 gives /dev/ttyS0.
    CopyText(path, size, ports[number - 1]);
    return true;
}

#endif

}  // namespace kelvor::visa

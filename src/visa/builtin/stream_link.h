// Byte-stream transports of the built-in VISA: raw TCP sockets (TCPIP SOCKET) and serial lines
// (ASRL). On POSIX systems both are file descriptors waited on with poll; on Windows a socket is
// a Winsock SOCKET waited on with select and a serial line a COM port HANDLE read with comm
// time-outs. Every wait is bounded by the session's VISA time-out.
#pragma once

#include <cstddef>
#include <cstdint>

#include "visa/builtin/net_socket.h"
#include "visa/visa_types.h"

namespace kelvor::visa {

// An open stream. `handle` is a file descriptor (POSIX), a SOCKET or a HANDLE (Windows).
struct Stream {
    enum class Type : uint8_t { None, Socket, Serial };
    Type type = Type::None;
    intptr_t handle = -1;

    bool IsOpen() const { return type != Type::None; }
};

// Connects to host:port within `timeoutMs`; a negative VISA status on failure.
ViStatus SocketOpen(const char *host, uint16_t port, uint32_t timeoutMs, Stream *stream);

// Writes all bytes within `timeoutMs`. A peer that has gone gives the connection-lost status
// (never a signal).
ViStatus StreamWrite(const Stream &stream, const unsigned char *data, ViUInt32 count,
                     ViUInt32 *written, uint32_t timeoutMs);

// Reads until `count` bytes (max-count status), the termination character when `stopAtTerm`
// (term-char status, the character included) or the time-out (time-out status; what arrived is
// counted). A closed peer gives the connection-lost status.
ViStatus StreamRead(const Stream &stream, unsigned char *buffer, ViUInt32 count, ViUInt32 *read,
                    uint32_t timeoutMs, bool stopAtTerm, char termChar);

// Drops what has arrived and not been read.
void StreamDiscardInput(const Stream &stream);

// Closes the stream and marks it closed.
void StreamClose(Stream &stream);

// Serial lines: raw 8N1, no flow control, 9600 baud until set otherwise. `path` is a device path
// (/dev/ttyUSB0) or, on Windows, a COM port (\\.\COM3).
ViStatus SerialOpen(const char *path, Stream *stream);
ViStatus SerialSetBaud(const Stream &stream, uint64_t baud);

// Holding a serial line against other programs (and other sessions of this one: each open is
// its own). POSIX: an advisory lock on the open line (flock), taken without blocking and tried
// again every 10 ms until `deadline`; SerialLock takes it exclusively and also marks the line
// exclusive (TIOCEXCL), so that nobody without administrator rights can open it meanwhile.
// SerialShareIo takes it shared around one read or write of a session that holds no lock: the
// I/O of every session that goes through this code waits for an exclusive holder to finish, and
// never interleaves with it. A lock that is not had by the deadline: the resource-locked status.
// Windows: a COM port is opened for one handle alone (no sharing), so the line is this session's
// for as long as it is open and these calls have nothing to add: success.
ViStatus SerialLock(const Stream &stream, const Deadline &deadline);
void SerialUnlock(const Stream &stream);
ViStatus SerialShareIo(const Stream &stream, const Deadline &deadline);
void SerialEndShareIo(const Stream &stream);

// The ASRL numbers of this machine's serial ports, in listing order; returns how many (at most
// `capacity`). POSIX: 1..n over the ports found (USB adapters first, then on-board UARTs).
// Windows: the COM port numbers, ASRLn being COMn.
unsigned SerialPortNumbers(unsigned *numbers, unsigned capacity);

// The device path of serial port ASRL`number`, or false when there is no such port.
bool SerialPortPath(unsigned number, char *path, size_t size);

}  // namespace kelvor::visa

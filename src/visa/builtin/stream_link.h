// Byte-stream transports of the built-in VISA: raw TCP sockets (TCPIP SOCKET) and serial lines
// (ASRL). Both are file descriptors read and written with poll-bounded time-outs.
#pragma once

#include <cstddef>
#include <cstdint>

#include "visa/visa_types.h"

namespace kelvor::visa {

// Connects to host:port within `timeoutMs`; a negative VISA status on failure.
ViStatus SocketOpen(const char *host, uint16_t port, uint32_t timeoutMs, int *fd);

// Writes all bytes within `timeoutMs`.
ViStatus StreamWrite(int fd, const unsigned char *data, ViUInt32 count, ViUInt32 *written,
                     uint32_t timeoutMs);

// Reads until `count` bytes (max-count status), the termination character when `stopAtTerm`
// (term-char status, the character included) or the time-out (time-out status; what arrived is
// counted). A closed peer gives the connection-lost status.
ViStatus StreamRead(int fd, unsigned char *buffer, ViUInt32 count, ViUInt32 *read,
                    uint32_t timeoutMs, bool stopAtTerm, char termChar);

// Drops what has arrived and not been read.
void StreamDiscardInput(int fd);

void StreamClose(int fd);

// Serial lines: raw 8N1, no flow control, 9600 baud until set otherwise.
ViStatus SerialOpen(const char *path, int *fd);
ViStatus SerialSetBaud(int fd, uint64_t baud);

// The path of the nth (from 1) serial port of this machine, or false when there is none.
bool SerialPortPath(unsigned index, char *path, size_t size);
// The number of serial ports of this machine that are backed by hardware.
unsigned SerialPortCount();

}  // namespace kelvor::visa

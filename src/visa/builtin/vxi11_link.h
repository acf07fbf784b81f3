// A VXI-11 core-channel link to one LAN device (TCPIP INSTR): our own ONC RPC client over a TCP
// socket of our own (vxi11_wire.h holds the wire format), on every platform.
//
// Time: each call has one deadline, its time-out from the moment it starts, across every RPC it
// makes (0xFFFFFFFF: none); the device is given the time left as its I/O time-out. When the
// deadline passes, the call returns VISA's time-out status with what was moved counted. A reply
// that has not come by then is abandoned: replies of other transaction ids are skipped when they
// turn up. Should the deadline pass in the middle of a reply record, the connection is closed.
//
// Lost connections: a link whose connection is gone (closed by the device, cut in the middle of
// a record, or closed by us as above) is linked again by its next call (portmapper, connection,
// create_link, within that call's deadline); when that fails the call returns VISA's
// connection-lost status, and the next call tries again.
//
// Stale answers: after a read that failed (the device's I/O time-out, our deadline, a lost
// connection, a protocol fault) the next write first has the device drop its pending output
// (device_clear), so that the late answer of one query is never read as the next one's.
//
// No heap: links come from a fixed table and hold fixed buffers; a device_read's data goes
// straight into the caller's buffer (what exceeds it is dropped).
#pragma once

#include <cstdint>

#include "visa/visa_types.h"

namespace kelvor::visa {

struct Vxi11Link;

// Reaches `host`'s portmapper, connects to the core channel and creates a link to `device`, all
// within `timeoutMs`. On failure returns the time-out status (the time ran out), the
// resource-not-found status (nothing answers, or the device refuses the link) or the
// allocation status (every link in use), and leaves `*link` null.
ViStatus Vxi11Open(const char *host, const char *device, uint32_t timeoutMs, Vxi11Link **link);

// Writes `count` bytes as one message (END with the last byte), in as many device_write calls as
// the device takes. `*written` counts the bytes the device accepted.
ViStatus Vxi11Write(Vxi11Link *link, const unsigned char *data, ViUInt32 count, ViUInt32 *written,
                    uint32_t timeoutMs);

// Reads until the device ends its message (success), the termination character when
// `termCharEnabled` (term-char status) or `count` bytes (max-count status). A reply without data
// that gives neither END nor the termination character as its reason is a protocol fault: the
// I/O error status at once. `*read` counts what arrived, whatever the status.
ViStatus Vxi11Read(Vxi11Link *link, unsigned char *buffer, ViUInt32 count, ViUInt32 *read,
                   uint32_t timeoutMs, bool termCharEnabled, char termChar);

// device_clear: the device drops its pending input and output.
ViStatus Vxi11Clear(Vxi11Link *link, uint32_t timeoutMs);

// Destroys the link (destroy_link, waiting at most a second for its reply), closes the
// connection and returns the link to the table.
void Vxi11Close(Vxi11Link *link);

}  // namespace kelvor::visa

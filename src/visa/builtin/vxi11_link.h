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
// Locks: Vxi11Lock has the device lock itself for this link (device_lock); other links' writes
// and reads are then refused or kept waiting by the device until Vxi11Unlock (device_unlock),
// Vxi11Close, or the end of the connection. A link that holds no lock asks the device, on every
// device_write, device_read and device_clear, to wait for another link's lock (the waitlock flag)
// for as long as the call's deadline allows less an allowance for the answer (a quarter of the
// time left, at most 500 ms): a program that meets a device another one has locked waits for
// it, and is told VISA's resource-locked status (the device's error 11) before its own deadline
// when the lock outlasts it. A link that holds the lock asks for no wait.
//
// A lock lost with the connection: the device destroys the link of a connection that has gone,
// and its lock with it, so another program may have had the device since. Linking again would
// hide that: instead every write, read and clear of a link whose lock was lost fails with VISA's
// connection-lost status, without I/O, until Vxi11Unlock acknowledges the loss (it returns
// success: nothing is left to release); the link's next call then links again as usual.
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

// device_lock with the waitlock flag, the device waiting for another link's lock as long as the
// time-out allows (see above; time-out 0: not at all). The exchange is bounded by one deadline:
// the time-out, but at least a second for the round trip. Success (also when this link holds
// the lock already), the resource-locked status (the device's error 11: another link holds it),
// the time-out status (no answer in time: the connection is then dropped, so that a lock the
// device grants late dies with the link instead of holding the device for nobody), the
// connection-lost status, or the not-supported status (the device has no device_lock).
ViStatus Vxi11Lock(Vxi11Link *link, uint32_t timeoutMs);

// device_unlock. The lock is let go whatever happens: a device that does not confirm the
// release in time (the same deadline as Vxi11Lock) loses the connection, and with it the link
// and its lock. Success, or the not-locked status when the link holds no lock (nor lost one).
ViStatus Vxi11Unlock(Vxi11Link *link, uint32_t timeoutMs);

// True when the link's lock went with its connection and Vxi11Unlock has not acknowledged it.
bool Vxi11LockLost(const Vxi11Link *link);

// Destroys the link (device_unlock first when it holds the lock, then destroy_link, waiting at
// most a second in all for their replies), closes the connection and returns the link to the
// table.
void Vxi11Close(Vxi11Link *link);

}  // namespace kelvor::visa

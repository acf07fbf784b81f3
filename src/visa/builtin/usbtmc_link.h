// USBTMC instruments (USB INSTR) over libusb-1.0, on Linux; usbtmc_wire.h holds the wire format.
// Built only where libusb-1.0 is found (KELVOR_HAVE_LIBUSB); elsewhere USB names are recognised
// and never reached by the built-in VISA.
//
// A session owns its USBTMC interface: the open detaches the kernel's usbtmc driver when it is
// bound (and gives it back at close), claims the interface (no other program can claim it while
// the session lasts) and asks GET_CAPABILITIES whether the device can stop at a termination
// character.
//
// Time: each call has one deadline, its time-out from the moment it starts (0xFFFFFFFF: none);
// every libusb transfer is given the time left. Recovery after a failure (the aborts below) may
// take a little more, at most kRecoveryMs past the deadline, so that the device is left clean.
//
// Messages: a write is one message, sent in DEV_DEP_MSG_OUT transfers of at most
// kUsbtmcChunkBytes bytes of payload each, EOM on the last, a new bTag each. A read asks for what
// the caller's buffer still holds (REQUEST_DEV_DEP_MSG_IN, with the termination character when
// the session has it enabled and the device supports it) and reads the DEV_DEP_MSG_IN reply,
// whose header must carry the request's MsgID and bTag and no more data than was asked for;
// it ends with the message's EOM (success), the termination character (term-char status) or
// the caller's count (max-count status). Where the device cannot stop at the termination
// character, the link looks for it in what arrived and keeps what follows it for the next read.
//
// Stale answers: a read that times out has its transfer aborted (INITIATE_ABORT_BULK_IN, then
// what the device had under way is read and dropped until CHECK_ABORT_BULK_IN_STATUS says it is
// done), and the device is cleared before the next I/O: the abort ends the transfer, not the
// answer, which the device may still queue afterwards. A write that fails has its transfer
// aborted (INITIATE_ABORT_BULK_OUT, its status polled, the halt of bulk-OUT cleared). A reply
// that fails its checks (another bTag, another MsgID, more data than asked, less than announced)
// clears the device (INITIATE_CLEAR, CHECK_CLEAR_STATUS, the halt of bulk-OUT cleared). Whatever
// recovery does not finish in its time is done as a clear at the start of the link's next call,
// within that call's deadline. So a late answer is never taken as the next read's.
//
// Faults: a stall (the device halts an endpoint) has the halt cleared and gives the I/O error
// status; a device that has gone gives the connection-lost status to every call until close.
// Opening: the resource-not-found status when no such device or interface is there; the
// resource-busy status when the device node cannot be opened for want of permission (the trace
// names the node and the udev rule that grants access); the resource-locked status when another
// program has claimed the interface.
//
// No heap of ours: links come from a fixed table and hold fixed buffers (libusb allocates its
// own transfers and device lists).
#pragma once

#include <cstddef>
#include <cstdint>

#include "visa/builtin/resource_name.h"
#include "visa/visa_types.h"

namespace kelvor::visa {

struct UsbtmcLink;

inline constexpr uint32_t kUsbtmcChunkBytes = 4096;  // payload of one DEV_DEP_MSG_OUT transfer
inline constexpr uint32_t kRecoveryMs = 500;

// Writes the names of the USBTMC interfaces on this machine (USB0::0xVVVV::0xPPPP::SERIAL::INSTR,
// with ::n before ::INSTR for each but a device's first USBTMC interface, as VISA names them)
// into `names`; returns how many (at most `capacity`). Interfaces are found in the descriptors
// the kernel keeps, without opening the device; the serial number is the device's string
// descriptor, or, when the device cannot be opened or read (no permission, say), the serial
// number the kernel shows to everybody in sysfs: a device this account may not open is listed
// all the same, and its open then says why it fails. A device with no serial number at all,
// or one that cannot be part of a name (containing "::"), is left out, and the trace says so.
// Each device's string is read within a second (a device that does not answer costs the search
// that long). Nothing found (or libusb cannot start): 0.
int UsbtmcList(char (*names)[256], int capacity);

// Opens the USBTMC interface `name` names (kind UsbInstr; board 0, the only one), all within
// `timeoutMs`: the device of that vendor, product and serial number (found as UsbtmcList finds
// it), its first USBTMC interface or the one numbered. Statuses as described above.
ViStatus UsbtmcOpen(const ResourceName &name, uint32_t timeoutMs, UsbtmcLink **link);

// Writes `count` bytes as one message. `*written` counts the bytes of the transfers the device
// took whole.
ViStatus UsbtmcWrite(UsbtmcLink *link, const unsigned char *data, ViUInt32 count, ViUInt32 *written,
                     uint32_t timeoutMs);

// Reads as described above. `*read` counts what was put into `buffer`, whatever the status.
ViStatus UsbtmcRead(UsbtmcLink *link, unsigned char *buffer, ViUInt32 count, ViUInt32 *read,
                    uint32_t timeoutMs, bool termCharEnabled, char termChar);

// Clears the device: INITIATE_CLEAR, CHECK_CLEAR_STATUS polled (bulk-IN read and dropped while
// the device says data waits there) within `timeoutMs`, then the halt of bulk-OUT cleared; the
// input the link kept is dropped too.
ViStatus UsbtmcClear(UsbtmcLink *link, uint32_t timeoutMs);

// The read-buffer discard: drops the input the link kept, and clears the device (as
// UsbtmcClear) when it may still hold output: the last read ended before its message did, or a
// recovery is owed.
ViStatus UsbtmcDiscardInput(UsbtmcLink *link, uint32_t timeoutMs);

// Releases the interface, gives the kernel driver back when the open detached it, closes the
// device and returns the link to the table.
void UsbtmcClose(UsbtmcLink *link);

// The transfers a link makes once open, as functions with libusb's arguments and results
// (bytes moved, or a LIBUSB_ERROR_* code; a time-out of 0 means none). UsbtmcOpen uses libusb's
// own on the claimed interface; tests give a device of their own to UsbtmcOpenOver.
struct UsbtmcIo {
    void *context;
    int (*bulk)(void *context, uint8_t endpoint, uint8_t *data, int length, int *transferred,
                unsigned int timeoutMs);
    int (*control)(void *context, uint8_t requestType, uint8_t request, uint16_t value,
                   uint16_t index, uint8_t *data, uint16_t length, unsigned int timeoutMs);
    int (*clearHalt)(void *context, uint8_t endpoint);
};

// A link over `io` to interface `interfaceNumber` with the bulk endpoints given (`inPacket`:
// bulk-IN's wMaxPacketSize), made as UsbtmcOpen makes one once the interface is claimed
// (GET_CAPABILITIES within `timeoutMs`). UsbtmcClose returns it to the table.
ViStatus UsbtmcOpenOver(const UsbtmcIo &io, uint8_t interfaceNumber, uint8_t bulkIn,
                        uint8_t bulkOut, uint16_t inPacket, uint32_t timeoutMs, UsbtmcLink **link);

}  // namespace kelvor::visa

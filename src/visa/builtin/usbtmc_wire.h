// The wire format of USBTMC (USB Test and Measurement Class, with its USB488 subclass): the
// bulk-OUT headers the host sends, the DEV_DEP_MSG_IN replies it reads, and the class requests
// on the control endpoint. Pure functions over byte spans, no I/O and no libusb, so that every
// byte can be checked in tests.
//
// Bulk transfers: a 12-byte header (MsgID, bTag, its complement, a reserved zero byte, then four
// bytes of TransferSize little-endian and four message-specific bytes), the payload, and zero
// bytes up to a multiple of four.
//   DEV_DEP_MSG_OUT (host to device, MsgID 1): bmTransferAttributes bit 0 is EOM, set on the
//     transfer that ends the message.
//   REQUEST_DEV_DEP_MSG_IN (host to device, MsgID 2): TransferSize is the most the device may
//     send back; bit 1 of bmTransferAttributes asks it to stop after TermChar (byte 9).
//   DEV_DEP_MSG_IN (device to host, MsgID 2): the reply to the request of the same bTag;
//     bit 0 EOM (the message ends here), bit 1 the transfer ends with the termination character.
// bTag: 1..255, never 0, one more per transfer the host starts, 255 followed by 1.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace kelvor::visa::usbtmc {

inline constexpr uint8_t kInterfaceClass = 0xFE;     // application specific
inline constexpr uint8_t kInterfaceSubClass = 0x03;  // test and measurement

inline constexpr size_t kHeaderSize = 12;

enum MsgId : uint8_t {
    kDevDepMsgOut = 1,
    kRequestDevDepMsgIn = 2,
    kDevDepMsgIn = 2,
};

inline constexpr uint8_t kAttrEom = 0x01;              // DEV_DEP_MSG_OUT and DEV_DEP_MSG_IN
inline constexpr uint8_t kAttrTermCharEnabled = 0x02;  // REQUEST_DEV_DEP_MSG_IN
inline constexpr uint8_t kAttrTermChar = 0x02;         // DEV_DEP_MSG_IN: ended at TermChar

// The bTag after `tag`: 1..255, never 0 (a tag of 0, as after start-up, is followed by 1).
inline constexpr uint8_t NextTag(uint8_t tag) {
    return tag >= 255 ? 1 : static_cast<uint8_t>(tag + 1);
}

// The size of a bulk-OUT transfer carrying `payload` bytes: header, payload, alignment.
inline constexpr size_t TransferLength(size_t payload) {
    return (kHeaderSize + payload + 3) & ~size_t{3};
}

// DEV_DEP_MSG_OUT with `payload`, EOM when `eom`, zero-padded to a multiple of four. Returns the
// transfer's length, 0 when `out` cannot hold it (or the payload exceeds 32 bits).
size_t EncodeDevDepMsgOut(std::span<uint8_t> out, uint8_t tag, std::span<const uint8_t> payload,
                          bool eom);

// REQUEST_DEV_DEP_MSG_IN for at most `maxBytes` (TermChar sent as 0 when not enabled). Returns
// 12, or 0 when `out` is shorter.
size_t EncodeRequestDevDepMsgIn(std::span<uint8_t> out, uint8_t tag, uint32_t maxBytes,
                                bool termCharEnabled, uint8_t termChar);

// What a bulk-IN transfer read in answer to a REQUEST_DEV_DEP_MSG_IN holds.
enum class InCheck : uint8_t {
    Complete,    // header sound, all TransferSize bytes of data here
    Incomplete,  // header sound, data still to come in further bulk-IN transfers
    Short,       // fewer than 12 bytes: no header
    WrongMsgId,  // not a DEV_DEP_MSG_IN
    WrongTag,    // bTag not the request's, or its complement wrong
    Oversized,   // TransferSize larger than the request allowed
};

struct InReply {
    InCheck check = InCheck::Short;
    uint32_t transferSize = 0;  // as the header says (0 unless the header was read)
    bool eom = false;
    bool termChar = false;
    // The data bytes that arrived, within `received` and never beyond TransferSize (alignment
    // bytes and anything after them left out); empty unless Complete or Incomplete.
    std::span<const uint8_t> data;
};

// Checks `received` (the bytes of a bulk-IN transfer, from its start) as the reply to the request
// with `tag` that allowed `requested` bytes. Reads nothing outside `received`, whatever the header
// claims.
InReply DecodeDevDepMsgIn(std::span<const uint8_t> received, uint8_t tag, uint32_t requested);

// ---------------------------------------------------------------------------------------------
// Class requests (control endpoint 0, class type, device to host).

inline constexpr uint8_t kToInterface = 0xA1;  // IN | class | interface
inline constexpr uint8_t kToEndpoint = 0xA2;   // IN | class | endpoint

enum Request : uint8_t {
    kInitiateAbortBulkOut = 1,
    kCheckAbortBulkOutStatus = 2,
    kInitiateAbortBulkIn = 3,
    kCheckAbortBulkInStatus = 4,
    kInitiateClear = 5,
    kCheckClearStatus = 6,
    kGetCapabilities = 7,
};

// USBTMC_status, the first byte of every class request's answer.
enum Status : uint8_t {
    kStatusSuccess = 0x01,
    kStatusPending = 0x02,
    kStatusFailed = 0x80,
    kStatusTransferNotInProgress = 0x81,
    kStatusSplitNotInProgress = 0x82,
    kStatusSplitInProgress = 0x83,
};

// A setup packet: the eight bytes that start a control transfer.
struct SetupPacket {
    uint8_t requestType;
    uint8_t request;
    uint16_t value;
    uint16_t index;
    uint16_t length;  // bytes the device answers with
};

// `tag` is the bTag of the transfer to abort; `endpoint` its endpoint address (0x81, 0x02, ...).
SetupPacket InitiateAbortBulkOut(uint8_t tag, uint8_t endpoint);
SetupPacket CheckAbortBulkOutStatus(uint8_t endpoint);
SetupPacket InitiateAbortBulkIn(uint8_t tag, uint8_t endpoint);
SetupPacket CheckAbortBulkInStatus(uint8_t endpoint);
SetupPacket InitiateClear(uint8_t interfaceNumber);
SetupPacket CheckClearStatus(uint8_t interfaceNumber);
SetupPacket GetCapabilities(uint8_t interfaceNumber);

// The setup packet as it goes on the wire (little-endian words).
void EncodeSetup(const SetupPacket &setup, uint8_t (&out)[8]);

// GET_CAPABILITIES' answer (24 bytes; the first six carry what the host uses).
struct Capabilities {
    bool valid = false;  // at least six bytes, USBTMC_status success
    uint16_t bcdUsbtmc = 0;
    bool indicatorPulse = false;
    bool talkOnly = false;
    bool listenOnly = false;
    bool termChar = false;  // the device can end a bulk-IN transfer at TermChar
    bool usb488 = false;    // the USB488 fields are there (all 24 bytes) and name a version
    uint16_t bcdUsb488 = 0;
    uint8_t usb488Interface = 0;
    uint8_t usb488Device = 0;
};
Capabilities DecodeCapabilities(std::span<const uint8_t> answer);

// What the host does after the answer to one step of an abort or a clear.
enum class Next : uint8_t {
    Done,            // finished
    Poll,            // ask the CHECK_*_STATUS request again (STATUS_PENDING)
    DrainThenPoll,   // read bulk-IN to its short packet and drop it, then ask again
    NothingToAbort,  // the device had no transfer of that bTag under way: nothing to do
    Fail,            // an answer that is none of these (short, or an unexpected status)
};

// INITIATE_ABORT_BULK_OUT / INITIATE_ABORT_BULK_IN (2 bytes: status, bTag): Poll on success
// (for bulk-IN: DrainThenPoll, the device ends the transfer with a short packet to be read),
// NothingToAbort on STATUS_FAILED (no such transfer, nothing queued). Anything else is Fail,
// STATUS_TRANSFER_NOT_IN_PROGRESS included (the device is busy with a transfer of another bTag,
// or holds data it did not say it would drop): the caller then clears the device as a whole.
Next AfterInitiateAbortBulkOut(std::span<const uint8_t> answer);
Next AfterInitiateAbortBulkIn(std::span<const uint8_t> answer);
// CHECK_ABORT_BULK_OUT_STATUS (8 bytes): Done on success, Poll while pending.
Next AfterCheckAbortBulkOut(std::span<const uint8_t> answer);
// CHECK_ABORT_BULK_IN_STATUS (8 bytes; byte 1 bit 0: data still queued on bulk-IN): Done on
// success, DrainThenPoll while pending with data queued, Poll while pending without.
Next AfterCheckAbortBulkIn(std::span<const uint8_t> answer);
// INITIATE_CLEAR (1 byte): Poll on success.
Next AfterInitiateClear(std::span<const uint8_t> answer);
// CHECK_CLEAR_STATUS (2 bytes; byte 1 bit 0: data queued on bulk-IN): as CHECK_ABORT_BULK_IN.
Next AfterCheckClear(std::span<const uint8_t> answer);

}  // namespace kelvor::visa::usbtmc

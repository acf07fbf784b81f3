/*
 * Builds the bytes the host sends to a USBTMC device and checks what comes back, with no I/O of
 * its own. Bulk-OUT headers (DEV_DEP_MSG_OUT, REQUEST_DEV_DEP_MSG_IN) are written into
 * caller-provided spans, and DecodeDevDepMsgIn checks a bulk-IN reply against the request's bTag
 * and size. Class requests are built as SetupPacket values, and EncodeSetup turns them into the
 * eight wire bytes. The After* functions turn each abort or clear answer into a Next step, so the
 * caller can run INITIATE, then CHECK polls, then bulk-IN drains, as a loop.
 */
#include "visa/builtin/usbtmc_wire.h"

#include <cstring>

namespace kelvor::visa::usbtmc {
namespace {

void PutLe32(uint8_t *at, uint32_t value) {
    at[0] = static_cast<uint8_t>(value);
    at[1] = static_cast<uint8_t>(value >> 8);
    at[2] = static_cast<uint8_t>(value >> 16);
    at[3] = static_cast<uint8_t>(value >> 24);
}

uint32_t Le32(const uint8_t *at) {
    return static_cast<uint32_t>(at[0]) | static_cast<uint32_t>(at[1]) << 8 |
           static_cast<uint32_t>(at[2]) << 16 | static_cast<uint32_t>(at[3]) << 24;
}

// Byte 2 is the bitwise complement of the tag (tag 5 gives 0xFA), which the device checks; byte 3
// is the reserved zero.
void PutHeaderStart(uint8_t *at, uint8_t msgId, uint8_t tag) {
    at[0] = msgId;
    at[1] = tag;
    at[2] = static_cast<uint8_t>(~tag);
    at[3] = 0;
}

SetupPacket Make(uint8_t type, Request request, uint16_t value, uint16_t index, uint16_t length) {
    return SetupPacket{type, request, value, index, length};
}

// The USBTMC_status of an answer, 0 (no status) when it is empty.
uint8_t StatusOf(std::span<const uint8_t> answer) { return answer.empty() ? 0 : answer[0]; }

// CHECK_ABORT_BULK_IN_STATUS and CHECK_CLEAR_STATUS: byte 1 bit 0 says whether bulk-IN still
// holds data for the host to read.
Next AfterCheckWithQueue(std::span<const uint8_t> answer, size_t size) {
    // The size is checked first, so answer[1] is never read from a short answer.
    if (answer.size() < size) return Next::Fail;
    switch (answer[0]) {
        case kStatusSuccess:
            return Next::Done;
        case kStatusPending:
            // Bit 0 of byte 1 set means bulk-IN still holds data, which must be read out before
            // polling again.
            return (answer[1] & 0x01) ? Next::DrainThenPoll : Next::Poll;
        default:
            return Next::Fail;
    }
}

}  // namespace

size_t EncodeDevDepMsgOut(std::span<uint8_t> out, uint8_t tag, std::span<const uint8_t> payload,
                          bool eom) {
    // This limit keeps the payload count within the four-byte TransferSize field.
    if (payload.size() > 0xFFFFFFF0u) return 0;
    // For example, a 5-byte payload gives (12 + 5 + 3) & ~3 = 20 bytes: header, payload and 3 zero
    // bytes.
    size_t length = TransferLength(payload.size());
    if (out.size() < length) return 0;
    uint8_t *p = out.data();
    PutHeaderStart(p, kDevDepMsgOut, tag);
    PutLe32(p + 4, static_cast<uint32_t>(payload.size()));
    p[8] = eom ? kAttrEom : 0;
    p[9] = p[10] = p[11] = 0;
    if (!payload.empty()) std::memcpy(p + kHeaderSize, payload.data(), payload.size());
    // Zeroes only the alignment bytes after the payload; in the 20-byte example that is 3 bytes.
    std::memset(p + kHeaderSize + payload.size(), 0, length - kHeaderSize - payload.size());
    return length;
}

size_t EncodeRequestDevDepMsgIn(std::span<uint8_t> out, uint8_t tag, uint32_t maxBytes,
                                bool termCharEnabled, uint8_t termChar) {
    if (out.size() < kHeaderSize) return 0;
    uint8_t *p = out.data();
    PutHeaderStart(p, kRequestDevDepMsgIn, tag);
    PutLe32(p + 4, maxBytes);
    p[8] = termCharEnabled ? kAttrTermCharEnabled : 0;
    p[9] = termCharEnabled ? termChar : 0;
    p[10] = p[11] = 0;
    return kHeaderSize;
}

InReply DecodeDevDepMsgIn(std::span<const uint8_t> received, uint8_t tag, uint32_t requested) {
    InReply reply;
    // A default InReply already has check Short and empty data.
    if (received.size() < kHeaderSize) return reply;  // Short
    const uint8_t *p = received.data();
    if (p[0] != kDevDepMsgIn) {
        reply.check = InCheck::WrongMsgId;
        return reply;
    }
    // Both the tag and its complement must match, so a corrupted header or a reply to another
    // request is turned down.
    if (p[1] != tag || p[2] != static_cast<uint8_t>(~tag)) {
        reply.check = InCheck::WrongTag;
        return reply;
    }
    reply.transferSize = Le32(p + 4);
    reply.eom = (p[8] & kAttrEom) != 0;
    reply.termChar = (p[8] & kAttrTermChar) != 0;
    // An oversized reply returns before any data is sliced, so data stays empty.
    if (reply.transferSize > requested) {
        reply.check = InCheck::Oversized;
        return reply;
    }
    // Data is cut at TransferSize, so alignment bytes are never taken as data. With 20 bytes
    // received and TransferSize 5, arrived is 8 and the data is 5 bytes. With 15 bytes received
    // and TransferSize 10, the result is Incomplete with 3 bytes.
    size_t arrived = received.size() - kHeaderSize;
    if (arrived >= reply.transferSize) {
        reply.check = InCheck::Complete;
        reply.data = received.subspan(kHeaderSize, reply.transferSize);
    } else {
        reply.check = InCheck::Incomplete;
        reply.data = received.subspan(kHeaderSize, arrived);
    }
    return reply;
}

SetupPacket InitiateAbortBulkOut(uint8_t tag, uint8_t endpoint) {
    // Endpoint requests carry the bTag in wValue and the endpoint address in wIndex; the device
    // answers with 2 bytes.
    return Make(kToEndpoint, kInitiateAbortBulkOut, tag, endpoint, 2);
}
SetupPacket CheckAbortBulkOutStatus(uint8_t endpoint) {
    return Make(kToEndpoint, kCheckAbortBulkOutStatus, 0, endpoint, 8);
}
SetupPacket InitiateAbortBulkIn(uint8_t tag, uint8_t endpoint) {
    return Make(kToEndpoint, kInitiateAbortBulkIn, tag, endpoint, 2);
}
SetupPacket CheckAbortBulkInStatus(uint8_t endpoint) {
    return Make(kToEndpoint, kCheckAbortBulkInStatus, 0, endpoint, 8);
}
// Interface requests put the interface number in wIndex.
SetupPacket InitiateClear(uint8_t interfaceNumber) {
    return Make(kToInterface, kInitiateClear, 0, interfaceNumber, 1);
}
SetupPacket CheckClearStatus(uint8_t interfaceNumber) {
    return Make(kToInterface, kCheckClearStatus, 0, interfaceNumber, 2);
}
SetupPacket GetCapabilities(uint8_t interfaceNumber) {
    return Make(kToInterface, kGetCapabilities, 0, interfaceNumber, 0x18);
}

void EncodeSetup(const SetupPacket &setup, uint8_t (&out)[8]) {
    out[0] = setup.requestType;
    out[1] = setup.request;
    out[2] = static_cast<uint8_t>(setup.value);
    out[3] = static_cast<uint8_t>(setup.value >> 8);
    out[4] = static_cast<uint8_t>(setup.index);
    out[5] = static_cast<uint8_t>(setup.index >> 8);
    out[6] = static_cast<uint8_t>(setup.length);
    out[7] = static_cast<uint8_t>(setup.length >> 8);
}

Capabilities DecodeCapabilities(std::span<const uint8_t> answer) {
    Capabilities caps;
    // Anything shorter than six bytes, or any status other than success, leaves every field at its
    // default and valid false.
    if (answer.size() < 6 || answer[0] != kStatusSuccess) return caps;
    caps.valid = true;
    caps.bcdUsbtmc = static_cast<uint16_t>(answer[2] | answer[3] << 8);
    caps.indicatorPulse = (answer[4] & 0x04) != 0;
    caps.talkOnly = (answer[4] & 0x02) != 0;
    caps.listenOnly = (answer[4] & 0x01) != 0;
    caps.termChar = (answer[5] & 0x01) != 0;
    // USB488 fields are read only from a full 24-byte answer, and usb488 is set only when the
    // version is not zero.
    if (answer.size() >= 0x18) {
        caps.bcdUsb488 = static_cast<uint16_t>(answer[12] | answer[13] << 8);
        caps.usb488 = caps.bcdUsb488 != 0;
        caps.usb488Interface = answer[14];
        caps.usb488Device = answer[15];
    }
    return caps;
}

Next AfterInitiateAbortBulkOut(std::span<const uint8_t> answer) {
    if (answer.size() < 2) return Next::Fail;
    switch (StatusOf(answer)) {
        case kStatusSuccess:
            return Next::Poll;
        // STATUS_FAILED means no transfer with this bTag is under way; every other status becomes
        // Fail, and the caller then clears the device.
        case kStatusFailed:
            return Next::NothingToAbort;
        default:
            return Next::Fail;
    }
}

Next AfterInitiateAbortBulkIn(std::span<const uint8_t> answer) {
    if (answer.size() < 2) return Next::Fail;
    switch (StatusOf(answer)) {
        case kStatusSuccess:
            // On success the device ends the bulk-IN transfer with a short packet, which must be
            // drained before CHECK_ABORT_BULK_IN_STATUS.
            return Next::DrainThenPoll;
        case kStatusFailed:
            return Next::NothingToAbort;
        default:
            return Next::Fail;
    }
}

Next AfterCheckAbortBulkOut(std::span<const uint8_t> answer) {
    if (answer.size() < 8) return Next::Fail;
    switch (StatusOf(answer)) {
        case kStatusSuccess:
            return Next::Done;
        case kStatusPending:
            return Next::Poll;
        default:
            return Next::Fail;
    }
}

Next AfterCheckAbortBulkIn(std::span<const uint8_t> answer) {
    return AfterCheckWithQueue(answer, 8);
}

Next AfterInitiateClear(std::span<const uint8_t> answer) {
    // A one-byte answer is enough: only the status is used.
    if (answer.empty()) return Next::Fail;
    return StatusOf(answer) == kStatusSuccess ? Next::Poll : Next::Fail;
}

Next AfterCheckClear(std::span<const uint8_t> answer) { return AfterCheckWithQueue(answer, 2); }

}  // namespace kelvor::visa::usbtmc

// The wire format of the VXI-11 client: ONC RPC calls and replies in XDR, framed with record
// marking, for the portmapper's GETPORT and the core channel calls the built-in VISA makes.
// Pure functions over byte spans, no I/O: the encoders write one whole call record into a
// caller's buffer, the decoder takes the incoming byte stream in pieces of any size and puts the
// awaited reply's fields (and a device_read's data, straight into the caller's buffer) aside.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace kelvor::visa::vxi11 {

inline constexpr uint32_t kLastFragment = 0x80000000u;

inline constexpr uint32_t kPortmapProgram = 100000;
inline constexpr uint32_t kPortmapVersion = 2;
inline constexpr uint32_t kPortmapGetPort = 3;
inline constexpr uint16_t kPortmapPort = 111;
inline constexpr uint32_t kProtocolTcp = 6;

inline constexpr uint32_t kCoreProgram = 0x0607AF;
inline constexpr uint32_t kCoreVersion = 1;

enum Procedure : uint32_t {
    kCreateLink = 10,
    kDeviceWrite = 11,
    kDeviceRead = 12,
    kDeviceClear = 15,
    kDeviceLock = 18,
    kDeviceUnlock = 19,
    kDestroyLink = 23,
};

inline constexpr uint32_t kFlagWaitLock = 0x01;
inline constexpr uint32_t kFlagEnd = 0x08;
inline constexpr uint32_t kFlagTermCharSet = 0x80;

inline constexpr uint32_t kReasonRequestCount = 0x01;
inline constexpr uint32_t kReasonChar = 0x02;
inline constexpr uint32_t kReasonEnd = 0x04;

inline constexpr int32_t kDeviceErrorInvalidLink = 4;
inline constexpr int32_t kDeviceErrorIoTimeout = 15;

// Big-endian 32-bit words and opaque data into a byte span. What does not fit is dropped and
// remembered.
class XdrWriter {
public:
    explicit XdrWriter(std::span<uint8_t> bytes) : bytes_(bytes) {}

    void U32(uint32_t value);
    void I32(int32_t value) { U32(static_cast<uint32_t>(value)); }
    // Variable-length opaque data: its length, the bytes, zero bytes up to a multiple of four.
    void Opaque(std::span<const uint8_t> data);
    void String(std::string_view text);
    // Overwrites the word at `offset` (already written).
    void PatchU32(size_t offset, uint32_t value);

    size_t size() const { return position_; }
    bool Overflow() const { return overflow_; }

private:
    std::span<uint8_t> bytes_;
    size_t position_ = 0;
    bool overflow_ = false;
};

// The call encoders: one record (a single last fragment: mark, call header with AUTH_NONE
// credentials and verifier, arguments). Each returns the record's size, 0 when `out` is too
// small.
size_t EncodeGetPort(std::span<uint8_t> out, uint32_t xid, uint32_t program, uint32_t version,
                     uint32_t protocol);
size_t EncodeCreateLink(std::span<uint8_t> out, uint32_t xid, int32_t clientId, bool lockDevice,
                        uint32_t lockTimeoutMs, std::string_view device);
size_t EncodeDeviceWrite(std::span<uint8_t> out, uint32_t xid, int32_t lid, uint32_t ioTimeoutMs,
                         uint32_t lockTimeoutMs, uint32_t flags, std::span<const uint8_t> data);
size_t EncodeDeviceRead(std::span<uint8_t> out, uint32_t xid, int32_t lid, uint32_t requestSize,
                        uint32_t ioTimeoutMs, uint32_t lockTimeoutMs, uint32_t flags,
                        char termChar);
// Device_GenericParms calls: device_clear (and readstb, trigger, remote, local).
size_t EncodeGeneric(std::span<uint8_t> out, uint32_t xid, uint32_t procedure, int32_t lid,
                     uint32_t flags, uint32_t lockTimeoutMs, uint32_t ioTimeoutMs);
size_t EncodeDeviceLock(std::span<uint8_t> out, uint32_t xid, int32_t lid, uint32_t flags,
                        uint32_t lockTimeoutMs);
// Calls whose only argument is the link: destroy_link, device_unlock.
size_t EncodeLinkOnly(std::span<uint8_t> out, uint32_t xid, uint32_t procedure, int32_t lid);

// Bytes of a device_write record besides the data and its padding.
inline constexpr size_t kDeviceWriteOverhead = 4 + 40 + 20;

// The results a reply carries, by the call it answers.
enum class ReplyKind : uint8_t {
    GetPort,      // port
    CreateLink,   // error, lid, abortPort, maxRecvSize
    DeviceWrite,  // error, size
    DeviceRead,   // error, reason, data
    DeviceError,  // error (device_clear, destroy_link, device_lock, device_unlock)
};

struct ReplyFields {
    int32_t error = 0;   // the device's error code (GetPort: 0)
    uint32_t value = 0;  // port, lid, accepted size or reason, by kind
    uint32_t abortPort = 0;
    uint32_t maxRecvSize = 0;
    uint32_t dataLength = 0;  // device_read: the length the device announced
    uint32_t stored = 0;      // device_read: the bytes put into the destination
};

// Decodes the reply to one call out of the incoming stream of records. Records of other
// transaction ids (late replies of abandoned calls) and records that are no replies are skipped
// whole; a device_read's data goes into the destination span, what does not fit is dropped.
// The decoder stops at the end of the awaited reply's record, so bytes after it stay for the
// next call.
class ReplyDecoder {
public:
    enum class State : uint8_t {
        Waiting,    // the reply has not been decoded yet
        Done,       // the reply is complete (see Accepted())
        Malformed,  // the stream broke the framing or the reply's layout: do not read on
    };

    // Forgets any record in progress: for a new connection.
    void Reset();
    // Starts waiting for the reply to `xid`, keeping the framing state of the stream (a record
    // skipped in part stays skipped).
    void Expect(uint32_t xid, ReplyKind kind, std::span<uint8_t> destination = {});

    // Consumes bytes of the stream up to the end of the awaited reply; returns how many.
    size_t Feed(std::span<const uint8_t> bytes);

    // Where the next bytes of the stream may be received directly: the part of the destination
    // that the current fragment's data fills next (empty when the next bytes are anything else).
    std::span<uint8_t> DirectTarget() const;
    // Tells that `count` bytes (at most DirectTarget().size()) were received into it.
    void DirectFilled(size_t count);

    State state() const { return state_; }
    // Inside a record: stopping now would leave the stream in the middle of one.
    bool InRecord() const { return markBytes_ > 0 || fragmentLeft_ > 0 || !recordStart_; }
    // The call was accepted and carried results (else the RPC layer turned it down).
    bool Accepted() const { return accepted_; }
    const ReplyFields &fields() const { return fields_; }
    uint32_t skippedRecords() const { return skipped_; }

private:
    enum class Step : uint8_t {
        Xid,
        MessageType,
        ReplyStatus,
        VerifierFlavor,
        VerifierLength,
        VerifierBody,
        AcceptStatus,
        Results,
        Data,
        Rest,  // the awaited reply is complete, or not ours: skip to the record's end
    };

    void Word(uint32_t word);
    void EndOfRecord();

    uint32_t xid_ = 0;
    ReplyKind kind_ = ReplyKind::DeviceError;
    std::span<uint8_t> destination_;
    State state_ = State::Waiting;
    ReplyFields fields_;
    bool accepted_ = false;
    bool ours_ = false;  // the record in progress is the awaited reply
    bool complete_ = false;
    uint32_t skipped_ = 0;

    // Record marking.
    uint8_t mark_[4] = {};
    uint8_t markBytes_ = 0;
    uint32_t fragmentLeft_ = 0;
    bool lastFragment_ = false;
    bool recordStart_ = true;  // the next fragment begins a record

    // The message.
    Step step_ = Step::Xid;
    uint8_t word_[4] = {};
    uint8_t wordBytes_ = 0;
    uint32_t result_ = 0;    // index of the next result word
    uint32_t skipLeft_ = 0;  // verifier body, or data padding
    uint32_t dataLeft_ = 0;  // data bytes still to come (stored or dropped)
};

}  // namespace kelvor::visa::vxi11

/*
 * Builds ONC RPC call records for the portmapper and the VXI-11 core channel, and parses their
 * replies as bytes arrive. Every encoder goes through EncodeCall, which writes a record mark, a
 * call header with empty AUTH_NONE credentials and verifier, then the procedure's arguments. These
 * go through an XdrWriter that flags overflow instead of writing past its buffer. ReplyDecoder is
 * armed by Expect with a transaction id, a reply kind and a destination for read data, then fed
 * bytes split any way; it walks marks, header and results word by word, skips records of other ids
 * and stops at Done or Malformed. For device_read data, DirectTarget and DirectFilled let the
 * caller receive straight into the destination instead of through Feed.
 */
#include "visa/builtin/vxi11_wire.h"

#include <cstring>

namespace kelvor::visa::vxi11 {
namespace {

// Message types and reply statuses of the RPC message header.
constexpr uint32_t kCall = 0;
constexpr uint32_t kReply = 1;
constexpr uint32_t kRpcVersion = 2;
constexpr uint32_t kAuthNone = 0;
constexpr uint32_t kMessageAccepted = 0;
constexpr uint32_t kMessageDenied = 1;
constexpr uint32_t kAcceptSuccess = 0;
// A reply declaring a longer verifier is treated as malformed rather than skipped.
constexpr uint32_t kLongestVerifier = 400;

// Zero fill bringing an XDR item to a multiple of four: 5 gives 3, 6 gives 2, 8 gives 0; the outer
// % 4 turns the 4 of an aligned length into 0.
constexpr uint32_t Padding(uint32_t length) { return (4 - length % 4) % 4; }

// One call record: mark, header, the arguments `args` writes; 0 when it does not fit.
template <typename Args>
size_t EncodeCall(std::span<uint8_t> out, uint32_t xid, uint32_t program, uint32_t version,
                  uint32_t procedure, Args args) {
    XdrWriter w(out);
    w.U32(0);  // the record mark, once the length is known
    w.U32(xid);
    w.U32(kCall);
    w.U32(kRpcVersion);
    w.U32(program);
    w.U32(version);
    w.U32(procedure);
    w.U32(kAuthNone);  // credentials
    w.U32(0);
    w.U32(kAuthNone);  // verifier
    w.U32(0);
    args(w);
    // The mark's 31 length bits count the bytes after the mark, so a longer record cannot be
    // framed; like an overflow in header or arguments, it yields 0, the encoders' failure value.
    if (w.Overflow() || w.size() - 4 > 0x7FFFFFFFu) return 0;
    // For example EncodeLinkOnly writes the mark, ten header words and the link id: size 48, mark
    // kLastFragment | 44, the whole record in one fragment.
    w.PatchU32(0, kLastFragment | static_cast<uint32_t>(w.size() - 4));
    return w.size();
}

}  // namespace

void XdrWriter::U32(uint32_t value) {
    // Overflow is sticky: after the first item that does not fit nothing more is written, so the
    // bytes never continue past a gap.
    if (overflow_ || bytes_.size() - position_ < 4) {
        overflow_ = true;
        return;
    }
    PatchU32(position_, value);
    position_ += 4;
}

// Length word, the bytes, then zero padding: 5 bytes take 4 + 5 + 3 = 12.
void XdrWriter::Opaque(std::span<const uint8_t> data) {
    // A size_t length can exceed the 32-bit length word.
    if (data.size() > 0xFFFFFFFFu) {
        overflow_ = true;
        return;
    }
    const uint32_t length = static_cast<uint32_t>(data.size());
    const size_t padding = Padding(length);
    U32(length);
    // Data and padding are checked together; an item that does not fit leaves only its length word
    // and the overflow flag, and EncodeCall then discards the record.
    if (overflow_ || bytes_.size() - position_ < data.size() + padding) {
        overflow_ = true;
        return;
    }
    // memcpy with a null pointer is undefined even for zero bytes, and an empty span may hold one.
    if (!data.empty()) std::memcpy(bytes_.data() + position_, data.data(), data.size());
    position_ += data.size();
    for (size_t i = 0; i < padding; ++i) bytes_[position_++] = 0;
}

// Sent as opaque: length, the characters with no terminator, padding.
void XdrWriter::String(std::string_view text) {
    Opaque(std::span<const uint8_t>(reinterpret_cast<const uint8_t *>(text.data()), text.size()));
}

// Big-endian, as XDR requires; EncodeCall also uses it to fill in the mark once the record's
// length is known.
void XdrWriter::PatchU32(size_t offset, uint32_t value) {
    if (offset + 4 > bytes_.size()) {
        overflow_ = true;
        return;
    }
    bytes_[offset] = static_cast<uint8_t>(value >> 24);
    bytes_[offset + 1] = static_cast<uint8_t>(value >> 16);
    bytes_[offset + 2] = static_cast<uint8_t>(value >> 8);
    bytes_[offset + 3] = static_cast<uint8_t>(value);
}

size_t EncodeGetPort(std::span<uint8_t> out, uint32_t xid, uint32_t program, uint32_t version,
                     uint32_t protocol) {
    return EncodeCall(out, xid, kPortmapProgram, kPortmapVersion, kPortmapGetPort,
                      [&](XdrWriter &w) {
                          w.U32(program);
                          w.U32(version);
                          w.U32(protocol);
                          w.U32(0);  // port: ignored
                      });
}

// Arguments in create_link order: client id, lock flag as a boolean word, lock time-out, device
// name as a string.
size_t EncodeCreateLink(std::span<uint8_t> out, uint32_t xid, int32_t clientId, bool lockDevice,
                        uint32_t lockTimeoutMs, std::string_view device) {
    return EncodeCall(out, xid, kCoreProgram, kCoreVersion, kCreateLink, [&](XdrWriter &w) {
        w.I32(clientId);
        w.U32(lockDevice ? 1 : 0);
        w.U32(lockTimeoutMs);
        w.String(device);
    });
}

// The data goes last as opaque, its length word carrying the byte count.
size_t EncodeDeviceWrite(std::span<uint8_t> out, uint32_t xid, int32_t lid, uint32_t ioTimeoutMs,
                         uint32_t lockTimeoutMs, uint32_t flags, std::span<const uint8_t> data) {
    return EncodeCall(out, xid, kCoreProgram, kCoreVersion, kDeviceWrite, [&](XdrWriter &w) {
        w.I32(lid);
        w.U32(ioTimeoutMs);
        w.U32(lockTimeoutMs);
        w.U32(flags);
        w.Opaque(data);
    });
}

size_t EncodeDeviceRead(std::span<uint8_t> out, uint32_t xid, int32_t lid, uint32_t requestSize,
                        uint32_t ioTimeoutMs, uint32_t lockTimeoutMs, uint32_t flags,
                        char termChar) {
    return EncodeCall(out, xid, kCoreProgram, kCoreVersion, kDeviceRead, [&](XdrWriter &w) {
        w.I32(lid);
        w.U32(requestSize);
        w.U32(ioTimeoutMs);
        w.U32(lockTimeoutMs);
        w.U32(flags);
        // Going through uint8_t keeps a character above 0x7F from sign-extending: '\xFF' becomes
        // 0x000000FF, not 0xFFFFFFFF.
        w.U32(static_cast<uint8_t>(termChar));  // XDR char: a whole word
    });
}

// The argument layout shared by core procedures taking generic parameters; `procedure` picks which
// one.
size_t EncodeGeneric(std::span<uint8_t> out, uint32_t xid, uint32_t procedure, int32_t lid,
                     uint32_t flags, uint32_t lockTimeoutMs, uint32_t ioTimeoutMs) {
    return EncodeCall(out, xid, kCoreProgram, kCoreVersion, procedure, [&](XdrWriter &w) {
        w.I32(lid);
        w.U32(flags);
        w.U32(lockTimeoutMs);
        w.U32(ioTimeoutMs);
    });
}

size_t EncodeDeviceLock(std::span<uint8_t> out, uint32_t xid, int32_t lid, uint32_t flags,
                        uint32_t lockTimeoutMs) {
    return EncodeCall(out, xid, kCoreProgram, kCoreVersion, kDeviceLock, [&](XdrWriter &w) {
        w.I32(lid);
        w.U32(flags);
        w.U32(lockTimeoutMs);
    });
}

// For procedures whose only argument is the link id.
size_t EncodeLinkOnly(std::span<uint8_t> out, uint32_t xid, uint32_t procedure, int32_t lid) {
    return EncodeCall(out, xid, kCoreProgram, kCoreVersion, procedure,
                      [&](XdrWriter &w) { w.I32(lid); });
}

// ---------------------------------------------------------------------------------------------

void ReplyDecoder::Reset() { *this = ReplyDecoder{}; }

// Clears the fields and flags of the previous call but keeps the framing state (mark bytes,
// fragment left, record start), as the stream goes on.
void ReplyDecoder::Expect(uint32_t xid, ReplyKind kind, std::span<uint8_t> destination) {
    xid_ = xid;
    kind_ = kind;
    destination_ = destination;
    state_ = State::Waiting;
    fields_ = ReplyFields{};
    accepted_ = false;
    complete_ = false;
    skipped_ = 0;
    // A record taken over this way is counted in skipped_ when it ends.
    if (!recordStart_) {
        // The rest of a record begun before belongs to no call of ours any more.
        ours_ = false;
        step_ = Step::Rest;
    }
}

// Returns the bytes consumed; it stops once the reply is Done or Malformed, leaving later bytes,
// such as the next record's mark, to the caller.
size_t ReplyDecoder::Feed(std::span<const uint8_t> bytes) {
    size_t used = 0;
    while (used < bytes.size() && state_ == State::Waiting) {
        // A mark split across Feed calls is gathered in mark_ until its four bytes are in.
        if (fragmentLeft_ == 0) {
            mark_[markBytes_++] = bytes[used++];
            if (markBytes_ < 4) continue;
            markBytes_ = 0;
            const uint32_t mark = static_cast<uint32_t>(mark_[0]) << 24 |
                                  static_cast<uint32_t>(mark_[1]) << 16 |
                                  static_cast<uint32_t>(mark_[2]) << 8 | mark_[3];
            // For example 0x80000010: last fragment, 16 bytes.
            lastFragment_ = (mark & kLastFragment) != 0;
            fragmentLeft_ = mark & ~kLastFragment;
            // Only a record's first fragment starts a new parse; later fragments' marks just renew
            // fragmentLeft_, and parsing resumes where it was, even mid-word.
            if (recordStart_) {
                recordStart_ = false;
                ours_ = false;
                complete_ = false;
                step_ = Step::Xid;
                wordBytes_ = 0;
            }
            // An empty last fragment ends the record at once, as no byte will follow to do it.
            if (fragmentLeft_ == 0 && lastFragment_) EndOfRecord();
            continue;
        }
        size_t n = bytes.size() - used;
        // A chunk never runs past the fragment, since what follows is the next mark.
        if (n > fragmentLeft_) n = fragmentLeft_;
        const uint8_t *p = bytes.data() + used;
        size_t taken = 0;
        while (taken < n && state_ == State::Waiting) {
            switch (step_) {
                case Step::Rest:
                    taken = n;
                    break;
                case Step::VerifierBody: {
                    size_t k = n - taken < skipLeft_ ? n - taken : skipLeft_;
                    taken += k;
                    skipLeft_ -= static_cast<uint32_t>(k);
                    if (skipLeft_ == 0) step_ = Step::AcceptStatus;
                    break;
                }
                // What does not fit in destination is dropped but counted as consumed: a 10-byte
                // destination and 13 data bytes store 10, drop 3, then skip 3 padding.
                case Step::Data: {
                    if (dataLeft_ > 0) {
                        size_t k = n - taken < dataLeft_ ? n - taken : dataLeft_;
                        size_t room = destination_.size() - fields_.stored;
                        size_t keep = k < room ? k : room;
                        if (keep > 0)
                            std::memcpy(destination_.data() + fields_.stored, p + taken, keep);
                        fields_.stored += static_cast<uint32_t>(keep);
                        dataLeft_ -= static_cast<uint32_t>(k);
                        taken += k;
                    } else {
                        size_t k = n - taken < skipLeft_ ? n - taken : skipLeft_;
                        taken += k;
                        skipLeft_ -= static_cast<uint32_t>(k);
                    }
                    if (dataLeft_ == 0 && skipLeft_ == 0) {
                        complete_ = true;
                        step_ = Step::Rest;
                    }
                    break;
                }
                // Header and result words are built a byte at a time, so a word split across
                // fragments or Feed calls reaches Word whole.
                default:
                    word_[wordBytes_++] = p[taken++];
                    if (wordBytes_ == 4) {
                        wordBytes_ = 0;
                        Word(static_cast<uint32_t>(word_[0]) << 24 |
                             static_cast<uint32_t>(word_[1]) << 16 |
                             static_cast<uint32_t>(word_[2]) << 8 | word_[3]);
                    }
                    break;
            }
        }
        used += taken;
        fragmentLeft_ -= static_cast<uint32_t>(taken);
        // A Malformed verdict is left standing rather than reworked by EndOfRecord.
        if (fragmentLeft_ == 0 && lastFragment_ && state_ == State::Waiting) EndOfRecord();
    }
    return used;
}

// Empty unless the decoder is inside device_read data with the mark fully read and fragment bytes
// left; the size is the least of room, data left and fragment left (room 100, data 60, fragment 40
// gives 40), so direct bytes never reach padding, the next mark or past the buffer. With the
// destination full it is empty, and the excess must go through Feed, which drops it.
std::span<uint8_t> ReplyDecoder::DirectTarget() const {
    if (state_ != State::Waiting || step_ != Step::Data || markBytes_ > 0 || fragmentLeft_ == 0)
        return {};
    size_t n = destination_.size() - fields_.stored;
    if (n > dataLeft_) n = dataLeft_;
    if (n > fragmentLeft_) n = fragmentLeft_;
    return destination_.subspan(fields_.stored, n);
}

// The count is clamped to the direct span so a larger report cannot upset the counters; the
// bookkeeping matches Feed's Data step, including the end of record.
void ReplyDecoder::DirectFilled(size_t count) {
    const size_t most = DirectTarget().size();
    if (count > most) count = most;
    fields_.stored += static_cast<uint32_t>(count);
    dataLeft_ -= static_cast<uint32_t>(count);
    fragmentLeft_ -= static_cast<uint32_t>(count);
    if (dataLeft_ == 0 && skipLeft_ == 0) {
        complete_ = true;
        step_ = Step::Rest;
    }
    if (fragmentLeft_ == 0 && lastFragment_) EndOfRecord();
}

void ReplyDecoder::Word(uint32_t word) {
    switch (step_) {
        case Step::Xid:
            // Another id: the whole record is skipped as a stale or foreign reply.
            ours_ = word == xid_;
            step_ = ours_ ? Step::MessageType : Step::Rest;
            return;
        case Step::MessageType:
            if (word != kReply) {  // a call, or noise: not the reply we wait for
                ours_ = false;
                step_ = Step::Rest;
                return;
            }
            step_ = Step::ReplyStatus;
            return;
        case Step::ReplyStatus:
            if (word == kMessageAccepted) {
                step_ = Step::VerifierFlavor;
            } else if (word == kMessageDenied) {
                complete_ = true;  // turned down (version or authentication)
                step_ = Step::Rest;
            } else {
                state_ = State::Malformed;
            }
            return;
        // The verifier's flavor is not checked; only its length matters, to skip its body.
        case Step::VerifierFlavor:
            step_ = Step::VerifierLength;
            return;
        case Step::VerifierLength:
            if (word > kLongestVerifier) {
                state_ = State::Malformed;
                return;
            }
            skipLeft_ = word + Padding(word);
            step_ = skipLeft_ > 0 ? Step::VerifierBody : Step::AcceptStatus;
            return;
        case Step::AcceptStatus:
            // A non-success status ends the reply with no results; complete_ lets EndOfRecord
            // still call it Done, and accepted_ false tells the caller.
            accepted_ = word == kAcceptSuccess;
            result_ = 0;
            step_ = accepted_ ? Step::Results : Step::Rest;
            complete_ = !accepted_;
            return;
        case Step::Results:
            break;
        default:
            return;
    }
    // Results are assigned by position: for CreateLink 0 is the error, 1 the link id, 2 the abort
    // port, 3 the largest receive size.
    const uint32_t index = result_++;
    auto finish = [this] {
        complete_ = true;
        step_ = Step::Rest;
    };
    switch (kind_) {
        case ReplyKind::GetPort:
            fields_.value = word;
            finish();
            return;
        case ReplyKind::DeviceError:
            fields_.error = static_cast<int32_t>(word);
            finish();
            return;
        case ReplyKind::DeviceWrite:
            if (index == 0) {
                fields_.error = static_cast<int32_t>(word);
            } else {
                fields_.value = word;
                finish();
            }
            return;
        case ReplyKind::CreateLink:
            if (index == 0) fields_.error = static_cast<int32_t>(word);
            if (index == 1) fields_.value = word;
            if (index == 2) fields_.abortPort = word;
            if (index == 3) {
                fields_.maxRecvSize = word;
                finish();
            }
            return;
        // Error, reason (kept in value), then the data length; the data follows as opaque and is
        // taken by Feed's Data step, not word by word.
        case ReplyKind::DeviceRead:
            if (index == 0) {
                fields_.error = static_cast<int32_t>(word);
            } else if (index == 1) {
                fields_.value = word;
            } else {
                fields_.dataLength = word;
                dataLeft_ = word;
                skipLeft_ = Padding(word);
                step_ = Step::Data;
                // Zero-length data has no padding, so the reply is complete at its length word.
                if (dataLeft_ == 0 && skipLeft_ == 0) finish();
            }
            return;
    }
}

// Our reply is Done only when complete_ is set and no partial word is left over; records not ours
// are counted in skipped_, and the parse returns to Xid for the next record.
void ReplyDecoder::EndOfRecord() {
    recordStart_ = true;
    if (ours_) {
        // A reply cut short (or with a partial word left over) cannot be trusted.
        state_ = complete_ && wordBytes_ == 0 ? State::Done : State::Malformed;
    } else {
        ++skipped_;
    }
    ours_ = false;
    step_ = Step::Xid;
    wordBytes_ = 0;
}

}  // namespace kelvor::visa::vxi11

/*
 * Emulates the device side of a USBTMC interface with USB488 for tests. Bulk-OUT bytes are parsed
 * into DEV_DEP_MSG_OUT data, which goes to the instrument once a message ends, or into a
 * REQUEST_DEV_DEP_MSG_IN that BulkIn later answers. BulkIn builds the DEV_DEP_MSG_IN reply lazily,
 * keeps it in inFifo_ and hands it out across reads. Control decodes each setup packet and sends
 * it through Answer to standard, class-interface or class-endpoint handlers; the abort and clear
 * handlers reset the same transfer state the bulk paths use. Halt flags stall the endpoints until
 * they are cleared, and protocol deviations are logged in protocolErrors rather than thrown.
 */
#include "usbtmc_function.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>

namespace fake_usb {

using namespace wire;

namespace {

// Reads a little-endian 32-bit value; the caller must supply four readable bytes, so {0x10, 0, 0,
// 0} gives 16.
uint32_t GetLe32(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// Builds a USB string descriptor: its length is 2 plus 2 per character, its type is 3, and each
// char is widened to a 16-bit unit with a zero high byte. For example, "AB" becomes {6, 3, 'A', 0,
// 'B', 0}.
std::vector<uint8_t> StringDescriptor(const std::string &text) {
    std::vector<uint8_t> d{static_cast<uint8_t>(2 + 2 * text.size()), 3};
    for (char c : text) PutLe16(d, static_cast<uint8_t>(c));  // ASCII texts: UTF-16LE
    return d;
}

}  // namespace

UsbtmcFunction::UsbtmcFunction(std::unique_ptr<sim::Instrument> instrument_, uint16_t vendorId,
                               uint16_t productId, std::string serial_,
                               const DeviceOptions &options_)
    : instrument(std::move(instrument_)), serial(std::move(serial_)), options(options_) {
    // An empty product string falls back to the instrument's model, which Answer then serves as
    // string 2.
    if (options.product.empty()) options.product = instrument->Model();
    uint8_t ifnum = options.interfaceNumber;
    // Device descriptor: USB 2.0, class at interface level, 64-byte control endpoint, strings
    // 1 (manufacturer), 2 (product) and 3 (serial), one configuration.
    deviceDescriptor = {18, 1, 0x00, 0x02, 0, 0, 0, 64};
    // idVendor and idProduct follow at descriptor offsets 8 to 11, in little-endian order.
    PutLe16(deviceDescriptor, vendorId);
    PutLe16(deviceDescriptor, productId);
    // These bytes are bcdDevice 1.00, then string indices 1, 2 and 3 (matching the string cases in
    // Answer), then one configuration.
    deviceDescriptor.insert(deviceDescriptor.end(), {0x00, 0x01, 1, 2, 3, 1});
    // Configuration 1: one interface FE/03/01 with bulk-OUT, bulk-IN and interrupt-IN.
    configDescriptor = {9, 2, 39, 0, 1, 1, 0, 0x80, 50};
    // The 39 in wTotalLength above is 9 + 9 + 3 × 7, the sum of the descriptors appended here.
    // Adding or removing an endpoint means changing both that total and bNumEndpoints, which is 3
    // here.
    configDescriptor.insert(configDescriptor.end(), {9, 4, ifnum, 0, 3, 0xFE, 0x03, 0x01, 0});
    // This is a bulk endpoint (attribute 2) with a wMaxPacketSize of 0x0200 (512), stored
    // little-endian.
    configDescriptor.insert(configDescriptor.end(), {7, 5, usbtmc::kBulkOut, 2, 0x00, 0x02, 0});
    configDescriptor.insert(configDescriptor.end(), {7, 5, usbtmc::kBulkIn, 2, 0x00, 0x02, 0});
    // This is an interrupt endpoint (attribute 3) with a 2-byte maximum packet, which fits the
    // two-byte notifications that READ_STATUS_BYTE queues, and a bInterval of 8.
    configDescriptor.insert(configDescriptor.end(), {7, 5, usbtmc::kInterruptIn, 3, 2, 0, 8});
}

// Once halted, the endpoint stalls every transfer without parsing it. Parse can also set haltOut
// partway through, which turns this transfer into a stall.
int UsbtmcFunction::BulkOut(const Bytes &data) {
    if (haltOut) return -EPIPE;
    Parse(data);
    // A header the device refuses is answered with a stall in place of its packet.
    return haltOut ? -EPIPE : 0;
}

// --- Bulk-OUT -------------------------------------------------------------------------------
void UsbtmcFunction::DeliverIfComplete() {
    // Without EOM, message_ keeps growing across successive DEV_DEP_MSG_OUT transfers. The
    // instrument sees, and `received` records, only whole messages.
    if (!outTransfer_.eom) return;
    instrument->Write(message_);
    received.push_back(message_);
    message_.clear();
}

// Walks one bulk-OUT transfer, which may hold headers followed by data, or only the continuation
// of an earlier header's data. Because outTransfer_ persists between calls, data split over
// several BulkOut calls resumes here. Example: a 20-byte transfer with a header of TransferSize 5
// uses 12 header bytes, 5 data bytes and 3 padding bytes, leaving pos at 20.
void UsbtmcFunction::Parse(const Bytes &data) {
    size_t pos = 0, n = data.size();
    while (pos < n) {
        if (outTransfer_.active) {
            uint32_t take =
                static_cast<uint32_t>(std::min<size_t>(outTransfer_.remaining, n - pos));
            std::string chunk(data.begin() + pos, data.begin() + pos + take);
            message_ += chunk;
            // messages.back() is the record pushed for this transfer's header.
            messages.back().data += chunk;
            outTransfer_.remaining -= take;
            outTransfer_.received += take;
            pos += take;
            if (outTransfer_.remaining == 0) {
                outTransfer_.active = false;
                DeliverIfComplete();
                // Skips only the alignment bytes present in this transfer.
                size_t skip = std::min<size_t>(outTransfer_.padding, n - pos);
                for (size_t i = 0; i < skip; ++i)
                    if (data[pos + i] != 0) {
                        // Alignment bytes carry no meaning; their value is not checked by
                        // devices, but a host that sends anything but zeros is worth knowing.
                        Error("non-zero alignment byte after DEV_DEP_MSG_OUT data");
                        // Reports a non-zero byte once per transfer, not once per byte.
                        break;
                    }
                pos += skip;
            }
            continue;
        }
        // Fewer than 12 remaining bytes cannot hold a header, so the endpoint halts.
        if (n - pos < 12) {
            Error(Format("bulk-OUT transfer with %d bytes where a 12-byte header belongs",
                         static_cast<int>(n - pos)));
            haltOut = true;
            return;
        }
        const uint8_t *h = data.data() + pos;
        uint8_t msgId = h[0], tag = h[1];
        // bTagInverse must be the one's complement of bTag, and bTag 0 is refused. For example,
        // tag 1 needs 0xFE.
        if (static_cast<uint8_t>(~tag) != h[2] || tag == 0) {
            Error(Format("bulk-OUT header with bTag %d and bTagInverse %d", tag, h[2]));
            haltOut = true;
            return;
        }
        if (h[3] != 0) Error("bulk-OUT header with a non-zero reserved byte 3");
        // Only a back-to-back repeat is flagged. lastOutTag_ is shared by both message kinds and
        // is also what INITIATE_ABORT_BULK_OUT reports on failure.
        if (tag == lastOutTag_) Error(Format("bulk-OUT header reuses the previous bTag %d", tag));
        lastOutTag_ = tag;
        // TransferSize sits at header bytes 4 to 7 and the attributes at byte 8.
        uint32_t size = GetLe32(h + 4);
        BulkOutMessage msg;
        msg.msgId = msgId;
        msg.bTag = tag;
        msg.transferSize = size;
        msg.attributes = h[8];
        if (msgId == usbtmc::kDevDepMsgOut) {
            if (size == 0) {
                Error("DEV_DEP_MSG_OUT with TransferSize 0");
                haltOut = true;
                return;
            }
            messages.push_back(msg);
            // Resetting the struct clears the received count and padding left over from the
            // previous message.
            outTransfer_ = OutTransfer{};
            outTransfer_.active = true;
            outTransfer_.bTag = tag;
            outTransfer_.remaining = size;
            outTransfer_.eom = (h[8] & 1) != 0;
            // Pads the data to a multiple of 4: a size of 5 needs 3 bytes, while a size of 8 needs
            // 0.
            outTransfer_.padding = (4 - size % 4) % 4;
            pos += 12;
            continue;
        }
        if (msgId == usbtmc::kRequestDevDepMsgIn) {
            // Byte 9 holds the TermChar, and attribute bit 1 enables it.
            msg.termChar = h[9];
            pos += 12;
            if (size == 0) {
                Error("REQUEST_DEV_DEP_MSG_IN with TransferSize 0");
                haltOut = true;
                return;
            }
            bool useTerm = (h[8] & 2) != 0;
            if (useTerm && !options.termCharSupported) {
                Error("REQUEST_DEV_DEP_MSG_IN with TermCharEnabled to a device without one");
                haltOut = true;
                return;
            }
            messages.push_back(msg);
            // A newer request replaces an unanswered one and discards an unread reply only through
            // later BuildReply; both cases are logged, not stalled.
            if (request_)
                Error(Format("REQUEST_DEV_DEP_MSG_IN bTag %d while bTag %d is unanswered", tag,
                             request_->bTag));
            if (!inFifo_.empty())
                Error(
                    Format("REQUEST_DEV_DEP_MSG_IN bTag %d while %d bytes of the previous "
                           "DEV_DEP_MSG_IN are unread",
                           tag, static_cast<int>(inFifo_.size())));
            // `at` timestamps the request so that replyDelay can hold the answer back.
            request_ = Request{tag, size, useTerm, h[9], Clock::now()};
            // lastInTag_ is the tag INITIATE_ABORT_BULK_IN compares against.
            lastInTag_ = tag;
            if (n - pos > 0)
                Error("bytes after a REQUEST_DEV_DEP_MSG_IN header in the same transfer");
            // Anything after the request header in this transfer is ignored.
            return;
        }
        Error(Format("bulk-OUT header with MsgID %d, which the device does not support", msgId));
        haltOut = true;
        return;
    }
}

// --- Bulk-IN --------------------------------------------------------------------------------
bool UsbtmcFunction::ReplyReady(Clock::time_point now) const {
    // A reply goes out only when a request is pending, the device is not silenced, the instrument
    // has its answer ready, and replyDelay has elapsed since the request.
    return request_ && !silent && instrument->ReplyReady(now) && now >= request_->at + replyDelay;
}

// Asks the instrument for up to maxSize bytes and wraps them in a 12-byte DEV_DEP_MSG_IN header,
// padded to 4. For example, 5 data bytes become a 20-byte transfer. Resetting request_ means each
// reply needs a new request.
void UsbtmcFunction::BuildReply() {
    bool end = false, hitTerm = false;
    bool useTerm = request_->useTerm && options.termCharSupported;
    std::string data = instrument->TakeReplyBytes(request_->maxSize, end, useTerm,
                                                  static_cast<char>(request_->term), hitTerm);
    Bytes msg{usbtmc::kDevDepMsgIn, request_->bTag, static_cast<uint8_t>(~request_->bTag), 0};
    PutLe32(msg, static_cast<uint32_t>(data.size()));
    // Bit 0 marks EOM; bit 1 is set only if the TermChar was both enabled and reached.
    msg.push_back(static_cast<uint8_t>((end ? 1 : 0) | (useTerm && hitTerm ? 2 : 0)));
    msg.insert(msg.end(), {0, 0, 0});
    msg.insert(msg.end(), data.begin(), data.end());
    PadTo4(msg);
    inFifo_.assign(msg.begin(), msg.end());
    // Keeps the data count, not the padded size, for CHECK_ABORT_BULK_IN_STATUS.
    inTransferDataBytes_ = static_cast<uint32_t>(data.size());
    inTransferStarted_ = false;
    request_.reset();
}

// The order matters: a halt stalls first, then a pending short packet ends an aborted transfer
// with zero bytes, then a silent device leaves the read pending. Only after that is a reply built
// and handed out.
bool UsbtmcFunction::BulkIn(int bufferLength, Clock::time_point now, Bytes &in, int &status) {
    in.clear();
    status = 0;
    if (haltIn) {
        status = -EPIPE;
        return true;
    }
    if (inFifo_.empty() && shortPacketPending_) {
        // The end of a transfer cut short by INITIATE_ABORT_BULK_IN.
        shortPacketPending_ = false;
        return true;
    }
    if (silent) return false;
    if (inFifo_.empty()) {
        if (!ReplyReady(now)) return false;
        BuildReply();
    }
    // A negative buffer length counts as 0.
    size_t want = static_cast<size_t>(std::max(0, bufferLength));
    size_t take = std::min(want, inFifo_.size());
    // A read that cannot take the rest is an error only if the buffer is not a whole number of
    // packets. A buffer of whole packets receives the first part, and the rest waits in inFifo_
    // for the next read.
    if (inFifo_.size() > want && want % usbtmc::kBulkMaxPacket != 0) {
        // The device's packets do not fit the host's buffer: babble, the rest is lost.
        status = -EOVERFLOW;
        Error(Format("bulk-IN buffer of %d bytes for a %d-byte DEV_DEP_MSG_IN transfer",
                     bufferLength, static_cast<int>(inFifo_.size())));
    }
    in.assign(inFifo_.begin(), inFifo_.begin() + static_cast<std::ptrdiff_t>(take));
    inFifo_.erase(inFifo_.begin(), inFifo_.begin() + static_cast<std::ptrdiff_t>(take));
    // After an overflow, the bytes that did not fit are dropped.
    if (status == -EOVERFLOW) inFifo_.clear();
    // Marks that the host has begun reading, which decides whether an abort needs a short packet.
    inTransferStarted_ = true;
    return true;
}

// Hands out each queued notification once, in order, truncated to the buffer.
bool UsbtmcFunction::InterruptIn(int bufferLength, Bytes &in, int &status) {
    in.clear();
    status = 0;
    if (haltInterrupt) {
        status = -EPIPE;
        return true;
    }
    if (interruptQueue_.empty()) return false;
    in = interruptQueue_.front();
    interruptQueue_.pop_front();
    in.resize(std::min<size_t>(in.size(), static_cast<size_t>(std::max(0, bufferLength))));
    return true;
}

// --- Control --------------------------------------------------------------------------------
void UsbtmcFunction::ClearDeviceState() {
    // Drops partial OUT data, the pending request, the unsent reply and the instrument's queued
    // replies. Halt flags, tags, the interrupt queue and the records all survive.
    message_.clear();
    outTransfer_ = OutTransfer{};
    request_.reset();
    inFifo_.clear();
    shortPacketPending_ = false;
    instrument->ClearReplies();
}

// Parses the setup packet's little-endian wValue, wIndex and wLength. A packet shorter than 8
// bytes, or a request Answer does not know, stalls.
int UsbtmcFunction::Control(const Bytes &setupAndData, size_t room, Bytes &in) {
    in.clear();
    if (setupAndData.size() < 8) return -EPIPE;
    const uint8_t *s = setupAndData.data();
    uint8_t type = s[0], req = s[1];
    uint16_t value = static_cast<uint16_t>(s[2] | s[3] << 8);
    uint16_t index = static_cast<uint16_t>(s[4] | s[5] << 8);
    uint16_t length = static_cast<uint16_t>(s[6] | s[7] << 8);
    std::optional<Bytes> reply = Answer(type, req, value, index, length);
    if (!reply) return -EPIPE;
    // Only IN requests (direction bit 0x80) return data, trimmed to the smaller of wLength and the
    // host's room. Data-stage bytes of OUT requests are not read.
    if (type & 0x80) {
        if (reply->size() > std::min<size_t>(length, room))
            reply->resize(std::min<size_t>(length, room));
        in = *reply;
    }
    return 0;
}

bool UsbtmcFunction::ClearHalt(uint8_t endpoint) {
    // Finds the endpoint by the same lookup CLEAR_FEATURE uses in Answer.
    bool *halt = HaltFlag(endpoint);
    if (!halt) return false;
    *halt = false;
    return true;
}

void UsbtmcFunction::Reset() {
    haltOut = haltIn = haltInterrupt = false;
    ClearDeviceState();
    // A port reset also drops status-byte notifications not yet read, which ClearDeviceState
    // keeps.
    interruptQueue_.clear();
}

std::optional<UsbtmcFunction::Clock::time_point> UsbtmcFunction::ReplyDueAt() const {
    // Returns nothing when there is nothing time-based to wait for.
    if (silent || !request_ || !inFifo_.empty() || !instrument->HasReply()) return std::nullopt;
    // Returns the later of the instrument's next reply time and the request time plus replyDelay.
    // Example: a request at T with a 50 ms delay and an instrument reply at T+20 ms gives T+50 ms.
    return std::max(instrument->NextReplyTime(), request_->at + replyDelay);
}

uint8_t UsbtmcFunction::StatusByte() const {
    // Sets only the MAV bit (0x10), and only when the instrument holds a reply.
    return instrument->HasReply() ? 0x10 : 0x00;  // MAV
}

bool *UsbtmcFunction::HaltFlag(uint16_t endpoint) {
    // Only the low byte of wIndex selects the endpoint, so any high byte is ignored.
    switch (endpoint & 0xFF) {
        case usbtmc::kBulkOut:
            return &haltOut;
        case usbtmc::kBulkIn:
            return &haltIn;
        case usbtmc::kInterruptIn:
            return &haltInterrupt;
        default:
            return nullptr;
    }
}

// Dispatches on bmRequestType. Every combination not listed returns nullopt, which Control turns
// into a stall.
std::optional<UsbtmcFunction::Bytes> UsbtmcFunction::Answer(uint8_t type, uint8_t req,
                                                            uint16_t value, uint16_t index,
                                                            uint16_t length) {
    uint8_t ifnum = options.interfaceNumber;
    switch (type) {
        case 0x80:           // standard, device, IN
            if (req == 6) {  // GET_DESCRIPTOR
                uint8_t kind = value >> 8, idx = value & 0xFF;
                if (kind == 1) return deviceDescriptor;
                if (kind == 2 && idx == 0) return configDescriptor;
                if (kind == 3) {
                    // String 0 lists a single language ID, 0x0409 (US English).
                    if (idx == 0) return Bytes{4, 3, 0x09, 0x04};
                    if (idx == 1) return StringDescriptor(options.manufacturer);
                    if (idx == 2) return StringDescriptor(options.product);
                    if (idx == 3) return StringDescriptor(serial);
                }
                return std::nullopt;
            }
            if (req == 0) return Bytes{0, 0};  // GET_STATUS: bus powered, no remote wake-up
            if (req == 8) return Bytes{1};     // GET_CONFIGURATION
            return std::nullopt;
        case 0x81:  // standard, interface, IN
            if ((index & 0xFF) != ifnum) return std::nullopt;
            if (req == 0) return Bytes{0, 0};
            if (req == 10) return Bytes{0};  // GET_INTERFACE
            return std::nullopt;
        case 0x82:  // standard, endpoint, IN
            if (req == 0) {
                bool *halt = HaltFlag(index);
                if (!halt) return std::nullopt;
                return Bytes{static_cast<uint8_t>(*halt ? 1 : 0), 0};
            }
            return std::nullopt;
        case 0x00:  // standard, device, OUT
            if (req == 9)
                return value == 1 || value == 0 ? std::optional<Bytes>(Bytes{}) : std::nullopt;
            return std::nullopt;
        case 0x01:  // standard, interface, OUT
            // Only alternate setting 0 of this interface exists.
            if (req == 11 && (index & 0xFF) == ifnum && value == 0)
                return Bytes{};  // SET_INTERFACE
            return std::nullopt;
        case 0x02:                         // standard, endpoint, OUT
            if (req == 1 && value == 0) {  // CLEAR_FEATURE(ENDPOINT_HALT)
                bool *halt = HaltFlag(index);
                if (!halt) return std::nullopt;
                *halt = false;
                return Bytes{};
            }
            return std::nullopt;
        case 0xA1:  // class, interface, IN
            if ((index & 0xFF) != ifnum) return std::nullopt;
            return InterfaceRequest(req, value, length);
        case 0xA2:  // class, endpoint, IN
            return EndpointRequest(req, value, index);
        default:
            return std::nullopt;
    }
}

// GET_CAPABILITIES returns a 24-byte block whose unset bytes stay zero.
std::optional<UsbtmcFunction::Bytes> UsbtmcFunction::InterfaceRequest(uint8_t req, uint16_t value,
                                                                      uint16_t length) {
    switch (req) {
        case usbtmc::kGetCapabilities: {
            Bytes b(24, 0);
            b[0] = usbtmc::kStatusSuccess;
            b[2] = 0x00, b[3] = 0x01;                        // bcdUSBTMC 1.00
            b[4] = 0x00;                                     // no pulse, talks and listens
            b[5] = options.termCharSupported ? 0x01 : 0x00;  // TermChar
            b[12] = 0x00, b[13] = 0x01;                      // bcdUSB488 1.00
            b[14] = 0x04;                                    // a 488.2 interface
            b[15] = 0x00;                                    // no SCPI claim, no SR1/RL1/DT1
            return b;
        }
        case usbtmc::kInitiateClear:
            ClearDeviceState();
            return Bytes{usbtmc::kStatusSuccess};
        case usbtmc::kCheckClearStatus:
            // The clear completes at once: nothing remains for the host to read.
            return Bytes{usbtmc::kStatusSuccess, 0};
        case usbtmc::kReadStatusByte: {
            uint8_t tag = value & 0xFF;
            // bTag must be in the range 2 to 127, and the reply must be exactly 3 bytes.
            if (tag < 2 || tag > 127 || length != 3) {
                Error(Format("READ_STATUS_BYTE with bTag %d and wLength %d", tag, length));
                return std::nullopt;
            }
            // With an interrupt-IN endpoint the status byte travels there; the control reply
            // carries 0 in its place.
            interruptQueue_.push_back(Bytes{static_cast<uint8_t>(0x80 | tag), StatusByte()});
            return Bytes{usbtmc::kStatusSuccess, tag, 0};
        }
        default:
            return std::nullopt;  // INDICATOR_PULSE and REN requests: not advertised, stall
    }
}

std::optional<UsbtmcFunction::Bytes> UsbtmcFunction::EndpointRequest(uint8_t req, uint16_t value,
                                                                     uint16_t index) {
    // The bTag travels in the low byte of wValue.
    uint8_t tag = value & 0xFF;
    switch (req) {
        case usbtmc::kInitiateAbortBulkOut: {
            if (index != usbtmc::kBulkOut) return std::nullopt;
            // A transfer is in progress while a DEV_DEP_MSG_OUT still waits for data.
            if (!outTransfer_.active) return Bytes{usbtmc::kStatusFailed, lastOutTag_};
            if (tag != outTransfer_.bTag)
                return Bytes{usbtmc::kStatusTransferNotInProgress, outTransfer_.bTag};
            // Keeps the count of data bytes already accepted for CHECK_ABORT_BULK_OUT_STATUS.
            // Messages already delivered stay delivered.
            abortOutBytes_ = outTransfer_.received;
            message_.clear();
            outTransfer_ = OutTransfer{};
            return Bytes{usbtmc::kStatusSuccess, tag};
        }
        case usbtmc::kCheckAbortBulkOutStatus: {
            if (index != usbtmc::kBulkOut) return std::nullopt;
            // The result is 4 bytes followed by the count in little-endian order, 8 bytes in all.
            Bytes b{usbtmc::kStatusSuccess, 0, 0, 0};
            PutLe32(b, abortOutBytes_);
            return b;
        }
        case usbtmc::kInitiateAbortBulkIn: {
            if (index != usbtmc::kBulkIn) return std::nullopt;
            // A transfer is in progress from REQUEST_DEV_DEP_MSG_IN until the host has read the
            // whole DEV_DEP_MSG_IN; its bTag is the request's.
            if (!request_ && inFifo_.empty()) return Bytes{usbtmc::kStatusFailed, lastInTag_};
            if (tag != lastInTag_) return Bytes{usbtmc::kStatusTransferNotInProgress, lastInTag_};
            // A reply counts as cut only if the host has read part of it. For example, aborting
            // after 512 of 1024 bytes reports inTransferDataBytes_ and sets a short packet
            // pending.
            bool cut = !inFifo_.empty() && inTransferStarted_;
            abortInBytes_ = cut ? inTransferDataBytes_ : 0;
            request_.reset();
            inFifo_.clear();
            // A transfer cut after its first packet is ended with a short packet the host
            // reads; one that never started needs none.
            shortPacketPending_ = cut;
            return Bytes{usbtmc::kStatusSuccess, tag};
        }
        case usbtmc::kCheckAbortBulkInStatus: {
            if (index != usbtmc::kBulkIn) return std::nullopt;
            // The status stays PENDING until BulkIn delivers the short packet and clears
            // shortPacketPending_.
            Bytes b{shortPacketPending_ ? usbtmc::kStatusPending : usbtmc::kStatusSuccess,
                    static_cast<uint8_t>(shortPacketPending_ ? 1 : 0), 0, 0};
            PutLe32(b, abortInBytes_);
            return b;
        }
        default:
            return std::nullopt;
    }
}

}  // namespace fake_usb

#include "session/transport.h"

#include <chrono>
#include <climits>
#include <cstring>
#include <optional>
#include <string_view>

#include "base/bounded.h"
#include "base/number_fields.h"
#include "kelvor.h"
#include "session/exchange_lock.h"
#include "session/instrument_hold.h"
#include "session/instrument_table.h"
#include "visa/visa_binding.h"

namespace kelvor {
namespace {

using Clock = std::chrono::steady_clock;

constexpr char kOpcQuery[] = "*OPC?\n";
constexpr char kErrorCountQuery[] = ":SYSTem:ERRor:COUNt?\n";
constexpr char kErrorNextQuery[] = ":SYSTem:ERRor:Next?\n";

// Sessions whose last exchange may have left input behind: a read that failed or timed out (the
// reply may still come), a reply cut short, a write that failed half-way. One entry per exchange
// lock, used under it.
struct StaleInput {
    uint32_t session;
    bool stale;
};
StaleInput gStale[kMaxInstruments + 1];

StaleInput &StaleEntry(const ExchangeGuard &guard) { return gStale[guard.Index()]; }

void MarkStale(const ExchangeGuard &guard, uint32_t session) {
    StaleEntry(guard) = {session, true};
}

// Before an exchange: input an earlier exchange left behind is dropped, so that it is never
// taken as this exchange's answer.
void DropStaleInput(const ExchangeGuard &guard, uint32_t session) {
    StaleInput &entry = StaleEntry(guard);
    if (!entry.stale || entry.session != session) return;
    entry.stale = false;
    visa::Flush(session, visa::kReadBufferDiscard);
}

ViStatus ReadInto(uint32_t session, char *buffer, uint32_t size) {
    ViUInt32 got = 0;
    return visa::Read(session, reinterpret_cast<unsigned char *>(buffer), size, &got);
}

// A reply read in several pieces may not take longer than one time-out from its first read:
// after that the read under way is its last.
class ReplyDeadline {
public:
    ReplyDeadline() : end_(Clock::now() + std::chrono::milliseconds(kReplyTimeoutMs)) {}
    bool Passed() const { return Clock::now() >= end_; }

private:
    Clock::time_point end_;
};

}  // namespace

int32_t WriteText(uint32_t session, const char *text) {
    ViUInt32 written = 0;
    size_t length = std::strlen(text);
    NoteOperationWrite(text, length);
    return visa::Write(session, reinterpret_cast<const unsigned char *>(text),
                       static_cast<ViUInt32>(length), &written);
}

bool IsSocketResource(const char *name) {
    if (name == nullptr) return false;
    std::string_view text(name, BoundedLength(name, kResourceNameSize));
    constexpr std::string_view kSuffix = "::SOCKET";
    if (text.size() < kSuffix.size()) return false;
    std::string_view tail = text.substr(text.size() - kSuffix.size());
    for (size_t i = 0; i < kSuffix.size(); ++i) {
        char c = tail[i];
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        if (c != kSuffix[i]) return false;
    }
    return true;
}

int32_t ExchangeFrame(uint32_t session, const uint8_t *frame, int32_t length, uint8_t *response) {
    if (response != nullptr) std::memset(response, 0, kResponseFrameSize);
    if (session == 0 || frame == nullptr || length <= 0 || response == nullptr)
        return KELVOR_E_SEND_FAIL;

    ViUInt32 read = 0;
    ViStatus readStatus;
    {
        ExchangeGuard guard(session);
        DropStaleInput(guard, session);
        ViUInt32 written = 0;
        NoteOperationWrite(frame, static_cast<size_t>(length));
        if (visa::Write(session, frame, static_cast<ViUInt32>(length), &written) < 0) {
            MarkStale(guard, session);
            return KELVOR_E_SEND_FAIL;
        }
        const bool wholeBlock = guard.Index() < kMaxInstruments &&
                                IsSocketResource(InstrumentTable[guard.Index()].resourceName);
        constexpr ViUInt32 kBlock = kResponseFrameSize;
        ReplyDeadline deadline;
        // Every successful read but the last brings at least one byte, so the block takes at
        // most one read per byte.
        for (uint32_t reads = 1;; ++reads) {
            ViUInt32 got = 0;
            readStatus = visa::Read(session, response + read, kBlock - read, &got);
            if (got > kBlock - read) got = kBlock - read;
            read += got;
            if (readStatus < 0 || !wholeBlock || read == kBlock) break;
            if (deadline.Passed() || reads > kBlock) {
                readStatus = visa::kErrorTimeout;  // the rest of the block never came
                break;
            }
        }
        if (readStatus < 0) MarkStale(guard, session);
    }
    if (readStatus < 0) return KELVOR_E_RECEIVE_FAIL;
    if (response[0] == 0xFF && response[1] == 0xFF && response[2] == 0xFF && response[3] == 0xFF)
        return KELVOR_E_ADAPTER;
    return static_cast<int32_t>(read);
}

int32_t SendCommand(uint32_t session, const char *text, uint32_t confirm) {
    ExchangeGuard guard(session);
    const bool confirmed = (confirm & 0xFFFF) != 0;
    // A command and its "*OPC?" belong together: no other program's query comes between.
    std::optional<InstrumentHold> hold;
    if (confirmed && hold.emplace(session).Status() != 0) return hold->Status();
    DropStaleInput(guard, session);
    if (WriteText(session, text) < 0) {
        MarkStale(guard, session);
        return KELVOR_E_SEND_FAIL;
    }
    if (confirmed) {
        if (WriteText(session, kOpcQuery) < 0) {
            MarkStale(guard, session);
            return KELVOR_E_SEND_FAIL;
        }
        ReplyText scratch{};
        if (ReadInto(session, scratch, kMaxReadSize) < 0) {
            MarkStale(guard, session);
            return KELVOR_E_RECEIVE_FAIL;
        }
    }
    return 0;
}

int32_t DrainErrorQueue(uint32_t session, int32_t count, int maxQueries, char *errorText,
                        size_t errorTextSize) {
    ExchangeGuard guard(session);  // re-entrant: callers already hold it
    int queries = count < maxQueries ? count : maxQueries;
    char request[kReplyTextSize];
    TextBuilder text(request);
    for (int i = 0; i < queries; ++i) text.Append(kErrorNextQuery);
    if (WriteText(session, text.c_str()) < 0) {
        MarkStale(guard, session);
        return KELVOR_E_SEND_FAIL;
    }
    // One read takes every answer when the instrument sends them as one message. Where reads
    // end at each line end (a serial line), or the answers fill more than one read, the rest
    // is read too, so that no answer is left behind to be taken for the next query's.
    ReplyText reply{};
    size_t used = 0;
    int answers = 0;
    ReplyDeadline deadline;
    for (int reads = 0;; ++reads) {
        if (reads == kMaxReplyReads || (reads > 0 && deadline.Passed())) {
            MarkStale(guard, session);  // answers still to come are dropped before the next query
            break;
        }
        char piece[kMaxReadSize];
        ViUInt32 got = 0;
        ViStatus status =
            visa::Read(session, reinterpret_cast<unsigned char *>(piece), sizeof piece, &got);
        if (got > sizeof piece) got = sizeof piece;
        if (status < 0) MarkStale(guard, session);
        if (status < 0 && reads == 0) return KELVOR_E_RECEIVE_FAIL;
        // Padding after an answer (zero bytes) is not part of the text.
        const void *nul = std::memchr(piece, '\0', got);
        size_t keep = nul ? static_cast<size_t>(static_cast<const char *>(nul) - piece) : got;
        if (keep > sizeof reply - 1 - used) keep = sizeof reply - 1 - used;
        if (keep > 0) std::memcpy(reply + used, piece, keep);
        used += keep;
        for (ViUInt32 i = 0; i < got; ++i) answers += piece[i] == '\n';
        if (answers >= queries) break;
        if (status != visa::kSuccessTermChar && status != visa::kSuccessMaxCount) break;
    }
    ExtractErrorText(reply, errorText, errorTextSize);
    return KELVOR_E_INSTRUMENT_ERROR;
}

int32_t SendCommandChecked(uint32_t session, const char *text, char *errorText,
                           size_t errorTextSize, uint32_t confirm) {
    ExchangeGuard guard(session);
    InstrumentHold hold(session);  // the command, its error count and the drain belong together
    if (hold.Status() != 0) return hold.Status();
    DropStaleInput(guard, session);
    ReplyText reply{};
    auto failed = [&](int32_t status) {
        MarkStale(guard, session);
        return status;
    };
    if (WriteText(session, text) < 0) return failed(KELVOR_E_SEND_FAIL);
    if ((confirm & 0xFFFF) != 0) {
        if (WriteText(session, kOpcQuery) < 0) return failed(KELVOR_E_SEND_FAIL);
        if (ReadInto(session, reply, kMaxReadSize) < 0) return failed(KELVOR_E_RECEIVE_FAIL);
    }
    if (WriteText(session, kErrorCountQuery) < 0) return failed(KELVOR_E_SEND_FAIL);
    std::memset(reply, 0, sizeof reply);
    if (ReadInto(session, reply, kMaxReadSize) < 0) return failed(KELVOR_E_RECEIVE_FAIL);
    int32_t count = LeadingInteger(reply);
    if (count <= 0) return 0;
    return DrainErrorQueue(session, count, kMaxErrorQueries, errorText, errorTextSize);
}

int32_t QueryReply(uint32_t session, const char *text, ReplyConsumer &consumer) {
    ExchangeGuard guard(session);
    DropStaleInput(guard, session);
    if (WriteText(session, text) < 0) {
        MarkStale(guard, session);
        return KELVOR_E_SEND_FAIL;
    }
    char piece[kMaxReadSize];
    bool textEnded = false;
    ReplyDeadline deadline;
    for (int reads = 0;; ++reads) {
        // A reply that has not ended within the read limit or the time-out is not this
        // query's whole answer; its tail is dropped before the next exchange.
        if (reads == kMaxReplyReads || (reads > 0 && deadline.Passed())) {
            MarkStale(guard, session);
            return KELVOR_E_RECEIVE_FAIL;
        }
        ViUInt32 got = 0;
        ViStatus status =
            visa::Read(session, reinterpret_cast<unsigned char *>(piece), sizeof piece, &got);
        if (got > sizeof piece) got = sizeof piece;
        if (status < 0) MarkStale(guard, session);
        // After the first read, a time-out means the instrument had no more to send.
        if (status < 0 && (reads == 0 || status != visa::kErrorTimeout)) return KELVOR_E_RECEIVE_FAIL;
        const void *nul = std::memchr(piece, '\0', got);
        size_t length = nul ? static_cast<size_t>(static_cast<const char *>(nul) - piece) : got;
        if (!textEnded && length > 0) consumer.Take(piece, length);
        textEnded = textEnded || nul != nullptr;
        if (status != visa::kSuccessMaxCount || std::memchr(piece, '\n', got) != nullptr) break;
    }
    return 0;
}

int32_t QueryText(uint32_t session, const char *text, ReplyText &reply) {
    class IntoBuffer final : public ReplyConsumer {
    public:
        explicit IntoBuffer(ReplyText &buffer) : buffer_(buffer) {}
        void Take(const char *bytes, size_t size) override {
            size_t room = sizeof buffer_ - 1 - used_;
            if (size > room) size = room;
            if (size > 0) std::memcpy(buffer_ + used_, bytes, size);
            used_ += size;
        }

    private:
        ReplyText &buffer_;
        size_t used_ = 0;
    } into(reply);
    return QueryReply(session, text, into);
}

void ExtractErrorText(const char *replyText, char *errorText, size_t errorTextSize) {
    char work[kReplyTextSize];
    size_t length = BoundedLength(replyText, sizeof work - 1);
    if (length > 0) std::memcpy(work, replyText, length);
    work[length] = '\0';

    CopyText(errorText, errorTextSize, "");
    size_t start = 0;
    while (start < length) {
        const char *lineStart = work + start;
        const void *newline = std::memchr(lineStart, '\n', length - start);
        size_t lineLength = newline ? static_cast<size_t>(static_cast<const char *>(newline) -
                                                          lineStart)
                                    : length - start;
        start += lineLength + 1;
        if (lineLength == 0) continue;
        if (lineLength > 511) lineLength = 511;

        std::string_view line(lineStart, lineLength);
        while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
        while (line.size() > 1 && (line.back() == ' ' || line.back() == '\r'))
            line.remove_suffix(1);
        size_t comma = line.find(',');
        if (comma != std::string_view::npos) {
            line.remove_prefix(comma + 1);
            while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
        }
        CopyText(errorText, errorTextSize, line);
    }
}

}  // namespace kelvor

// Relay life counters of the SCPI instruments: read them all, reset them all or one.
#include <cstring>
#include <string_view>

#include "kelvor.h"
#include "session/bounded.h"
#include "session/instrument_table.h"
#include "session/transport.h"

namespace kelvor {
namespace {

// The QL711 spells the last keyword "All", the QL713B and QL713H "ALL".
constexpr char kCountQueryQl711[] = ":ROUTe:LIFEtime:Relay:All?\n";
constexpr char kCountQueryQl713[] = ":ROUTe:LIFEtime:Relay:ALL?\n";
constexpr char kResetAll[] = ":ROUTe:LIFEtime:RESEt:All\n";

bool HasRelayCounters(uint16_t modelCode) { return IsScpiModel(modelCode); }

// Walks the comma-separated tokens of a reply; runs of commas are one separator.
class Tokens {
public:
    explicit Tokens(std::string_view text) : text_(text) {}
    bool Next(std::string_view &token) {
        while (position_ < text_.size() && text_[position_] == ',') ++position_;
        if (position_ >= text_.size()) return false;
        size_t end = text_.find(',', position_);
        if (end == std::string_view::npos) end = text_.size();
        token = text_.substr(position_, end - position_);
        position_ = end;
        return true;
    }

private:
    std::string_view text_;
    size_t position_ = 0;
};

// The decimal value at the start of a token (white space and a sign allowed), 0 when none.
int32_t TokenValue(std::string_view token) {
    char digits[32];
    TextBuilder(digits).Append(token.substr(0, sizeof digits - 1));
    return LeadingInteger(digits);
}

int32_t QueryCounters(uint32_t session, const char *command, ReplyText &reply) {
    std::memset(reply, 0, sizeof reply);
    return QueryText(session, command, reply);
}

std::string_view ReplyView(const ReplyText &reply) {
    return {reply, BoundedLength(reply, sizeof reply - 1)};
}

// QL711: relaysPerSlot counters per slot position; those of the present slots are packed into
// `values`, never more than the card's relayCount of them.
int32_t Ql711Counters(const InstrumentRecord &record, int32_t *count, int32_t *values) {
    static_assert(kReplyTextSize >= kMaxReadSize + 1);
    ReplyText reply;
    int32_t status = QueryCounters(record.session, kCountQueryQl711, reply);
    if (status < 0) return status;

    const CardState &card = record.cards[0];
    const uint32_t relaysPerSlot =
        card.segmentsPerRow == 0 ? 0 : card.relayCount / card.segmentsPerRow;
    const int slots = record.slotCount < kMaxSlots ? record.slotCount : kMaxSlots;
    Tokens tokens(ReplyView(reply));
    std::string_view token;
    int32_t stored = 0;
    bool more = true;
    for (int slot = 0; slot < slots && more; ++slot) {
        const bool present = card.slotPresent[slot] == 1;
        for (uint32_t k = 0; k < relaysPerSlot; ++k) {
            if (!(more = tokens.Next(token))) break;
            if (present && static_cast<uint32_t>(stored) < card.relayCount &&
                stored < KELVOR_MAX_RELAY_COUNTERS)
                values[stored++] = TokenValue(token);
        }
    }
    if (count != nullptr) *count = stored;
    return 0;
}

// QL713B / QL713H: every token is stored; the count is one less than the tokens.
int32_t Ql713Counters(const InstrumentRecord &record, int32_t *count, int32_t *values) {
    ReplyText reply;
    int32_t status = QueryCounters(record.session, kCountQueryQl713, reply);
    if (status < 0) return status;
    Tokens tokens(ReplyView(reply));
    std::string_view token;
    int32_t stored = 0;
    while (stored < KELVOR_MAX_RELAY_COUNTERS && tokens.Next(token))
        values[stored++] = TokenValue(token);
    if (count != nullptr) *count = stored - 1;
    return 0;
}

int32_t SendReset(InstrumentRecord &record, const char *command) {
    int32_t status = SendCommandChecked(record.session, command, record.lastErrorText,
                                        sizeof record.lastErrorText, 1);
    return status < 0 ? status : 0;
}

}  // namespace
}  // namespace kelvor

using namespace kelvor;

extern "C" KELVOR_API int32_t KELVOR_GetRelayCount(uint32_t session, int32_t reserved,
                                                   int32_t *count, int32_t *values) {
    (void)reserved;
    FoundInstrument found = FindInstrument(session);
    if (!found) return KELVOR_E_HANDLE;
    const InstrumentRecord &record = *found.record;
    if (!HasRelayCounters(record.modelCode)) return KELVOR_E_NOT_SUPPORTED;
    if (values == nullptr) return KELVOR_E_PARAMETER;
    if (record.modelCode == KELVOR_MODEL_QL711) return Ql711Counters(record, count, values);
    return Ql713Counters(record, count, values);
}

extern "C" KELVOR_API int32_t KELVOR_ResetAllRelayCount(uint32_t session) {
    FoundInstrument found = FindInstrument(session);
    if (!found) return KELVOR_E_HANDLE;
    if (!HasRelayCounters(found.record->modelCode)) return KELVOR_E_NOT_SUPPORTED;
    return SendReset(*found.record, kResetAll);
}

extern "C" KELVOR_API int32_t KELVOR_ResetSpecifeidRelayCount(uint32_t session, int32_t slot,
                                                              int32_t relay) {
    FoundInstrument found = FindInstrument(session);
    if (!found) return KELVOR_E_HANDLE;
    InstrumentRecord &record = *found.record;
    if (!HasRelayCounters(record.modelCode)) return KELVOR_E_NOT_SUPPORTED;
    char command[64];
    TextBuilder text(command);
    if (record.modelCode == KELVOR_MODEL_QL711)
        text.Format(":ROUTe:LIFEtime:SLOT%d:RESEt %d\n", slot, relay);
    else
        text.Format(":ROUTe:LIFEtime:RESEt %d\n", relay);
    return SendReset(record, command);
}

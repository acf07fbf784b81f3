// Relay-state queries of the text models: crosspoint state words and per-relay positions.
#include <cstdint>
#include <string_view>

#include "kelvor.h"
#include "session/bounded.h"
#include "session/instrument_table.h"
#include "session/reply_fields.h"
#include "session/transport.h"

namespace kelvor {
namespace {

constexpr char kPointStateQuery[] = ":ROUTe:CLOSe:STATe:POINt:BIT?\n";
constexpr char kSlotRelayQuery[] = ":ROUTe:CLOSe:Relay?\n";

bool IsSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

void SkipSpace(std::string_view &field) {
    while (!field.empty() && IsSpace(field.front())) field.remove_prefix(1);
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// An unsigned hexadecimal field, "0x" or "0X" allowed in front; stops at the first character
// that is not a hex digit (so a line end is ignored); saturates at 0xFFFFFFFF.
uint32_t HexField(std::string_view field) {
    if (field.size() >= 2 && field[0] == '0' && (field[1] == 'x' || field[1] == 'X'))
        field.remove_prefix(2);
    SkipSpace(field);
    if (field.size() >= 3 && field[0] == '0' && (field[1] == 'x' || field[1] == 'X') &&
        HexDigit(field[2]) >= 0)
        field.remove_prefix(2);
    uint64_t value = 0;
    for (char c : field) {
        int digit = HexDigit(c);
        if (digit < 0) break;
        value = value * 16 + static_cast<uint64_t>(digit);
        if (value > UINT32_MAX) return UINT32_MAX;
    }
    return static_cast<uint32_t>(value);
}

// The low byte of a signed decimal field (white space and a sign allowed in front; stops at the
// first non-digit; saturates at the 32-bit range).
uint8_t DecimalFieldByte(std::string_view field) {
    SkipSpace(field);
    bool negative = false;
    if (!field.empty() && (field.front() == '+' || field.front() == '-')) {
        negative = field.front() == '-';
        field.remove_prefix(1);
    }
    int64_t magnitude = 0;
    for (char c : field) {
        if (c < '0' || c > '9') break;
        magnitude = magnitude * 10 + (c - '0');
        if (magnitude > INT64_C(0xFFFFFFFF)) magnitude = INT64_C(0xFFFFFFFF);
    }
    int64_t value = negative ? -magnitude : magnitude;
    if (value > INT32_MAX) value = INT32_MAX;
    if (value < INT32_MIN) value = INT32_MIN;
    return static_cast<uint8_t>(value & 0xFF);
}

int32_t RelayPositionsOfCard(InstrumentRecord &record, int32_t *count, uint8_t *states) {
    const CardState &card = record.cards[0];
    char command[kReplyTextSize];
    TextBuilder text(command);
    text.Append(":ROUTe:CLOSe:STATe:Relay? (@1");
    for (uint32_t relay = 2; relay <= card.relayCount; ++relay) text.Format(",%u", relay);
    text.Append(")\n");

    const uint32_t limit = card.relayCount > 1 ? card.relayCount : 1;
    uint32_t stored = 0;
    int32_t status = QueryFields(record.session, command, [&](std::string_view field) {
        if (stored >= limit) return false;
        states[stored++] = DecimalFieldByte(field);
        return true;
    });
    if (status < 0) return status;
    // The instrument's count leaves one value out; callers rely on that.
    *count = static_cast<int32_t>(stored) - 1;
    return 0;
}

int32_t RelayPositionsOfSlots(InstrumentRecord &record, int32_t *count, uint8_t *states) {
    const CardState &card = record.cards[0];
    const uint32_t perSlot = card.segmentsPerRow ? card.relayCount / card.segmentsPerRow : 0;
    const uint32_t slots = record.slotCount < kMaxSlots ? record.slotCount : kMaxSlots;

    uint32_t field = 0;
    int32_t stored = 0;
    int32_t status = QueryFields(record.session, kSlotRelayQuery, [&](std::string_view text) {
        if (perSlot == 0) return false;
        uint32_t slot = field++ / perSlot;
        if (slot >= slots) return false;
        if (card.slotPresent[slot] == 1) states[stored++] = DecimalFieldByte(text);
        return true;
    });
    if (status < 0) return status;
    *count = stored;
    return 0;
}

}  // namespace
}  // namespace kelvor

using namespace kelvor;

extern "C" KELVOR_API int32_t KELVOR_GetPointState(uint32_t session, int32_t *count,
                                                   uint32_t *words) {
    FoundInstrument found = FindInstrument(session);
    if (!found) return KELVOR_E_HANDLE;
    if (count == nullptr || words == nullptr) return KELVOR_E_PARAMETER;
    InstrumentRecord &record = *found.record;
    if (record.modelCode != KELVOR_MODEL_QL713B && record.modelCode != KELVOR_MODEL_QL713H)
        return KELVOR_E_NOT_SUPPORTED;

    const uint32_t limit = record.cards[0].patternWords;
    uint32_t stored = 0;
    int32_t status = QueryFields(record.session, kPointStateQuery, [&](std::string_view field) {
        if (stored >= limit) return false;
        words[stored++] = HexField(field);
        return true;
    });
    if (status < 0) return status;
    *count = static_cast<int32_t>(stored);
    return 0;
}

extern "C" KELVOR_API int32_t KELVOR_GetRelayPosition(uint32_t session, int32_t card,
                                                      int32_t *count, uint8_t *states) {
    (void)card;  // card 0 is always read
    FoundInstrument found = FindInstrument(session);
    if (!found) return KELVOR_E_HANDLE;
    if (count == nullptr || states == nullptr) return KELVOR_E_PARAMETER;
    InstrumentRecord &record = *found.record;
    switch (record.modelCode) {
        case KELVOR_MODEL_QL713B:
        case KELVOR_MODEL_QL713H:
            return RelayPositionsOfCard(record, count, states);
        case KELVOR_MODEL_QL711:
            return RelayPositionsOfSlots(record, count, states);
        default:
            return KELVOR_E_NOT_SUPPORTED;
    }
}

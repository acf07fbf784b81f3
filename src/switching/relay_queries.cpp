// Relay-state queries of the text models: crosspoint state words and per-relay positions.
#include <cstdint>

#include "base/bounded.h"
#include "kelvor.h"
#include "session/instrument_table.h"
#include "session/reply_fields.h"
#include "session/transport.h"

namespace kelvor {
namespace {

// Sent by KELVOR_GetPointState, whose reply is read as hexadecimal fields.
constexpr char kPointStateQuery[] = ":ROUTe:CLOSe:STATe:POINt:BIT?\n";
// Sent by RelayPositionsOfSlots, whose reply is read as decimal fields.
constexpr char kSlotRelayQuery[] = ":ROUTe:CLOSe:Relay?\n";

// The low byte of a signed decimal field (the value clamped to the 32-bit range first).
uint8_t LowByte(int32_t value) { return static_cast<uint8_t>(static_cast<uint32_t>(value) & 0xFF); }

// Asks for relays 1 to relayCount by number in one command and stores the low byte of each reply
// value in states. With relayCount 3 the command ends in (@1,2,3).
int32_t RelayPositionsOfCard(InstrumentRecord &record, int32_t *count, uint8_t *states) {
    const CardState &card = record.cards[0];
    char command[kReplyTextSize];
    TextBuilder text(command);
    text.Append(":ROUTe:CLOSe:STATe:Relay? (@1");
    for (uint32_t relay = 2; relay <= card.relayCount; ++relay) text.Format(",%u", relay);
    text.Append(")\n");

    // Room for at least one value is kept even when relayCount is 0 or 1. Values past limit are
    // not stored.
    const uint32_t limit = card.relayCount > 1 ? card.relayCount : 1;
    uint32_t stored = 0;
    int32_t status = QueryFields<DecimalField>(record.session, command, [&](int32_t value) {
        if (stored >= limit) return false;
        states[stored++] = LowByte(value);
        return true;
    });
    if (status < 0) return status;
    // The instrument's count leaves one value out; callers rely on that.
    *count = static_cast<int32_t>(stored) - 1;
    return 0;
}

// Reads every slot's relays with one query. Field k belongs to slot k / perSlot, and only values
// of slots marked present are stored, packed one after another without gaps.
int32_t RelayPositionsOfSlots(InstrumentRecord &record, int32_t *count, uint8_t *states) {
    const CardState &card = record.cards[0];
    // The card's relays are split evenly over its segments. With relayCount 48 and 4 segments,
    // fields 0 to 11 belong to slot 0 and fields 12 to 23 to slot 1.
    const uint32_t perSlot = card.segmentsPerRow ? card.relayCount / card.segmentsPerRow : 0;
    const uint32_t slots = record.slotCount < kMaxSlots ? record.slotCount : kMaxSlots;

    uint32_t field = 0;
    int32_t stored = 0;
    int32_t status = QueryFields<DecimalField>(record.session, kSlotRelayQuery, [&](int32_t value) {
        // With perSlot 0 nothing is stored, and a successful query sets count to 0.
        if (perSlot == 0) return false;
        uint32_t slot = field++ / perSlot;
        // Fields beyond the last slot counted here are not stored.
        if (slot >= slots) return false;
        if (card.slotPresent[slot] == 1) states[stored++] = LowByte(value);
        return true;
    });
    if (status < 0) return status;
    *count = stored;
    return 0;
}

}  // namespace
}  // namespace kelvor

using namespace kelvor;

// Stores at most card 0's patternWords state words of a QL713B or QL713H and sets count to how
// many were stored. A failed query returns its status and leaves count unset.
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
    int32_t status = QueryFields<HexField>(record.session, kPointStateQuery, [&](uint32_t value) {
        if (stored >= limit) return false;
        words[stored++] = value;
        return true;
    });
    if (status < 0) return status;
    *count = static_cast<int32_t>(stored);
    return 0;
}

// Fills states with one byte per relay: a whole-card query on the QL713B and QL713H, a per-slot
// query on the QL711. Other models are not supported.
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

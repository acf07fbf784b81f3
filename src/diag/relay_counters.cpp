// Relay life counters of the SCPI instruments: read them all, reset them all or one.
#include "base/bounded.h"
#include "kelvor.h"
#include "session/instrument_table.h"
#include "session/reply_fields.h"
#include "session/transport.h"

namespace kelvor {
namespace {

// The QL711 spells the last keyword "All", the QL713B and QL713H "ALL".
constexpr char kCountQueryQl711[] = ":ROUTe:LIFEtime:Relay:All?\n";
// Both query strings end in a newline; the QL711 form goes only to that model, and every other
// model with counters gets this one.
constexpr char kCountQueryQl713[] = ":ROUTe:LIFEtime:Relay:ALL?\n";
constexpr char kResetAll[] = ":ROUTe:LIFEtime:RESEt:All\n";

// Counters exist only on models IsScpiModel accepts, and each public entry point below checks this
// before any exchange with the instrument.
bool HasRelayCounters(uint16_t modelCode) { return IsScpiModel(modelCode); }

// QL711: relaysPerSlot counters per slot position; those of the present slots are packed into
// `values`, never more than the card's relayCount of them.
int32_t Ql711Counters(const InstrumentRecord &record, int32_t *count, int32_t *values) {
    const CardState &card = record.cards[0];
    // Counters per slot come from integer division. For example, relayCount 96 over 4 segments
    // gives 24, so fields 0..23 belong to slot 0 and 24..47 to slot 1. A card with no segments
    // yields 0, and the callback then returns false at the first field.
    const uint32_t relaysPerSlot =
        card.segmentsPerRow == 0 ? 0 : card.relayCount / card.segmentsPerRow;
    // Slots past kMaxSlots cannot be looked up in slotPresent, so the walk ends there even when
    // slotCount is larger.
    const uint32_t slots = record.slotCount < kMaxSlots ? record.slotCount : kMaxSlots;
    uint32_t field = 0;
    int32_t stored = 0;
    int32_t status =
        QueryFields<DecimalField>(record.session, kCountQueryQl711, [&](int32_t value) {
            if (relaysPerSlot == 0) return false;
            // The field index counts every field, stored or not, so the fields of an absent slot
            // still move the position on to the next slot.
            const uint32_t slot = field++ / relaysPerSlot;
            if (slot >= slots) return false;
            // Two caps bound the writes into `values`: the card's own relayCount and
            // KELVOR_MAX_RELAY_COUNTERS, which the caller's array has to hold.
            if (card.slotPresent[slot] == 1 && static_cast<uint32_t>(stored) < card.relayCount &&
                stored < KELVOR_MAX_RELAY_COUNTERS)
                values[stored++] = value;
            return true;
        });
    // On a failed query *count is left unwritten.
    if (status < 0) return status;
    if (count != nullptr) *count = stored;
    return 0;
}

// QL713B / QL713H: every field is stored; the count is one less than the fields.
int32_t Ql713Counters(const InstrumentRecord &record, int32_t *count, int32_t *values) {
    int32_t stored = 0;
    int32_t status =
        QueryFields<DecimalField>(record.session, kCountQueryQl713, [&](int32_t value) {
            // Every field is kept up to the public cap, with no slot filtering.
            if (stored >= KELVOR_MAX_RELAY_COUNTERS) return false;
            values[stored++] = value;
            return true;
        });
    if (status < 0) return status;
    if (count != nullptr) *count = stored - 1;
    return 0;
}

// The send is checked, with error text going to the record's lastErrorText. Any non-negative
// status is folded to 0, so callers see only 0 or a negative error.
int32_t SendReset(InstrumentRecord &record, const char *command) {
    int32_t status = SendCommandChecked(record.session, command, record.lastErrorText,
                                        sizeof record.lastErrorText, 1);
    return status < 0 ? status : 0;
}

}  // namespace
}  // namespace kelvor

using namespace kelvor;

// reserved is ignored. Checks run in order: a known session, a model with counters, then a
// non-null `values`. count may be null.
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

// Builds the reset into a 64-byte buffer. On a QL711, slot 2 and relay 5 give
// ":ROUTe:LIFEtime:SLOT2:RESEt 5". Other counter models take the relay alone, so slot is ignored.
// Neither number is range-checked here.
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

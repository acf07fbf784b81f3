/*
 * Keeps the library's instrument table and its process-wide settings in static storage for the
 * life of the process. FoundInstrument looks a session up in that table with the table read guard
 * held and, on a match, also takes that index's exchange lock. ResetCardStates clears one record's
 * board and switch state; ResetInstrumentTableForTesting zeroes everything and restores the
 * initial values.
 */
#include "session/instrument_table.h"

#include <cstring>

namespace kelvor {

InstrumentRecord InstrumentTable[kMaxInstruments];
uint32_t ResourceManagerSession = 0;
uint8_t GpibSearchPending = 1;
uint8_t BusSearchPending = 1;
uint32_t DriverBaudRate = 115200;
KELVOR_InstrumentListEntry ConnectScanList[kMaxInstruments];

// Members are built in declaration order, so the operation scope starts and the table read guard
// is held before the scan below begins; status stays KELVOR_E_HANDLE and record null when nothing
// matches.
FoundInstrument::FoundInstrument(uint32_t session)
    : status(KELVOR_E_HANDLE), record(nullptr), operation_(), table_() {
    if (session == 0) return;
    for (int i = 0; i < kMaxInstruments; ++i) {
        if (InstrumentTable[i].session == session) {
            // The exchange lock is the one for the matching index, taken only after the table
            // guard, and held in exchange_ until the FoundInstrument is destroyed.
            exchange_ = std::unique_lock<std::recursive_mutex>(ExchangeLock(i));
            status = i;
            record = &InstrumentTable[i];
            return;
        }
    }
}

void ResetCardStates(InstrumentRecord &record) {
    for (CardState &card : record.cards) {
        // 0xFF in every byte marks each slot absent and each order and switch entry unset, not
        // zero.
        std::memset(card.slotPresent, 0xFF, sizeof card.slotPresent);
        std::memset(card.slotOrder, 0xFF, sizeof card.slotOrder);
        std::memset(card.switchState, 0xFF, sizeof card.switchState);
    }
    std::memset(record.lastErrorText, 0, sizeof record.lastErrorText);
}

void ResetInstrumentTableForTesting() {
    std::memset(InstrumentTable, 0, sizeof InstrumentTable);
    std::memset(ConnectScanList, 0, sizeof ConnectScanList);
    ResourceManagerSession = 0;
    GpibSearchPending = 1;
    BusSearchPending = 1;
    DriverBaudRate = 115200;
}

}  // namespace kelvor

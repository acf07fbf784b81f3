// The instrument table: everything the library knows about the instruments it has found, in
// static storage, for the life of the process.
#pragma once

#include <cstdint>

#include "kelvor.h"
#include "record/instrument_record.h"
#include "session/exchange_lock.h"
#include "session/instrument_hold.h"

namespace kelvor {

// Process-wide state of the sessions subsystem.
extern InstrumentRecord InstrumentTable[kMaxInstruments];
extern uint32_t ResourceManagerSession;
extern uint8_t GpibSearchPending;
extern uint8_t BusSearchPending;
extern uint32_t DriverBaudRate;
extern KELVOR_InstrumentListEntry ConnectScanList[kMaxInstruments];

// Result of FindInstrument: the index (0..31) and record, or status -10012. While it lives it
// holds the table lock shared and, when a record was found, that instrument's exchange lock: an
// operation keeps it for its whole run, so no other thread's operation on the same instrument
// (nor a search) can come between its steps or use its record's buffers meanwhile.
class FoundInstrument {
public:
    explicit FoundInstrument(uint32_t session);
    FoundInstrument(const FoundInstrument &) = delete;
    FoundInstrument &operator=(const FoundInstrument &) = delete;

    int32_t status;  // index on success, KELVOR_E_HANDLE on failure
    InstrumentRecord *record;
    explicit operator bool() const { return record != nullptr; }

private:
    OperationScope operation_;  // the writes of the operation are noted while it lasts
    TableReadGuard table_;
    std::unique_lock<std::recursive_mutex> exchange_;
};

// First record, in index order, whose session equals `session`. Session 0 never matches.
inline FoundInstrument FindInstrument(uint32_t session) { return FoundInstrument(session); }

// Forgets the boards, switch states and error text of a record (the first Connect does this).
void ResetCardStates(InstrumentRecord &record);

// Test support: zero the whole table and restore the process-wide variables' initial values.
void ResetInstrumentTableForTesting();

}  // namespace kelvor

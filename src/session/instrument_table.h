// The instrument table: everything the library knows about the instruments it has found, in
// static storage, for the life of the process.
#pragma once

#include <cstdint>

#include "kelvor.h"
#include "session/exchange_lock.h"

namespace kelvor {

inline constexpr int kMaxInstruments = 32;
inline constexpr int kMaxSlots = 21;
inline constexpr int kMaxPatternWords = 1500;
inline constexpr int kCommandFrameSize = 1600;
inline constexpr int kResponseFrameSize = 400;
inline constexpr int kErrorTextSize = 256;
inline constexpr int kResourceNameSize = 64;

struct CardState {
    uint32_t cardType;
    int8_t slotPresent[kMaxSlots];  // 1 = board present, -1 (0xFF) = absent or unknown
    int8_t slotOrder[kMaxSlots];    // present slot numbers ascending, -1 after the last
    uint8_t switchState[2];         // auxiliary channels 1 and 2: 1 = closed
    uint32_t pattern[kMaxPatternWords];
    uint16_t patternWords;
    uint16_t segmentsPerRow;
    uint16_t frameBoards;
    uint16_t wordsPerBoard;
    uint16_t rows;
    uint16_t columns;
    uint16_t pointCount;
    uint16_t switchCount;
    uint32_t relayCount;
};

struct InstrumentRecord {
    char resourceName[kResourceNameSize];
    uint32_t session;
    uint16_t firmwareMajor;
    uint16_t firmwareMinor;
    uint16_t slotCount;
    uint16_t modelCode;
    uint8_t commandFrame[kCommandFrameSize];
    uint8_t responseFrame[kResponseFrameSize];
    char lastErrorText[kErrorTextSize];
    CardState cards[3];
    uint8_t cardsReset;
};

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
    TableReadGuard table_;
    std::unique_lock<std::recursive_mutex> exchange_;
};

// First record, in index order, whose session equals `session`. Session 0 never matches.
inline FoundInstrument FindInstrument(uint32_t session) { return FoundInstrument(session); }

// Forgets the boards, switch states and error text of a record (the first Connect does this).
void ResetCardStates(InstrumentRecord &record);

// Model code groups.
inline bool IsScpiModel(uint16_t modelCode) {
    return modelCode == KELVOR_MODEL_QL711 || modelCode == KELVOR_MODEL_QL713B ||
           modelCode == KELVOR_MODEL_QL713H;
}
inline bool IsQl710Family(uint16_t modelCode) {
    return modelCode == KELVOR_MODEL_QL710 || modelCode == KELVOR_MODEL_QL710B;
}

// Test support: zero the whole table and restore the process-wide variables' initial values.
void ResetInstrumentTableForTesting();

}  // namespace kelvor

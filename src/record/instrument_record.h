// The record the library keeps for each instrument it has found: its sizes, its cards and the
// buffers its frames are built and read in. A plain type, seen by the model tables (which fill
// it in) and by the session layer (which keeps the table of them) alike.
#pragma once

#include <cstdint>

#include "kelvor.h"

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

// Model code groups.
inline bool IsScpiModel(uint16_t modelCode) {
    return modelCode == KELVOR_MODEL_QL711 || modelCode == KELVOR_MODEL_QL713B ||
           modelCode == KELVOR_MODEL_QL713H;
}
inline bool IsQl710Family(uint16_t modelCode) {
    return modelCode == KELVOR_MODEL_QL710 || modelCode == KELVOR_MODEL_QL710B;
}

}  // namespace kelvor

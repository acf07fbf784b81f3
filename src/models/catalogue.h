// The model catalogue: model names and codes, what identification writes for each model, card
// type names and board sizes.
#pragma once

#include <cstdint>
#include <string_view>

#include "record/instrument_record.h"

namespace kelvor {

// One row of the identification table. Fields marked optional are written only when set.
struct ModelRow {
    std::string_view name;
    std::string_view codeText;  // empty for the name-only models
    uint16_t modelCode;
    bool serialEndNone;  // set VI_ATTR_ASRL_END_IN to none after identification
    bool pauseAndDiscard;  // QL711: 1000 ms pause and read-buffer discard afterwards
    bool hasGeometry;      // slotCount, card 0 type and segments are written
    uint16_t slotCount;
    uint32_t card0Type;
    uint16_t card0Segments;
    bool hasCards12;  // QL710 / QL710B: cards 1 and 2 segments, card 2 type
    uint32_t card2Type;
};

// The first row whose name or code text equals `field` exactly, or nullptr.
const ModelRow *FindModelRow(std::string_view field);

// Writes a row's fields into a record (cells that are empty in the table are left alone).
void ApplyModelRow(const ModelRow &row, InstrumentRecord &record);

// The name of a card type code, "Unknown" for 3 and anything above 15.
std::string_view CardTypeName(uint32_t cardType);

// The board size text of a card name, "Unknown" for names not in the size table.
std::string_view CardSizeText(std::string_view cardName);

// 1 when the card of the record has at least one board; -10022 for no record or a card above
// 2; -10007 / -10013 / -10014 when all slots of card 0 / 1 / 2 are absent.
int32_t CheckCardFitted(const InstrumentRecord *record, uint32_t card);

}  // namespace kelvor

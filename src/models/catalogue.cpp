/*
 * Holds the model, card-name and board-size tables as compile-time arrays and answers lookups into
 * them. FindModelRow matches an identification field against the model rows in table order.
 * ApplyModelRow then copies the chosen row's settings into an instrument record. The card name,
 * size and presence helpers stand alone. All the tables are constant, so the calls share no
 * changing state.
 */
#include "models/catalogue.h"

#include <array>

#include "kelvor.h"

namespace kelvor {
namespace {

// Matrix rows set geometry and never the card 1/2 fields, and pauseAndDiscard is false in each.
constexpr ModelRow Matrix(std::string_view name, std::string_view code, uint16_t modelCode,
                          bool endNone, uint16_t slots, uint32_t card0Type, uint16_t segments) {
    return {name, code, modelCode, endNone, false, true, slots, card0Type, segments, false, 0};
}
// Gives 6 slots and card 0 type 0 with 5 segments, and also sets up cards 1 and 2.
constexpr ModelRow Ql710Family(std::string_view name, std::string_view code, uint16_t modelCode,
                               uint32_t card2Type) {
    return {name, code, modelCode, true, false, true, 6, 0, 5, true, card2Type};
}
// No code text and no geometry, so applying one of these rows writes only the model code.
constexpr ModelRow NameOnly(std::string_view name, uint16_t modelCode) {
    return {name, {}, modelCode, false, false, false, 0, 0, 0, false, 0};
}

// FindModelRow returns the first match in this order. Several name-only rows share a modelCode, so
// a code reached through them does not identify a single name.
constexpr std::array kModelRows = {
    Ql710Family("QL710", "041A", 0x041A, 14),
    Ql710Family("QL710B", "041B", 0x041B, 15),
    ModelRow{"QL711", "042A", 0x042A, true, true, true, 4, 1, 4, false, 0},
    Matrix("QL712", "043A", 0x043A, true, 21, 2, 21),
    Matrix("QL713", "044A", 0x044A, true, 1, 4, 1),
    Matrix("QL713B", "044B", 0x044B, false, 1, 5, 1),
    Matrix("QL713H", "044F", 0x044F, false, 1, 6, 1),
    NameOnly("SMU-QL720B", 0x015B),
    NameOnly("SMU-QL720-1CH", 0x0158),
    NameOnly("SMU-QL720-2CH", 0x015B),
    NameOnly("SMU-QL723", 0x015A),
    NameOnly("SMU-QL723-1CH", 0x015A),
    NameOnly("SMU-QL723-2CH", 0x0159),
    NameOnly("SMU-QL720-01", 0x0158),
    NameOnly("SMU-QL720-02", 0x015B),
    NameOnly("SMU-QL723-01", 0x015A),
    NameOnly("SMU-QL723-02", 0x0159),
    NameOnly("QL721-CVIV", 0x0170),
    NameOnly("QL751-PGU", 0x300A),
};

// Indexed by card type code, and several codes share a name.
constexpr std::array<std::string_view, 16> kCardTypeNames = {
    "Z8140",    "Z8142",   "Z8143",    "Unknown",  "Z8144",    "Z8144B",
    "Z8144H",   "KW5",     "Z8141-F",  "Z8141-HH", "Z8141-H",  "Z8141-H",
    "Z8141-HH", "Z8141-FH", "M37",     "M31",
};

struct SizeRow {
    std::string_view name;
    std::string_view size;
};

// In the order the names are compared.
constexpr std::array<SizeRow, 15> kCardSizes = {{
    {"Z8140", "12*10"},
    {"KW5", "8*50"},
    {"Z8141-F", "8*50"},
    {"Z8141-FF", "16*50"},
    {"Z8141-FH", "16*50"},
    {"Z8141-HH", "16*50"},
    {"Z8141-H", "8*50"},
    {"M37", "14*8"},
    {"M31", "10*10"},
    {"Z8142", "10*12"},
    {"Z8143", "16*96"},
    {"Z8143C", "1*32"},
    {"Z8144", "8*12"},
    {"Z8144B", "10*12"},
    {"Z8144H", "8*12"},
}};

}  // namespace

const ModelRow *FindModelRow(std::string_view field) {
    for (const ModelRow &row : kModelRows) {
        // "QL712" and "043A" both find the same row. An empty codeText is skipped, so an empty
        // field can never match a name-only row through its code.
        if (row.name == field || (!row.codeText.empty() && row.codeText == field)) return &row;
    }
    return nullptr;
}

void ApplyModelRow(const ModelRow &row, InstrumentRecord &record) {
    record.modelCode = row.modelCode;
    // Without geometry, slotCount and the card 0 fields keep their earlier values.
    if (row.hasGeometry) {
        record.slotCount = row.slotCount;
        record.cards[0].cardType = row.card0Type;
        record.cards[0].segmentsPerRow = row.card0Segments;
    }
    if (row.hasCards12) {
        // Cards 1 and 2 each get one segment; card 1's type is not written.
        record.cards[1].segmentsPerRow = 1;
        record.cards[2].cardType = row.card2Type;
        record.cards[2].segmentsPerRow = 1;
    }
}

std::string_view CardTypeName(uint32_t cardType) {
    return cardType < kCardTypeNames.size() ? kCardTypeNames[cardType] : "Unknown";
}

std::string_view CardSizeText(std::string_view cardName) {
    for (const SizeRow &row : kCardSizes)
        if (row.name == cardName) return row.size;
    return "Unknown";
}

// A slot counts as absent only when its entry is -1 (0xFF as a byte), and any other value, 0
// included, counts as a board. For example, card 1 with every slot at -1 gives
// KELVOR_E_NO_TYPE1_CARD.
int32_t CheckCardFitted(const InstrumentRecord *record, uint32_t card) {
    if (record == nullptr || card > 2) return KELVOR_E_PARAMETER;
    for (int8_t slot : record->cards[card].slotPresent)
        if (static_cast<uint8_t>(slot) != 0xFF) return 1;
    constexpr int32_t kNoBoard[3] = {KELVOR_E_NO_TYPE0_CARD, KELVOR_E_NO_TYPE1_CARD,
                                     KELVOR_E_NO_TYPE2_CARD};
    return kNoBoard[card];
}

}  // namespace kelvor

/*
 * Unit tests for the model catalogue and the card-type exports. They check that FindModelRow
 * resolves each model name and its four-hex-digit code text to a row by exact match only. They
 * check that ApplyModelRow writes only the cells a row defines, and that CardTypeName and
 * KELVOR_GetCardSize fall back to "Unknown". The fixture tests install records through
 * InstrumentTest::Install, then mark cards as fitted by setting slotPresent bytes. They then query
 * KELVOR_GetCardType and FindInstrument with the session handle each record carries.
 */
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "fixtures.h"
#include "kelvor.h"
#include "models/catalogue.h"

using namespace kelvor;

namespace {

// Pairs a model field text with the modelCode its row must carry.
struct ModelCase {
    const char *field;
    uint16_t code;
};

// A code is not unique to one name: SMU-QL720B, SMU-QL720-2CH and SMU-QL720-02 all expect 0x015B.
// So only the code is compared, never which row was returned.
TEST(Catalogue, EveryModelNameAndCodeTextResolves) {
    const ModelCase cases[] = {
        {"QL710", 0x041A},         {"041A", 0x041A},          {"QL710B", 0x041B},
        {"041B", 0x041B},          {"QL711", 0x042A},         {"042A", 0x042A},
        {"QL712", 0x043A},         {"043A", 0x043A},          {"QL713", 0x044A},
        {"044A", 0x044A},          {"QL713B", 0x044B},        {"044B", 0x044B},
        {"QL713H", 0x044F},        {"044F", 0x044F},          {"SMU-QL720B", 0x015B},
        {"SMU-QL720-1CH", 0x0158}, {"SMU-QL720-2CH", 0x015B}, {"SMU-QL723", 0x015A},
        {"SMU-QL723-1CH", 0x015A}, {"SMU-QL723-2CH", 0x0159}, {"SMU-QL720-01", 0x0158},
        {"SMU-QL720-02", 0x015B},  {"SMU-QL723-01", 0x015A},  {"SMU-QL723-02", 0x0159},
        {"QL721-CVIV", 0x0170},    {"QL751-PGU", 0x300A},
    };
    for (const ModelCase &c : cases) {
        const ModelRow *row = FindModelRow(c.field);
        ASSERT_NE(row, nullptr) << c.field;
        EXPECT_EQ(row->modelCode, c.code) << c.field;
    }
}

// Lowercase, a trailing space, the prefix "QL7", empty text, an unknown suffix and the bare family
// name "SMU-QL720" must all fail. The lookup is therefore a case-sensitive whole-string compare
// with no trimming or prefix matching.
TEST(Catalogue, MatchingIsExact) {
    for (const char *field : {"ql710", "QL710 ", "041a", "QL7", "", "QL713X", "SMU-QL720"})
        EXPECT_EQ(FindModelRow(field), nullptr) << "'" << field << "'";
}

// Every cell of the record is preset to 99, so any cell ApplyModelRow does not write still reads
// 99 afterwards. This proves a row sets only its own cells.
TEST(Catalogue, IdentificationWritesOnlyTheRowsCells) {
    // A 99 in any column means the row must leave that cell alone; endNone is compared against the
    // row, not the record.
    struct Expect {
        const char *model;
        uint16_t slots;
        uint32_t card0Type, card0Segments, card1Segments, card2Type, card2Segments;
        bool endNone;
    };
    const Expect cases[] = {
        {"QL710", 6, 0, 5, 1, 14, 1, true},    {"QL710B", 6, 0, 5, 1, 15, 1, true},
        {"QL711", 4, 1, 4, 99, 99, 99, true},  {"QL712", 21, 2, 21, 99, 99, 99, true},
        {"QL713", 1, 4, 1, 99, 99, 99, true},  {"QL713B", 1, 5, 1, 99, 99, 99, false},
        {"QL713H", 1, 6, 1, 99, 99, 99, false}, {"QL751-PGU", 99, 99, 99, 99, 99, 99, false},
    };
    for (const Expect &e : cases) {
        InstrumentRecord record{};
        record.slotCount = 99;
        for (CardState &card : record.cards) {
            card.cardType = 99;
            card.segmentsPerRow = 99;
        }
        const ModelRow *row = FindModelRow(e.model);
        ASSERT_NE(row, nullptr);
        ApplyModelRow(*row, record);
        EXPECT_EQ(record.modelCode, row->modelCode);
        EXPECT_EQ(record.slotCount, e.slots) << e.model;
        EXPECT_EQ(record.cards[0].cardType, e.card0Type) << e.model;
        EXPECT_EQ(record.cards[0].segmentsPerRow, e.card0Segments) << e.model;
        // Card 1's type stays 99 for every model listed, while QL710 and QL710B still set its
        // segmentsPerRow to 1.
        EXPECT_EQ(record.cards[1].cardType, 99u) << e.model;
        EXPECT_EQ(record.cards[1].segmentsPerRow, e.card1Segments) << e.model;
        EXPECT_EQ(record.cards[2].cardType, e.card2Type) << e.model;
        EXPECT_EQ(record.cards[2].segmentsPerRow, e.card2Segments) << e.model;
        // serialEndNone and pauseAndDiscard are read from the row itself; pauseAndDiscard is
        // expected true for QL711 alone.
        EXPECT_EQ(row->serialEndNone, e.endNone) << e.model;
        EXPECT_EQ(row->pauseAndDiscard, std::string(e.model) == "QL711") << e.model;
    }
}

// Codes 0 to 15 index a fixed table. Code 3 reads "Unknown" inside the range, code 11 repeats code
// 10's name and code 12 repeats code 9's. Anything from 16 upward, including 0xFFFFFFFF, is
// "Unknown".
TEST(Catalogue, CardTypeNames) {
    const char *expected[] = {"Z8140",   "Z8142",    "Z8143",    "Unknown",  "Z8144",  "Z8144B",
                              "Z8144H",  "KW5",      "Z8141-F",  "Z8141-HH", "Z8141-H", "Z8141-H",
                              "Z8141-HH", "Z8141-FH", "M37",     "M31"};
    for (uint32_t code = 0; code < 16; ++code) EXPECT_EQ(CardTypeName(code), expected[code]);
    EXPECT_EQ(CardTypeName(16), "Unknown");
    EXPECT_EQ(CardTypeName(0xFFFFFFFF), "Unknown");
}

// The export returns 0 even for an unrecognised name, writing "Unknown" instead. Name matching is
// exact, so "z8140", "Z8141" and "Z8140 " all miss.
TEST(Catalogue, CardSizesThroughTheExport) {
    const std::pair<const char *, const char *> cases[] = {
        {"Z8140", "12*10"},    {"KW5", "8*50"},      {"Z8141-F", "8*50"},  {"Z8141-FF", "16*50"},
        {"Z8141-FH", "16*50"}, {"Z8141-HH", "16*50"}, {"Z8141-H", "8*50"}, {"M37", "14*8"},
        {"M31", "10*10"},      {"Z8142", "10*12"},   {"Z8143", "16*96"},   {"Z8143C", "1*32"},
        {"Z8144", "8*12"},     {"Z8144B", "10*12"},  {"Z8144H", "8*12"},   {"z8140", "Unknown"},
        {"", "Unknown"},       {"Z8141", "Unknown"}, {"Z8140 ", "Unknown"},
    };
    for (auto [name, size] : cases) {
        char out[16];
        // Prefilling with '#' lets the out[10] check show that the export never writes beyond the
        // first 10 bytes.
        std::memset(out, '#', sizeof out);
        EXPECT_EQ(KELVOR_GetCardSize(name, out), 0);
        EXPECT_STREQ(out, size) << name;
        EXPECT_EQ(out[10], '#') << "wrote past 10 bytes for " << name;
    }
    // A null name still returns 0 and writes "Unknown"; a null output buffer also returns 0.
    char out[10] = "x";
    EXPECT_EQ(KELVOR_GetCardSize(nullptr, out), 0);
    EXPECT_STREQ(out, "Unknown");
    EXPECT_EQ(KELVOR_GetCardSize("Z8140", nullptr), 0);
}

class CardTypeExport : public testing_support::InstrumentTest {};

// A freshly installed QL710 has no fitted card, so indices 0 to 2 each give their own "no card"
// status. Index 3 or above is a parameter error, and an unknown or zero session is a handle error.
// name is left empty by every one of these calls.
TEST_F(CardTypeExport, NamesFittedCardsAndRejectsTheRest) {
    InstrumentRecord &ql710 = Install("USB0::0x1234::0x041A::SN1::INSTR", "QL710");
    char name[10] = "";
    EXPECT_EQ(KELVOR_GetCardType(ql710.session, 0, name), KELVOR_E_NO_TYPE0_CARD);
    EXPECT_EQ(KELVOR_GetCardType(ql710.session, 1, name), KELVOR_E_NO_TYPE1_CARD);
    EXPECT_EQ(KELVOR_GetCardType(ql710.session, 2, name), KELVOR_E_NO_TYPE2_CARD);
    EXPECT_EQ(KELVOR_GetCardType(ql710.session, 3, name), KELVOR_E_PARAMETER);
    EXPECT_EQ(KELVOR_GetCardType(ql710.session, 0xFFFFFFFF, name), KELVOR_E_PARAMETER);
    // With both the session and the index bad, the handle error is returned. The session lookup
    // therefore runs before the index check.
    EXPECT_EQ(KELVOR_GetCardType(ql710.session + 999, 0xFFFFFFFF, name), KELVOR_E_HANDLE);
    EXPECT_EQ(KELVOR_GetCardType(0, 0, name), KELVOR_E_HANDLE);
    EXPECT_STREQ(name, "");

    // A single fitted slot anywhere in a card's slotPresent array is enough for the card to count
    // as fitted.
    ql710.cards[0].slotPresent[3] = 1;
    ql710.cards[2].slotPresent[0] = 1;
    EXPECT_EQ(KELVOR_GetCardType(ql710.session, 0, name), 0);
    // QL710 gives card 0 type 0 and card 2 type 14 (see the identification test), and CardTypeName
    // maps these to "Z8140" and "M37".
    EXPECT_STREQ(name, "Z8140");
    EXPECT_EQ(KELVOR_GetCardType(ql710.session, 2, name), 0);
    EXPECT_STREQ(name, "M37");
    // Codes outside the name table still succeed, naming the card "Unknown".
    for (uint32_t unknown : {3u, 16u, 0xFFFFFFFFu}) {
        ql710.cards[0].cardType = unknown;
        EXPECT_EQ(KELVOR_GetCardType(ql710.session, 0, name), 0);
        EXPECT_STREQ(name, "Unknown");
    }
    // Only 0xFF counts as absent: any other value is a board.
    ql710.cards[1].slotPresent[20] = 0;
    EXPECT_EQ(CheckCardFitted(&ql710, 1), 1);
    // A null record is refused with KELVOR_E_PARAMETER rather than dereferenced.
    EXPECT_EQ(CheckCardFitted(nullptr, 0), KELVOR_E_PARAMETER);
}

// Both records carry one session, and the lookup returns the first installed. "Z8144" is QL713's
// card type 4, whereas the QL712 record would give "Z8143". FindInstrument's status equals the 2
// passed when the first record was installed.
TEST_F(CardTypeExport, FirstRecordWithTheSessionWins) {
    InstrumentRecord &first = Install("USB0::1::INSTR", "QL713", 2);
    InstrumentRecord &second = Install("USB0::2::INSTR", "QL712", 5);
    second.session = first.session;
    first.cards[0].slotPresent[0] = 1;
    second.cards[0].slotPresent[0] = 1;
    char name[10];
    EXPECT_EQ(KELVOR_GetCardType(first.session, 0, name), 0);
    EXPECT_STREQ(name, "Z8144");
    auto found = FindInstrument(first.session);
    EXPECT_EQ(found.status, 2);
    EXPECT_EQ(found.record, &first);
}

// Session 0 is treated as no session even when a record holds it, so a zeroed record can never be
// looked up.
TEST_F(CardTypeExport, SessionZeroNeverMatches) {
    InstrumentRecord &record = Install("USB0::1::INSTR", "QL713");
    record.session = 0;
    record.cards[0].slotPresent[0] = 1;
    char name[10];
    EXPECT_EQ(KELVOR_GetCardType(0, 0, name), KELVOR_E_HANDLE);
    EXPECT_EQ(FindInstrument(0).status, KELVOR_E_HANDLE);
}

}  // namespace

// KELVOR_OpSwitch on the frame models, its range checks, and the auxiliary-channel rules.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kelvor.h"
#include "switching_fixtures.h"

using namespace kelvor;
using namespace switching_test;

namespace {

class Switches : public SwitchingTest {};

TEST_F(Switches, FrameModelsSendTheStoredPattern) {
    // QL710, 12 words per board: row 1, column 6 is crosspoint 5 (word 3 bits 6, 0 and 12,
    // payload word 8); row 1, column 11 is column 0 of segment 1 (board 1: payload words 23
    // and 21).
    InstrumentRecord &r = Open("QL710", 0x1F, 2);
    AcknowledgeFrames();
    EXPECT_EQ(KELVOR_OpSwitch(session, 0, 5, 1, 6, 1), 0);  // kind ignored on QL710
    EXPECT_EQ(r.cards[0].pattern[0], 1u << 5);

    // A pattern sent by KELVOR_OpMatrix is not stored: the next switch sends the stored one.
    uint32_t other[1] = {1u << 7};
    EXPECT_EQ(KELVOR_OpMatrix(session, 0, other, 1), 0);
    EXPECT_EQ(KELVOR_OpSwitch(session, 0, 0, 1, 11, 1), 0);
    EXPECT_EQ(r.cards[0].pattern[0], (1u << 5) | (1u << 10));

    // Clear leaves the stored pattern alone on the frame models.
    EXPECT_EQ(KELVOR_Clear(session, 0), 0);
    EXPECT_EQ(KELVOR_OpSwitch(session, 0, 0, 1, 6, 0), 0);

    auto writes = Writes();
    ASSERT_EQ(writes.size(), 5u);
    EXPECT_EQ(writes[0], RelayFrame(0x0013, 60, {{8, 0x1041}}));
    EXPECT_EQ(writes[2], RelayFrame(0x0013, 60, {{8, 0x1041}, {23, 0x0041}, {21, 0x0080}}));
    EXPECT_EQ(writes[3], RelayFrame(0x0013, 60));
    EXPECT_EQ(writes[4], RelayFrame(0x0013, 60, {{23, 0x0041}, {21, 0x0080}}));
}

TEST_F(Switches, Ql712RowBeyondTheFirstGroupReachesTheInstrument) {
    // Row 11, column 4 of a QL712 (0-based row 10, column 3): row group 2, map row 2, an odd
    // column of the first quarter: word 1 stored bit 3, row relay word 48 stored bit 7.
    InstrumentRecord &r = Open("QL712");
    AcknowledgeFrames();
    EXPECT_EQ(KELVOR_OpSwitch(session, 1, 0, 11, 4, 1), 0);
    EXPECT_EQ(r.cards[0].pattern[(10 * 2016 + 3) / 32], 1u << ((10 * 2016 + 3) % 32));
    auto writes = Writes();
    ASSERT_EQ(writes.size(), 4u);
    EXPECT_EQ(writes[0], RelayFrame(0x0013, 1029));
    EXPECT_EQ(writes[1], RelayFrame(0x0113, 1029));
    EXPECT_EQ(writes[2], RelayFrame(0x0213, 1029, {{47, 0x0004}, {0, 0x0040}}));
    EXPECT_EQ(writes[3], RelayFrame(0x0313, 1029));
}

TEST_F(Switches, PositionsOutsideTheCardAreRejectedUntouched) {
    struct Case {
        const char *what;
        const char *model;
        bool open;
        int32_t card, kind, row, column;
        int32_t expected;
    };
    const Case cases[] = {
        {"row 0", "QL710", true, 0, 0, 0, 1, KELVOR_E_PARAMETER},
        {"row 13", "QL710", true, 0, 0, 13, 1, KELVOR_E_PARAMETER},
        {"column 0", "QL710", true, 0, 0, 1, 0, KELVOR_E_PARAMETER},
        {"column 51", "QL710", true, 0, 0, 1, 51, KELVOR_E_PARAMETER},
        {"negative column", "QL710", true, 0, 0, 1, -40, KELVOR_E_PARAMETER},
        {"card 3", "QL710", true, 3, 0, 1, 1, KELVOR_E_PARAMETER},
        {"card -2", "QL710B", true, -2, 0, 1, 1, KELVOR_E_PARAMETER},
        {"card 1 has no crosspoint geometry", "QL710", true, 1, 0, 1, 1, KELVOR_E_PARAMETER},
        {"card not opened", "QL712", false, 0, 0, 1, 1, KELVOR_E_PARAMETER},
        {"QL712 row 17", "QL712", true, 0, 0, 17, 1, KELVOR_E_PARAMETER},
        {"QL712 column 2017", "QL712", true, 0, 0, 1, 2017, KELVOR_E_PARAMETER},
        {"QL711 row 11", "QL711", true, 0, 0, 11, 1, KELVOR_E_PARAMETER},
        {"QL713B column 13", "QL713B", true, 0, 0, 1, 13, KELVOR_E_PARAMETER},
        {"QL713H channel 0", "QL713H", true, 0, 1, 0, 1, KELVOR_E_PARAMETER},
        {"QL713H channel 3", "QL713H", true, 0, 1, 3, 1, KELVOR_E_PARAMETER},
        {"QL713H channel before open", "QL713H", false, 0, 1, 1, 1, KELVOR_E_PARAMETER},
        {"QL713 channel", "QL713", true, 0, 1, 1, 1, KELVOR_E_NOT_SUPPORTED},
        {"QL713 other kind", "QL713", true, 0, 3, 1, 1, 0},
        {"QL713H other kind with a bad row", "QL713H", true, 0, -1, 99, 99, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        InstrumentRecord &r = c.open ? Open(c.model) : Add(c.model);
        InstrumentRecord before = r;
        EXPECT_EQ(KELVOR_OpSwitch(session, c.card, c.kind, c.row, c.column, 1), c.expected);
        EXPECT_TRUE(visa.CallsFor(kRes).empty());
        EXPECT_EQ(std::memcmp(&before, &r, sizeof r), 0);
        visa.Reset();
    }
    EXPECT_EQ(KELVOR_OpSwitch(session + 1, 0, 0, 1, 1, 1), KELVOR_E_HANDLE);
}

}  // namespace

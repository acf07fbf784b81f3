// Relay-state frames through KELVOR_OpMatrix: the exact bytes per model, the QL712 row groups,
// the QL713 auxiliary channels, the closed-relay limit and the card checks.
#include <bit>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kelvor.h"
#include "session/exchange_lock.h"
#include "switching/switching.h"
#include "switching_fixtures.h"

using namespace kelvor;
using namespace switching_test;
using testing_support::Bytes;
using testing_support::ExchangeLockIsFree;

namespace {

class RelayFrames : public SwitchingTest {};

struct Point {
    int row, column;  // 0-based; column over the whole row
};

TEST_F(RelayFrames, Ql710FramesForBothFirmwareRows) {
    // Z8140 telling entries: crosspoint (0, 5) is word 3 bit 6, its right-half row relay word 3
    // bit 0 and its bank-0 column relay word 3 bit 12. Crosspoint (0, 10) is column 0 of the
    // second segment: word 0 bits 0 and 6, row relay word 2 bit 7. Crosspoint (11, 9): word 11
    // bits 13 and 7, row relay word 9 bit 5. Driver word j of board i travels in payload word
    // i x B + B - 1 - j.
    struct Case {
        const char *what;
        uint16_t firmwareMajor;
        uint32_t slotMask;
        std::vector<Point> points;
        int wordsPerBoard;
        std::map<int, uint16_t> payload;
    };
    const Case cases[] = {
        {"B 12, one crosspoint", 2, 0x1F, {{0, 5}}, 12, {{8, 0x1041}}},
        {"B 13, one crosspoint", 1, 0x1F, {{0, 5}}, 13, {{9, 0x1041}}},
        {"B 12, second bank", 2, 0x1F, {{11, 9}}, 12, {{0, 0x2080}, {2, 0x0020}}},
        {"B 13, second bank", 0, 0x1F, {{11, 9}}, 13, {{1, 0x2080}, {3, 0x0020}}},
        // Slots 0 and 2 fitted: segment 1 is driven on board 2, segment 2 has no board.
        {"segment on board 2", 2, 0x05, {{0, 10}, {0, 20}}, 12, {{35, 0x0041}, {33, 0x0080}}},
        {"shared relays set once", 2, 0x1F, {{0, 5}, {0, 6}}, 12,
         // (0, 6): word 4 bit 0, row relay word 3 bit 0 (shared), column relay word 4 bit 6.
         {{8, 0x1041}, {7, 0x0041}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Open("QL710", c.slotMask, c.firmwareMajor);
        AcknowledgeFrames();
        const uint16_t patternWords = record->cards[0].patternWords;
        std::vector<uint32_t> pattern(patternWords, 0);
        for (const Point &p : c.points) Close(pattern, p.row, p.column, 50);
        EXPECT_EQ(KELVOR_OpMatrix(session, 0, pattern.data(), patternWords), 0);
        EXPECT_EQ(Writes(), std::vector<std::string>{
                                RelayFrame(0x0013, 5 * c.wordsPerBoard, c.payload)});
        EXPECT_TRUE(ExchangeLockIsFree());
        visa.Reset();
    }
}

TEST_F(RelayFrames, PatternCountAndPointLimits) {
    // QL710 with 19 pattern words (608 bits) has 600 crosspoints: bits 600..607 and words past
    // the 19th are ignored; count 0 or negative sends everything open.
    struct Case {
        const char *what;
        std::vector<uint32_t> pattern;
        int32_t count;
        std::map<int, uint16_t> payload;
    };
    std::vector<uint32_t> beyond(40, 0);
    beyond[18] = 0xFF000000u;  // crosspoints 600..607
    beyond[19] = 1;            // word 20: past patternWords
    std::vector<uint32_t> first(40, 0);
    first[0] = 1u << 5;
    const Case cases[] = {
        {"points beyond 600 and words beyond 19", beyond, 40, {}},
        {"count 0", first, 0, {}},
        {"negative count", first, -3, {}},
        {"count 1", first, 1, {{9, 0x1041}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Open("QL710", 0x1F, 1);
        AcknowledgeFrames();
        EXPECT_EQ(KELVOR_OpMatrix(session, 0, c.pattern.data(), static_cast<uint32_t>(c.count)),
                  0);
        EXPECT_EQ(Writes(), std::vector<std::string>{RelayFrame(0x0013, 65, c.payload)});
        visa.Reset();
    }
}

TEST_F(RelayFrames, Ql712SendsOneFramePerRowGroup) {
    // Z8143: row 2, column 3 is crosspoint word 1 bit 2 (stored bit 3) and row relay word 48
    // bit 6 (stored 7); rows 8-11 use the same words in row group 2's frame. Row 15, column 95
    // of segment 20: word 47 bit 7 and word 48 bit 7 in group 3, board 20.
    struct Case {
        const char *what;
        std::vector<Point> points;
        std::map<int, uint16_t> groups[4];
    };
    const int width = 21 * 96;
    const Case cases[] = {
        {"row group 0", {{2, 3}}, {{{47, 0x0004}, {0, 0x0040}}, {}, {}, {}}},
        {"row 10", {{10, 3}}, {{}, {}, {{47, 0x0004}, {0, 0x0040}}, {}}},
        {"last crosspoint", {{15, 20 * 96 + 95}}, {{}, {}, {}, {{981, 0x0080}, {980, 0x0080}}}},
        {"rows 0 and 4 of one column",
         {{0, 0}, {4, 0}},
         // column 0 row 0: stored bit 8 of word 0; row relay stored bit 5 of word 48.
         {{{48, 0x0080}, {0, 0x0010}}, {{48, 0x0080}, {0, 0x0010}}, {}, {}}},
        {"nothing closed", {}, {{}, {}, {}, {}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Open("QL712");
        AcknowledgeFrames();
        std::vector<uint32_t> pattern(1008, 0);
        for (const Point &p : c.points) Close(pattern, p.row, p.column, width);
        EXPECT_EQ(KELVOR_OpMatrix(session, 2, pattern.data(), 1008), 0);
        std::vector<std::string> expected;
        for (int g = 0; g < 4; ++g)
            expected.push_back(RelayFrame(static_cast<uint16_t>(0x0013 | g << 8), 21 * 49,
                                          c.groups[g]));
        auto writes = Writes();
        ASSERT_EQ(writes.size(), 4u);
        for (int g = 0; g < 4; ++g) {
            EXPECT_EQ(writes[g].size(), 2062u);
            EXPECT_EQ(writes[g], expected[g]) << "group " << g;
        }
        // Each frame is answered before the next goes, and the instrument is held for all four.
        std::vector<std::string> order;
        for (const scripted::Call &call : visa.CallsFor(kRes)) order.push_back(call.function);
        EXPECT_EQ(order, (std::vector<std::string>{"viLock", "viWrite", "viRead", "viWrite",
                                                   "viRead", "viWrite", "viRead", "viWrite",
                                                   "viRead", "viUnlock"}));
        visa.Reset();
    }
}

TEST_F(RelayFrames, Ql712StopsAtTheFirstFailingGroup) {
    Open("QL712");
    visa.QueueReply(kRes, Bytes({0x13, 0}));
    visa.QueueReply(kRes, Bytes({0xFF, 0xFF, 0xFF, 0xFF}));
    uint32_t pattern[1] = {1};
    EXPECT_EQ(KELVOR_OpMatrix(session, 0, pattern, 1), KELVOR_E_ADAPTER);
    auto writes = Writes();
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[1].substr(0, 2), Bytes({0x13, 0x01}));
    EXPECT_TRUE(ExchangeLockIsFree());
}

TEST_F(RelayFrames, Ql713CarriesClosedAuxiliaryChannels) {
    // Z8144: row 7, column 11 closes word 9 bits 13 and 7, column relays word 2 bit 11 and word
    // 7 bit 11. Auxiliary channel 1 is word 0 bit 14, channel 2 word 2 bit 13. B = 10.
    struct Case {
        const char *what;
        std::vector<Point> points;
        uint8_t channel1, channel2;
        std::map<int, uint16_t> payload;
    };
    const Case cases[] = {
        {"row 7 column 11", {{7, 11}}, 0xFF, 0xFF, {{0, 0x2080}, {2, 0x0800}, {7, 0x0800}}},
        {"row 0 column 0 (no column relays)", {{0, 0}}, 0xFF, 0xFF, {{9, 0x0041}}},
        {"row 2 column 6", {{2, 6}}, 0, 0, {{6, 0x0180}, {7, 0x0040}}},
        {"channel 1 only", {}, 1, 0xFF, {{9, 0x4000}}},
        {"both channels and a crosspoint",
         {{7, 11}},
         1,
         1,
         {{0, 0x2080}, {2, 0x0800}, {7, 0x2800}, {9, 0x4000}}},
        {"state 2 is not closed", {}, 2, 2, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Open("QL713");
        AcknowledgeFrames();
        record->cards[0].switchState[0] = c.channel1;
        record->cards[0].switchState[1] = c.channel2;
        std::vector<uint32_t> pattern(3, 0);
        for (const Point &p : c.points) Close(pattern, p.row, p.column, 12);
        EXPECT_EQ(KELVOR_OpMatrix(session, 1, pattern.data(), 3), 0);
        EXPECT_EQ(Writes(), std::vector<std::string>{RelayFrame(0x0013, 10, c.payload)});
        visa.Reset();
    }
}

// Closes whole boards and rows of a QL710 so that exactly `relays` distinct relays are
// energised: boards 0 and 1 whole (164 relays each), then on board 2 rows 0-4 of bank 0
// (22 + 4 x 12 = 70), then crosspoints of row 5 (2 for the first, 1 for each further one).
std::vector<uint32_t> Ql710PatternWithRelays(int relays) {
    std::vector<uint32_t> pattern(32, 0);
    for (int row = 0; row < 12; ++row)
        for (int column = 0; column < 20; ++column) Close(pattern, row, column, 50);
    for (int row = 0; row < 5; ++row)
        for (int column = 20; column < 30; ++column) Close(pattern, row, column, 50);
    int left = relays - 398;
    if (left >= 2) Close(pattern, 5, 20, 50), left -= 2;
    for (int column = 21; left > 0; ++column, --left) Close(pattern, 5, column, 50);
    return pattern;
}

TEST_F(RelayFrames, Ql710ClosedRelayLimit) {
    struct Case {
        const char *model;
        int relays;
        int32_t expected;
    };
    const Case cases[] = {
        {"QL710", 400, 0},
        {"QL710", 401, KELVOR_E_RELAY_LIMIT},
        {"QL710B", 401, KELVOR_E_RELAY_LIMIT},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.model) + " " + std::to_string(c.relays));
        Open(c.model, 0x1F, 2);
        AcknowledgeFrames();
        std::vector<uint32_t> pattern = Ql710PatternWithRelays(c.relays);
        EXPECT_EQ(KELVOR_OpMatrix(session, 0, pattern.data(), 32), c.expected);
        auto writes = Writes();
        if (c.expected == 0) {
            ASSERT_EQ(writes.size(), 1u);
            ASSERT_EQ(writes[0].size(), 124u);
            int bits = 0;
            for (size_t i = 4; i < writes[0].size(); ++i)
                bits += std::popcount(static_cast<unsigned char>(writes[0][i]));
            EXPECT_EQ(bits, c.relays);
        } else {
            EXPECT_TRUE(writes.empty());
        }
        EXPECT_TRUE(ExchangeLockIsFree());
        visa.Reset();
    }
}

TEST_F(RelayFrames, Ql712HasNoRelayLimit) {
    Open("QL712");
    AcknowledgeFrames();
    std::vector<uint32_t> pattern(1008, 0xFFFFFFFFu);
    EXPECT_EQ(KELVOR_OpMatrix(session, 0, pattern.data(), 1008), 0);
    auto writes = Writes();
    ASSERT_EQ(writes.size(), 4u);
    // Every group: 48 crosspoint words of 8 relays and the row word with 4 relays, per board.
    for (const std::string &frame : writes) {
        int bits = 0;
        for (size_t i = 4; i < frame.size(); ++i)
            bits += std::popcount(static_cast<unsigned char>(frame[i]));
        EXPECT_EQ(bits, 21 * (48 * 8 + 4));
    }
}

TEST_F(RelayFrames, CardChecksComeBeforeAnyExchange) {
    struct Case {
        const char *what;
        const char *model;
        bool open;
        int32_t card;
        int32_t expected;
    };
    const Case cases[] = {
        {"card 3", "QL710", true, 3, KELVOR_E_PARAMETER},
        {"card -1", "QL710", true, -1, KELVOR_E_PARAMETER},
        {"card 0 not opened", "QL710", false, 0, KELVOR_E_NO_TYPE0_CARD},
        {"card 1 without boards", "QL710", true, 1, KELVOR_E_NO_TYPE1_CARD},
        {"card 2 without boards", "QL710B", true, 2, KELVOR_E_NO_TYPE2_CARD},
        {"QL712 not opened", "QL712", false, 0, KELVOR_E_NO_TYPE0_CARD},
        {"QL713 card 3 is card 0", "QL713", false, 3, KELVOR_E_NO_TYPE0_CARD},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.open)
            Open(c.model);
        else
            Add(c.model);
        uint32_t pattern[1] = {1};
        EXPECT_EQ(KELVOR_OpMatrix(session, c.card, pattern, 1), c.expected);
        EXPECT_TRUE(visa.CallsFor(kRes).empty());
        visa.Reset();
    }

    // Card 1 with a board present cannot be driven by frames.
    Open("QL710");
    record->cards[1].slotPresent[0] = 1;
    uint32_t pattern[1] = {1};
    EXPECT_EQ(KELVOR_OpMatrix(session, 1, pattern, 1), KELVOR_E_UNKNOWN_CARD_TYPE);
    EXPECT_TRUE(visa.CallsFor(kRes).empty());
}

TEST_F(RelayFrames, ArgumentsAndTransportFailures) {
    Open("QL710", 0x1F, 2);
    EXPECT_EQ(KELVOR_OpMatrix(session + 1, 0, nullptr, 0), KELVOR_E_HANDLE);
    EXPECT_EQ(KELVOR_OpMatrix(session, 0, nullptr, 2), KELVOR_E_PARAMETER);
    EXPECT_TRUE(visa.CallsFor(kRes).empty());

    // A NULL pattern with count 0 sends everything open.
    AcknowledgeFrames();
    EXPECT_EQ(KELVOR_OpMatrix(session, 0, nullptr, 0), 0);
    EXPECT_EQ(Writes(), std::vector<std::string>{RelayFrame(0x0013, 60)});

    visa.Reset();
    Open("QL710", 0x1F, 2);
    uint32_t pattern[1] = {0};
    visa.Fail("viWrite", visa::kErrorTimeout, kRes);
    EXPECT_EQ(KELVOR_OpMatrix(session, 0, pattern, 1), KELVOR_E_SEND_FAIL);
    EXPECT_EQ(KELVOR_OpMatrix(session, 0, pattern, 1), KELVOR_E_RECEIVE_FAIL);  // no reply
    EXPECT_TRUE(ExchangeLockIsFree());
}

TEST(RelayFrameBuilder, DescendingWordsPerBoardAndGroupCodes) {
    DriverWords grid{};
    grid.words[0][0] = 0x0001;
    grid.words[0][2] = 0x0300;
    grid.words[1][1] = 0x8000;
    grid.words[1][3 + 1] = 0x0042;  // group 1 of a 3-word layout: driver word 1
    uint8_t frame[kRelayFrameSize];
    BuiltFrame group0 = BuildRelayStateFrame(grid, 2, 3, 0, frame);
    EXPECT_EQ(group0.length, 16);
    EXPECT_EQ(group0.closedRelays, 4);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(frame), 16),
              Bytes({0x13, 0, 12, 0, 0x00, 0x03, 0, 0, 0x01, 0, 0, 0, 0, 0x80, 0, 0}));
    BuiltFrame group1 = BuildRelayStateFrame(grid, 2, 3, 1, frame);
    EXPECT_EQ(group1.closedRelays, 2);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(frame), 16),
              Bytes({0x13, 1, 12, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x42, 0, 0, 0}));
    // A frame that does not fit is not built.
    EXPECT_EQ(BuildRelayStateFrame(grid, 21, 50, 0, frame).length, 0);
}

}  // namespace

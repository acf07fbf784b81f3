// Relay-state queries: the query texts, the parsing of the replies and the bounds on what is
// written into the caller's arrays.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kelvor.h"
#include "switching_fixtures.h"

using namespace kelvor;
using namespace switching_test;

namespace {

// The exact text KELVOR_GetPointState must write, checked against the recorded writes.
constexpr char kPointQuery[] = ":ROUTe:CLOSe:STATe:POINt:BIT?\n";
// Sentinel that marks output elements the call must not have written.
constexpr uint32_t kUnwritten = 0xDEADBEEF;

// Joins the integers first..last with the separator; Numbers(1, 3) is "1,2,3".
std::string Numbers(int first, int last, const std::string &separator = ",") {
    std::string text;
    for (int i = first; i <= last; ++i) text += (i == first ? "" : separator) + std::to_string(i);
    return text;
}

class Queries : public SwitchingTest {};

// Taken together the cases show how reply fields are parsed. An optional 0x or 0X prefix is
// allowed and digits are hexadecimal. Empty fields are skipped. Values over 32 bits saturate to
// 0xFFFFFFFF. A field parses up to its first non-hex character (0 if there is none). At most
// patternWords words are kept. Before card open nothing is read.
TEST_F(Queries, PointStateWords) {
    struct Case {
        const char *what;
        const char *model;
        bool open;
        std::string reply;
        std::vector<uint32_t> words;
    };
    const Case cases[] = {
        {"three fields", "QL713B", true, "0x0000000F,0X00000001,00000000\n", {15, 1, 0}},
        {"empty fields skipped", "QL713B", true, ",,0xA,, ff\n", {10, 255}},
        {"saturates", "QL713H", true, "1FFFFFFFF,0xFFFFFFFF\n", {0xFFFFFFFF, 0xFFFFFFFF}},
        {"not a number", "QL713H", true, "zz,0x12q\n", {0, 0x12}},
        {"at most the pattern words (QL713H: 3)", "QL713H", true, "1,2,3,4,5\n", {1, 2, 3}},
        {"QL713B takes 4", "QL713B", true, "1,2,3,4,5\n", {1, 2, 3, 4}},
        {"nothing before card open", "QL713B", false, "1,2\n", {}},
        {"empty reply", "QL713B", true, "", {}},
        // Zeros in front, however many, leave the value as it is; the 5,000 of the second field
        // arrive over several reads.
        {"zero-padded fields", "QL713B", true,
         "0x" + std::string(40, '0') + "1F,0X" + std::string(5000, '0') + "1," +
             std::string(100, '0') + "ABCDEF01\n",
         {0x1F, 1, 0xABCDEF01}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.open)
            Open(c.model);
        else
            Add(c.model);
        visa.OnWrite(kRes, kPointQuery, c.reply);
        // The count starts at -5 and the words at the sentinel, so the test can check both that
        // the count is overwritten and that nothing is written past it.
        std::vector<uint32_t> words(8, kUnwritten);
        int32_t count = -5;
        EXPECT_EQ(KELVOR_GetPointState(session, &count, words.data()), 0);
        EXPECT_EQ(Writes(), std::vector<std::string>{kPointQuery});
        ASSERT_EQ(count, static_cast<int32_t>(c.words.size()));
        std::vector<uint32_t> expected = c.words;
        expected.resize(8, kUnwritten);
        EXPECT_EQ(words, expected);
        visa.Reset();
    }
}

// In every case the returned count is one less than the number of values written, and -1 for an
// empty reply. Each value keeps only its low byte: 257 gives 1, -1 gives 0xFF, 256 gives 0 and x
// gives 0. QL713H writes at most 132 values even when 200 arrive.
TEST_F(Queries, RelayPositionsOfQl713Models) {
    struct Case {
        const char *what;
        const char *model;
        bool open;
        std::string query;
        std::string reply;
        int32_t count;
        std::vector<uint8_t> states;  // the first values written
        size_t written;
    };
    const Case cases[] = {
        {"QL713B, 152 values", "QL713B", true,
         ":ROUTe:CLOSe:STATe:Relay? (@" + Numbers(1, 152) + ")\n", Numbers(1, 152) + "\n", 151,
         {1, 2, 3}, 152},
        {"QL713H, more values than relays", "QL713H", true,
         ":ROUTe:CLOSe:STATe:Relay? (@" + Numbers(1, 132) + ")\n", Numbers(1, 200), 131,
         {1, 2, 3}, 132},
        {"low bytes, signs and blanks", "QL713B", true,
         ":ROUTe:CLOSe:STATe:Relay? (@" + Numbers(1, 152) + ")\n", " 257,-1,+7,x,3\r\n", 4,
         {1, 0xFF, 7, 0, 3}, 5},
        {"before card open", "QL713H", false, ":ROUTe:CLOSe:STATe:Relay? (@1)\n", "1,0,1\n", 0,
         {1}, 1},
        {"empty reply", "QL713B", true,
         ":ROUTe:CLOSe:STATe:Relay? (@" + Numbers(1, 152) + ")\n", "", -1, {}, 0},
        {"zero-padded values", "QL713H", true,
         ":ROUTe:CLOSe:STATe:Relay? (@" + Numbers(1, 132) + ")\n",
         std::string(40, '0') + "1, " + std::string(2000, '0') + "255,+" + std::string(40, '0') +
             "256\n",
         2, {1, 255, 0}, 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.open)
            Open(c.model);
        else
            Add(c.model);
        visa.OnWrite(kRes, c.query, c.reply);
        // The buffer is much longer than any reply, and the 0xEE filler past the expected length
        // catches overruns.
        std::vector<uint8_t> states(800, 0xEE);
        int32_t count = -5;
        EXPECT_EQ(KELVOR_GetRelayPosition(session, 2, &count, states.data()), 0);
        EXPECT_EQ(Writes(), std::vector<std::string>{c.query});
        EXPECT_EQ(count, c.count);
        for (size_t i = 0; i < c.states.size(); ++i) EXPECT_EQ(states[i], c.states[i]) << i;
        for (size_t i = c.written; i < states.size(); ++i)
            ASSERT_EQ(states[i], 0xEE) << "written past " << c.written;
        visa.Reset();
    }
}

// Each value in the reply is its slot's number, so every copied run shows which slot it came from.
TEST_F(Queries, RelayPositionsOfQl711FittedSlots) {
    // Slot s reports the value s for each of its 178 relays: 1424 bytes, more than one read
    // takes, and all of it arrives.
    std::string reply;
    for (int slot = 0; slot < 4; ++slot)
        for (int i = 0; i < 178; ++i) reply += std::to_string(slot) + ",";
    struct Case {
        const char *what;
        bool open;
        std::vector<int> fitted;
        std::vector<std::pair<uint8_t, int>> runs;  // value, how many
    };
    const Case cases[] = {
        {"slots 0 and 2", true, {0, 2}, {{0, 178}, {2, 178}}},
        {"slot 1 only", true, {1}, {{1, 178}}},
        {"all four", true, {0, 1, 2, 3}, {{0, 178}, {1, 178}, {2, 178}, {3, 178}}},
        {"slot 3, the tail of the reply", true, {3}, {{3, 178}}},
        {"before card open", false, {}, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        InstrumentRecord &r = c.open ? Open("QL711") : Add("QL711");
        // Every slot is first marked unfitted with 0xFF, then only the listed ones are set to 1.
        // Only the runs of fitted slots are copied, in slot order, and here the count equals the
        // number of values copied.
        std::memset(r.cards[0].slotPresent, 0xFF, sizeof r.cards[0].slotPresent);
        for (int slot : c.fitted) r.cards[0].slotPresent[slot] = 1;
        // Clears the calls recorded so far, so Writes sees only this query.
        visa.ClearCalls();
        visa.OnWrite(kRes, ":ROUTe:CLOSe:Relay?\n", reply);
        std::vector<uint8_t> states(800, 0xEE);
        int32_t count = -5;
        EXPECT_EQ(KELVOR_GetRelayPosition(session, 0, &count, states.data()), 0);
        EXPECT_EQ(Writes(), std::vector<std::string>{":ROUTe:CLOSe:Relay?\n"});
        std::vector<uint8_t> expected;
        for (const auto &[value, n] : c.runs) expected.insert(expected.end(), n, value);
        EXPECT_EQ(count, static_cast<int32_t>(expected.size()));
        expected.resize(800, 0xEE);
        EXPECT_EQ(states, expected);
        visa.Reset();
    }
}

// Each case needs status, count and the first element of both output arrays to come back
// untouched. Unsupported models must also make no VISA call at all.
TEST_F(Queries, ErrorsLeaveTheOutputsAlone) {
    struct Case {
        const char *what;
        const char *model;
        bool pointState;
        bool failWrite;
        int32_t expected;
    };
    const Case cases[] = {
        {"point state on QL710", "QL710", true, false, KELVOR_E_NOT_SUPPORTED},
        {"point state on QL711", "QL711", true, false, KELVOR_E_NOT_SUPPORTED},
        {"positions on QL712", "QL712", false, false, KELVOR_E_NOT_SUPPORTED},
        {"positions on QL713", "QL713", false, false, KELVOR_E_NOT_SUPPORTED},
        {"point state write fails", "QL713B", true, true, KELVOR_E_SEND_FAIL},
        {"point state silent", "QL713H", true, false, KELVOR_E_RECEIVE_FAIL},
        {"positions write fails", "QL711", false, true, KELVOR_E_SEND_FAIL},
        {"positions silent", "QL713B", false, false, KELVOR_E_RECEIVE_FAIL},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Open(c.model);
        // The scripted viWrite on the resource times out, which has to come back as
        // KELVOR_E_SEND_FAIL. With no reply scripted, the silent cases must give
        // KELVOR_E_RECEIVE_FAIL.
        if (c.failWrite) visa.Fail("viWrite", visa::kErrorTimeout, kRes);
        int32_t count = -5;
        uint32_t words[4] = {kUnwritten, kUnwritten, kUnwritten, kUnwritten};
        uint8_t states[4] = {0xEE, 0xEE, 0xEE, 0xEE};
        int32_t status = c.pointState ? KELVOR_GetPointState(session, &count, words)
                                      : KELVOR_GetRelayPosition(session, 0, &count, states);
        EXPECT_EQ(status, c.expected);
        EXPECT_EQ(count, -5);
        EXPECT_EQ(words[0], kUnwritten);
        EXPECT_EQ(states[0], 0xEE);
        if (c.expected == KELVOR_E_NOT_SUPPORTED) {
            EXPECT_TRUE(visa.CallsFor(kRes).empty());
        }
        visa.Reset();
    }

    Open("QL713B");
    int32_t count = 0;
    uint32_t words[4];
    uint8_t states[4];
    // A null count or a null array is rejected as KELVOR_E_PARAMETER. A session one past the open
    // one is KELVOR_E_HANDLE. None of these calls reach the instrument.
    EXPECT_EQ(KELVOR_GetPointState(session, nullptr, words), KELVOR_E_PARAMETER);
    EXPECT_EQ(KELVOR_GetPointState(session, &count, nullptr), KELVOR_E_PARAMETER);
    EXPECT_EQ(KELVOR_GetRelayPosition(session, 0, nullptr, states), KELVOR_E_PARAMETER);
    EXPECT_EQ(KELVOR_GetRelayPosition(session, 0, &count, nullptr), KELVOR_E_PARAMETER);
    EXPECT_EQ(KELVOR_GetPointState(session + 1, &count, words), KELVOR_E_HANDLE);
    EXPECT_EQ(KELVOR_GetRelayPosition(session + 1, 0, &count, states), KELVOR_E_HANDLE);
    EXPECT_TRUE(visa.CallsFor(kRes).empty());
}

}  // namespace

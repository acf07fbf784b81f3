// Route commands of QL711, QL713B and QL713H through KELVOR_OpMatrix, KELVOR_OpSwitch and
// KELVOR_Clear: exact texts, the cut, the stored pattern, the auxiliary channels and the error
// drain.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kelvor.h"
#include "switching_fixtures.h"

using namespace kelvor;
using namespace switching_test;
using testing_support::ExchangeLockIsFree;

namespace {

class Routes : public SwitchingTest {};

// The full message: route head, comma-separated list, closing parenthesis and newline, then the
// suffix.
std::string Route(const std::string &list) { return kRouteHead + list + ")\n" + kRouteSuffix; }
const std::string kOpenAllMessage = std::string(kOpenAll) + kRouteSuffix;

TEST_F(Routes, FullRouteTexts) {
    struct Case {
        const char *what;
        const char *model;
        std::vector<uint32_t> words;
        uint32_t count;
        uint8_t channel1, channel2;
        std::string message;
    };
    // QL713 crosspoint p is written as column p % 12 + 1 "!" row p / 12 + 1: p 13 gives 2!2, p 119
    // (word 3 bit 23) gives 12!10 and p 95 (word 2 bit 31) gives 12!8. Channels follow the
    // crosspoints as 1!0 and 2!0 when their state is 1; 0 and 0xFF both leave them out.
    const Case cases[] = {
        {"bits 0 and 13", "QL713B", {0x2001}, 1, 0xFF, 0xFF, Route("1!1,2!2")},
        {"last crosspoint of QL713B", "QL713B", {0, 0, 0, 1u << 23}, 4, 0xFF, 0xFF,
         Route("12!10")},
        {"bits beyond 120 ignored", "QL713B", {0, 0, 0, 0xFF000000u}, 4, 0xFF, 0xFF,
         kOpenAllMessage},
        {"count above 4 uses 4 words", "QL713B", {0, 0, 0, 0, 1}, 5, 0xFF, 0xFF,
         kOpenAllMessage},
        {"nothing closed", "QL713H", {0, 0, 0}, 3, 0xFF, 0xFF, kOpenAllMessage},
        {"channel 2 only", "QL713H", {0}, 1, 0, 1, Route("2!0")},
        {"crosspoints then channels", "QL713H", {0x3, 0, 1u << 31}, 3, 1, 1,
         Route("1!1,2!1,12!8,1!0,2!0")},
        {"QL713B has no channels", "QL713B", {0x1}, 1, 1, 1, Route("1!1")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        InstrumentRecord &r = Open(c.model);
        AnswerRoutes();
        r.cards[0].switchState[0] = c.channel1;
        r.cards[0].switchState[1] = c.channel2;
        // pattern[4] lies past QL713B's four pattern words, so the five-word case must leave this
        // marker in place.
        r.cards[0].pattern[4] = 0xABCD;
        EXPECT_EQ(KELVOR_OpMatrix(session, 2, c.words.data(), c.count), 0);
        EXPECT_EQ(Writes(), std::vector<std::string>{c.message});
        // The words used are stored; the rest of the stored pattern is kept.
        uint32_t stored = std::min<uint32_t>(c.count, r.cards[0].patternWords);
        for (uint32_t i = 0; i < stored; ++i) EXPECT_EQ(r.cards[0].pattern[i], c.words[i]);
        EXPECT_EQ(r.cards[0].pattern[4], 0xABCDu);
        // The call must release the exchange lock after its write and reads.
        EXPECT_TRUE(ExchangeLockIsFree());
        visa.Reset();
    }
}

TEST_F(Routes, ShortRouteTextAndItsCut) {
    // QL711: 10 rows of 48 columns; crosspoint p is column p % 48 + 1, row p / 48 + 1.
    InstrumentRecord &r = Open("QL711");
    AnswerRoutes();
    uint32_t some[15] = {};
    // Worked mapping: p 31 is 32!1, p 48 is 1!2 and p 479 is 48 % ... that is, 479 % 48 + 1 = 48
    // and 479 / 48 + 1 = 10, giving 48!10.
    some[0] = 0x80000001u;  // p 0 and 31
    some[1] = 0x00010000u;  // p 48
    some[14] = 0x80000000u;  // p 479
    EXPECT_EQ(KELVOR_OpMatrix(session, 1, some, 15), 0);
    EXPECT_EQ(Writes(), std::vector<std::string>{Route("1!1,32!1,1!2,48!10")});
    // QL711 keeps no stored pattern, so word 0 stays 0 even though bit 0 was sent.
    EXPECT_EQ(r.cards[0].pattern[0], 0u);  // QL711 does not store the pattern

    // All 480 closed: the list grows up to 1500 characters inside one word, the rest of that
    // word is dropped, and every later word adds only its first crosspoint.
    visa.ClearCalls();
    uint32_t all[15];
    for (uint32_t &w : all) w = 0xFFFFFFFFu;
    EXPECT_EQ(KELVOR_OpMatrix(session, 0, all, 15), 0);
    std::string expected = kRouteHead;
    bool cut = false;
    // Rebuilds the rule: crosspoints are appended until the text reaches 1500 characters, then the
    // rest of that word is skipped. In each later word the first crosspoint is appended, the text
    // is still at least 1500, and that word breaks off too.
    for (int word = 0; word < 15; ++word) {
        for (int bit = 0; bit < 32; ++bit) {
            int p = 32 * word + bit;
            if (p != 0) expected += ",";
            expected += std::to_string(p % 48 + 1) + "!" + std::to_string(p / 48 + 1);
            if (expected.size() >= 1500) {
                cut = true;
                break;
            }
        }
    }
    expected += ")\n";
    expected += kRouteSuffix;
    ASSERT_EQ(Writes().size(), 1u);
    EXPECT_EQ(Writes()[0], expected);
    EXPECT_TRUE(cut);
    // The cut lands in word 9 (p 288..319); words 10 to 14 add p 320, 352, ... 448.
    EXPECT_NE(Writes()[0].find(",33!7,17!8,1!9,33!9,17!10)\n"), std::string::npos);
}

// Without card open, or with count 0, OpMatrix returns -1 and makes no VISA call.
TEST_F(Routes, NothingToSendBeforeCardOpenOrWithoutWords) {
    struct Case {
        const char *what;
        const char *model;
        bool open;
        uint32_t count;
    };
    const Case cases[] = {
        {"QL711 not opened", "QL711", false, 1},   {"QL713B not opened", "QL713B", false, 1},
        {"QL713H count 0", "QL713H", true, 0},     {"QL711 count 0", "QL711", true, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.open)
            Open(c.model);
        else
            Add(c.model);
        uint32_t words[1] = {1};
        EXPECT_EQ(KELVOR_OpMatrix(session, 0, words, c.count), -1);
        EXPECT_TRUE(visa.CallsFor(kRes).empty());
        visa.Reset();
    }
}

TEST_F(Routes, ErrorCountAndDrain) {
    const std::string next = ":SYSTem:ERRor:Next?\n";
    // Joins times copies of text into one string, standing for that many queries carried in a
    // single write.
    auto repeat = [](const std::string &text, int times) {
        std::string out;
        for (int i = 0; i < times; ++i) out += text;
        return out;
    };
    struct Case {
        const char *what;
        std::vector<std::string> replies;  // queued in order
        int32_t expected;
        std::vector<std::string> laterWrites;  // after the route write
        const char *lastError;
    };
    // The first reply line answers the completion query and the second holds the error count. Each
    // counted error adds one error query, all sent in one write, up to 204 even when 300 are
    // counted. The last error's quoted text becomes the last error. A count that does not parse
    // reads as 0. A missing count or missing error texts give KELVOR_E_RECEIVE_FAIL.
    const Case cases[] = {
        {"no errors", {"1\n0\n"}, 0, {}, "MCU no error"},
        {"count with CR LF and blanks", {"1\r\n  0 \r\n"}, 0, {}, "MCU no error"},
        {"two errors",
         {"1\n2\n", "-113,\"Undefined header\"\n-222,\"Data out of range\"\n"},
         KELVOR_E_INSTRUMENT_ERROR,
         {repeat(next, 2)},
         "\"Data out of range\""},
        {"count in a reply of its own", {"1\n", "1\n", "-100,\"Command error\"\n"},
         KELVOR_E_INSTRUMENT_ERROR, {next}, "\"Command error\""},
        {"count reply of its own reads 0", {"1\n", "0\n"}, 0, {}, "MCU no error"},
        {"count not a number", {"1\nnone\n"}, 0, {}, "MCU no error"},
        {"more errors than one write holds", {"1\n300\n", "-350,\"Queue overflow\"\n"},
         KELVOR_E_INSTRUMENT_ERROR, {repeat(next, 204)}, "\"Queue overflow\""},
        {"count reply never comes", {"1\n"}, KELVOR_E_RECEIVE_FAIL, {}, "MCU no error"},
        {"error texts never come", {"1\n1\n"}, KELVOR_E_RECEIVE_FAIL, {next}, "MCU no error"},
        // An empty "*OPC?" answer is still line 1: the count is on line 2.
        {"empty first line, two errors",
         {"\n2\n", "-113,\"Undefined header\"\n-222,\"Data out of range\"\n"},
         KELVOR_E_INSTRUMENT_ERROR,
         {repeat(next, 2)},
         "\"Data out of range\""},
        {"blank first line, no errors", {" \r\n0\r\n"}, 0, {}, "MCU no error"},
        {"empty count line", {"1\n\n"}, 0, {}, "MCU no error"},
        // A serial line ends each read at a line end: an empty answer, then the count.
        {"empty answer alone, count next", {"\n", "1\n", "-100,\"Command error\"\n"},
         KELVOR_E_INSTRUMENT_ERROR, {next}, "\"Command error\""},
        {"count with zeros in front", {"1\n" + std::string(100, '0') + "3\n", "-1,\"a\"\n"},
         KELVOR_E_INSTRUMENT_ERROR, {repeat(next, 3)}, "\"a\""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        InstrumentRecord &r = Open("QL713B");
        for (const std::string &reply : c.replies) visa.QueueReply(kRes, reply);
        uint32_t words[1] = {0x1};
        EXPECT_EQ(KELVOR_OpMatrix(session, 0, words, 1), c.expected);
        std::vector<std::string> writes = {Route("1!1")};
        writes.insert(writes.end(), c.laterWrites.begin(), c.laterWrites.end());
        EXPECT_EQ(Writes(), writes);
        // All queued replies must be used up, so none is left to be read as the answer to a later
        // command.
        EXPECT_EQ(visa.PendingReplies(kRes), 0u);  // every reply read, none left for later
        EXPECT_EQ(r.cards[0].pattern[0], c.expected == 0 ? 1u : 0u);  // stored on success only
        EXPECT_TRUE(ExchangeLockIsFree());
        char text[256];
        EXPECT_EQ(KELVOR_GetLastError(session, text, sizeof text), 0);
        EXPECT_STREQ(text, c.lastError);
        visa.Reset();
    }
}

// Whichever of viWrite or viRead fails, the failing call must be second to last and viUnlock last:
// the lock is released and the pattern is not stored.
TEST_F(Routes, RouteWriteOrReadFails) {
    struct Case {
        const char *function;
        int32_t expected;
    };
    for (const Case &c : {Case{"viWrite", KELVOR_E_SEND_FAIL}, Case{"viRead", KELVOR_E_RECEIVE_FAIL}}) {
        SCOPED_TRACE(c.function);
        InstrumentRecord &r = Open("QL713B");
        AnswerRoutes();
        visa.Fail(c.function, visa::kErrorTimeout, kRes);
        uint32_t words[1] = {0x1};
        EXPECT_EQ(KELVOR_OpMatrix(session, 0, words, 1), c.expected);
        const std::vector<scripted::Call> calls = visa.CallsFor(kRes);
        ASSERT_GE(calls.size(), 3u);
        EXPECT_EQ(calls[calls.size() - 2].function, c.function);
        EXPECT_EQ(calls.back().function, "viUnlock");
        EXPECT_EQ(r.cards[0].pattern[0], 0u);
        EXPECT_TRUE(ExchangeLockIsFree());
        visa.Reset();
    }
}

// In these calls the third and fourth arguments pick row and column, so p = (row - 1) * 12 +
// (column - 1): row 2, column 1 is p 12, giving 0x1001 and 1!2. Any nonzero last argument closes
// (7 acts like 1). With 1 as the second argument the call sets channel 2's state instead. Each
// call resends the whole stored pattern with its channels.
TEST_F(Routes, OpSwitchEditsAndResendsTheStoredPattern) {
    InstrumentRecord &r = Open("QL713H");
    AnswerRoutes();
    EXPECT_EQ(KELVOR_OpSwitch(session, 0, 0, 1, 1, 1), 0);
    EXPECT_EQ(r.cards[0].pattern[0], 0x1u);
    EXPECT_EQ(KELVOR_OpSwitch(session, 0, 0, 2, 1, 7), 0);
    EXPECT_EQ(r.cards[0].pattern[0], 0x1001u);
    EXPECT_EQ(KELVOR_OpSwitch(session, 2, 1, 2, 99, 1), 0);  // channel 2 closed
    EXPECT_EQ(r.cards[0].switchState[1], 1);
    EXPECT_EQ(KELVOR_OpSwitch(session, 0, 0, 1, 1, 0), 0);
    EXPECT_EQ(r.cards[0].pattern[0], 0x1000u);
    EXPECT_EQ(KELVOR_OpSwitch(session, 0, 1, 2, 0, 0), 0);  // channel 2 open
    EXPECT_EQ(r.cards[0].switchState[1], 0);
    EXPECT_EQ(Writes(), (std::vector<std::string>{Route("1!1"), Route("1!1,1!2"),
                                                  Route("1!1,1!2,2!0"), Route("1!2,2!0"),
                                                  Route("1!2")}));

    // Any other kind on QL713H does nothing.
    visa.ClearCalls();
    // Second argument 2 is neither a crosspoint nor a channel: it changes nothing and makes no
    // VISA call.
    EXPECT_EQ(KELVOR_OpSwitch(session, 0, 2, 1, 1, 1), 0);
    EXPECT_TRUE(visa.CallsFor(kRes).empty());
}

TEST_F(Routes, ClearKeepsLaterStoredWords) {
    InstrumentRecord &r = Open("QL713B");
    AnswerRoutes();
    // Row 3, column 9 is p (3 - 1) * 12 + 8 = 32, bit 0 of word 1, sent as 9!3.
    EXPECT_EQ(KELVOR_OpSwitch(session, 0, 0, 3, 9, 1), 0);  // p 32: word 1 bit 0
    EXPECT_EQ(KELVOR_OpSwitch(session, 0, 0, 1, 2, 1), 0);  // p 1
    // Clear with 1 sends the open-all message and zeroes stored word 0 but keeps word 1. That is
    // why the next OpSwitch sends 9!3 again next to 1!1.
    EXPECT_EQ(KELVOR_Clear(session, 1), 0);
    EXPECT_EQ(r.cards[0].pattern[0], 0u);
    EXPECT_EQ(r.cards[0].pattern[1], 1u);
    EXPECT_EQ(KELVOR_OpSwitch(session, 0, 0, 1, 1, 1), 0);
    EXPECT_EQ(Writes(), (std::vector<std::string>{Route("9!3"), Route("2!1,9!3"), kOpenAllMessage,
                                                  Route("1!1,9!3")}));
}

TEST_F(Routes, ClearOpensQl713hChannels) {
    InstrumentRecord &r = Open("QL713H");
    AnswerRoutes();
    // Both channels of every card are closed first, so the test can see Clear reset each of them
    // to 0xFF.
    for (CardState &card : r.cards) card.switchState[0] = card.switchState[1] = 1;
    EXPECT_EQ(KELVOR_Clear(session, 0), 0);
    for (const CardState &card : r.cards) {
        EXPECT_EQ(card.switchState[0], 0xFF);
        EXPECT_EQ(card.switchState[1], 0xFF);
    }
    EXPECT_EQ(Writes(), std::vector<std::string>{kOpenAllMessage});
    // A session one past the open one is rejected as KELVOR_E_HANDLE.
    EXPECT_EQ(KELVOR_Clear(session + 1, 0), KELVOR_E_HANDLE);
}

}  // namespace

/*
 * Exercises the relay-counter calls KELVOR_GetRelayCount, KELVOR_ResetSpecifeidRelayCount and
 * KELVOR_ResetAllRelayCount against a scripted VISA layer. Each test installs an instrument record
 * through the InstrumentTest fixture and scripts replies keyed by the exact command text written.
 * It then calls the API with the record's session and checks the status, the stored values, the
 * sequence of writes and that the exchange lock was released. QL711 replies are split into
 * per-slot runs using the card's relay count and segments per row, while QL713B and QL713H replies
 * are stored value by value. Loops over cases call SetUp() again so each case starts from a fresh
 * record and script.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "fixtures.h"
#include "kelvor.h"
#include "visa/visa_types.h"

using namespace kelvor;
using testing_support::ExchangeLockIsFree;

namespace {

constexpr char kRes[] = "USB0::0x1AB1::0x0E11::RC1::INSTR";
// The two model families query with texts that differ only in the case of the last word. Scripting
// a reply for each lets one case table below serve both families.
const std::string kQueryQl711 = ":ROUTe:LIFEtime:Relay:All?\n";
const std::string kQueryQl713 = ":ROUTe:LIFEtime:Relay:ALL?\n";
const std::string kResetAll = ":ROUTe:LIFEtime:RESEt:All\n";
const std::string kOpc = "*OPC?\n";
const std::string kErrorCount = ":SYSTem:ERRor:COUNt?\n";
const std::string kErrorNext = ":SYSTem:ERRor:Next?\n";
// Sentinel written into every output entry before a call. An entry still equal to it afterward was
// never stored, which is how the tests detect writes past the expected end.
constexpr int32_t kUntouched = -7;

class RelayCounters : public testing_support::InstrumentTest {
protected:
    // A QL711 whose card 0 was opened with the given slots present.
    InstrumentRecord &OpenedQl711(std::initializer_list<int> present) {
        InstrumentRecord &record = Install(kRes, "QL711");
        // 712 relays over the 4 segments per row that the first test asserts gives 178 counters
        // for each slot position.
        record.cards[0].relayCount = 712;
        for (int slot : present) record.cards[0].slotPresent[slot] = 1;
        return record;
    }
    // Eight spare entries past the documented maximum let a test see whether a call stores beyond
    // KELVOR_MAX_RELAY_COUNTERS.
    std::vector<int32_t> values = std::vector<int32_t>(KELVOR_MAX_RELAY_COUNTERS + 8, kUntouched);
    int32_t count = kUntouched;
};

TEST_F(RelayCounters, Ql711TakesRelayCountOverSegmentsCountersPerSlot) {
    InstrumentRecord &record = OpenedQl711({0, 1});
    ASSERT_EQ(record.cards[0].segmentsPerRow, 4);  // 712 / 4 = 178 counters per slot
    // Two slot positions' worth (one read holds at most 1024 bytes): slot 0 counts 0..4,
    // slot 1 counts 5..9.
    std::string reply;
    // k = 177 gives 2 and k = 178 gives 5 + 3 = 8, so a run shifted by one slot position would
    // fail the per-index check below.
    for (int k = 0; k < 2 * 178; ++k) reply += std::to_string(k < 178 ? k % 5 : 5 + k % 5) + ",";
    // Replaces the final comma with the line terminator the instrument would send.
    reply.back() = '\n';
    // Keeps the reply within one 1024-byte read so this test covers the single-read path.
    ASSERT_LE(reply.size(), 1024u);
    visa.OnWrite(kRes, kQueryQl711, reply);

    ASSERT_EQ(KELVOR_GetRelayCount(record.session, 0, &count, values.data()), 0);
    EXPECT_EQ(count, 2 * 178);
    for (int k = 0; k < 2 * 178; ++k) ASSERT_EQ(values[k], k < 178 ? k % 5 : 5 + k % 5) << k;
    // Index 356 is one past the 2 × 178 values, so it must still hold the sentinel.
    EXPECT_EQ(values[356], kUntouched);
    // The query is the only frame written; reading counters needs no confirmation step.
    EXPECT_EQ(visa.Writes(kRes), std::vector<std::string>{kQueryQl711});
    EXPECT_TRUE(ExchangeLockIsFree());
}

TEST_F(RelayCounters, Ql711FullReplyOfManyReadsArrivesWholeAndLeavesNothingBehind) {
    // Four fitted slots of realistic counters: 712 values of seven digits, about 5.7 KB, far
    // more than one 1024-byte read (or the 4096-byte reply buffer) holds.
    InstrumentRecord &record = OpenedQl711({0, 1, 2, 3});
    std::string reply;
    // Each value is seven digits plus a comma, 8 bytes, so 712 values make 5696 bytes.
    for (int k = 0; k < 712; ++k) reply += std::to_string(1000000 + k) + ",";
    reply.back() = '\n';
    ASSERT_GT(reply.size(), 5000u);
    visa.OnWrite(kRes, kQueryQl711, reply);
    // These answer the confirmation and error-count exchanges of the reset below.
    visa.OnWrite(kRes, kOpc, "1\n");
    visa.OnWrite(kRes, kErrorCount, "0\n");

    ASSERT_EQ(KELVOR_GetRelayCount(record.session, 0, &count, values.data()), 0);
    EXPECT_EQ(count, 712);
    for (int k = 0; k < 712; ++k) ASSERT_EQ(values[k], 1000000 + k) << k;
    EXPECT_EQ(values[712], kUntouched);
    size_t reads = 0;
    for (const scripted::Call &call : visa.CallsFor(kRes)) reads += call.function == "viRead";
    // Ceiling division: 5696 bytes in 1024-byte reads is 6 reads, so the reply was read to its end
    // and no further.
    EXPECT_EQ(reads, (reply.size() + 1023) / 1024);

    // The next exchange reads its own answers, not the tail of the counters.
    EXPECT_EQ(KELVOR_ResetAllRelayCount(record.session), 0);
    EXPECT_TRUE(ExchangeLockIsFree());
}

TEST_F(RelayCounters, Ql711SlotsThatAreAbsentAreSkippedInTheReply) {
    struct Case {
        const char *name;
        std::function<void(InstrumentRecord &)> setup;
        std::string reply;
        std::vector<int32_t> expected;
    };
    // relayCount 8 over 4 segments: 2 counters per slot position.
    auto slots = [](std::vector<int> present) {
        // Returns a setup that keeps the installed segmentsPerRow and marks only the listed slot
        // positions present.
        return [present](InstrumentRecord &r) {
            r.cards[0].relayCount = 8;
            for (int s : present) r.cards[0].slotPresent[s] = 1;
        };
    };
    // With 2 counters per slot position the reply is consumed in pairs, slot 0 first. In "slots 1
    // and 3" the pairs 10,11 and 30,31 are skipped. In "reply runs out" slot 2 gets only 30 before
    // the text ends, giving 3 values. Text that is not a number stores 0, and long runs of leading
    // zeros still parse.
    const Case cases[] = {
        {"slots 1 and 3", slots({1, 3}), "10,11,20,21,30,31,40,41\n", {20, 21, 40, 41}},
        {"all slots", slots({0, 1, 2, 3}), "1,2,3,4,5,6,7,8", {1, 2, 3, 4, 5, 6, 7, 8}},
        {"reply runs out", slots({0, 2}), "10,11,20,21,30", {10, 11, 30}},
        {"empty tokens are skipped", slots({1}), "10,,11,,,20,21", {20, 21}},
        {"text that is no number is 0", slots({0}), " 7x, abc,9", {7, 0}},
        {"zeros in front of a value",
         slots({0}),
         std::string(40, '0') + "5," + std::string(3000, '0') + "6\n",
         {5, 6}},
        {"card not opened: nothing present", slots({}), "1,2,3,4,5,6,7,8", {}},
        {"no segments: no division by zero",
         [](InstrumentRecord &r) {
             r.cards[0].relayCount = 8;
             // With zero segments no per-slot length exists; the call still succeeds and stores
             // nothing.
             r.cards[0].segmentsPerRow = 0;
             r.cards[0].slotPresent[0] = 1;
         },
         "1,2,3",
         {}},
        {"never more values than the card has relays",
         [](InstrumentRecord &r) {
             r.cards[0].relayCount = 3;  // one segment: 3 per slot, 4 slot positions
             r.cards[0].segmentsPerRow = 1;
             // Slots 0 and 1 are present, but storing stops after relayCount (3) values, so slot
             // 1's 4,5,6 are dropped.
             r.cards[0].slotPresent[0] = r.cards[0].slotPresent[1] = 1;
         },
         "1,2,3,4,5,6,7,8",
         {1, 2, 3}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Resets the fixture so each case gets a freshly installed record and an empty VISA
        // script.
        SetUp();
        InstrumentRecord &record = Install(kRes, "QL711");
        c.setup(record);
        visa.OnWrite(kRes, kQueryQl711, c.reply);
        values.assign(values.size(), kUntouched);
        // Card number 99 is passed while the setup wrote card 0, and the results follow card 0's
        // layout.
        ASSERT_EQ(KELVOR_GetRelayCount(record.session, 99, &count, values.data()), 0);
        EXPECT_EQ(count, static_cast<int32_t>(c.expected.size()));
        EXPECT_EQ(std::vector<int32_t>(values.begin(), values.begin() + c.expected.size()),
                  c.expected);
        // The entry just past the expected values must remain the sentinel, so exactly count
        // values were stored.
        EXPECT_EQ(values[c.expected.size()], kUntouched);
    }
}

TEST_F(RelayCounters, Ql713ModelsStoreEveryValueAndCountOneLess) {
    struct Case {
        const char *model;
        std::string reply;
        std::vector<int32_t> expected;
    };
    // A run of thousands of zeros, even after a minus sign, still parses to its value: -000…42
    // gives -42.
    const Case cases[] = {
        {"QL713B", "5,6,7,8,9", {5, 6, 7, 8, 9}},
        {"QL713H", "120034,-3,0,17\r\n", {120034, -3, 0, 17}},
        {"QL713B", "", {}},
        {"QL713H", ",,,", {}},
        {"QL713B", "42", {42}},
        {"QL713H",
         std::string(40, '0') + "1234567,-" + std::string(5000, '0') + "42,7\n",
         {1234567, -42, 7}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.model) + " '" + c.reply.substr(0, 60) + "'");
        SetUp();
        InstrumentRecord &record = Install(kRes, c.model);
        visa.OnWrite(kRes, kQueryQl713, c.reply);
        values.assign(values.size(), kUntouched);
        ASSERT_EQ(KELVOR_GetRelayCount(record.session, 0, &count, values.data()), 0);
        // The count is one less than the number of values stored, so an empty reply or one of only
        // commas reports -1.
        EXPECT_EQ(count, static_cast<int32_t>(c.expected.size()) - 1);
        EXPECT_EQ(std::vector<int32_t>(values.begin(), values.begin() + c.expected.size()),
                  c.expected);
        EXPECT_EQ(values[c.expected.size()], kUntouched);
        EXPECT_EQ(visa.Writes(kRes), std::vector<std::string>{kQueryQl713});
    }
}

TEST_F(RelayCounters, AFullReplyFillsAtMostTheDocumentedNumberOfValues) {
    InstrumentRecord &record = Install(kRes, "QL713B");
    std::string reply;
    // KELVOR_MAX_RELAY_COUNTERS + 40 values overflow the output; only the first
    // KELVOR_MAX_RELAY_COUNTERS are stored.
    for (int i = 0; i < KELVOR_MAX_RELAY_COUNTERS + 40; ++i) reply += "1,";
    visa.OnWrite(kRes, kQueryQl713, reply);
    // A null count pointer is accepted; only the values are written.
    ASSERT_EQ(KELVOR_GetRelayCount(record.session, 0, nullptr, values.data()), 0);
    EXPECT_EQ(values[KELVOR_MAX_RELAY_COUNTERS - 1], 1);
    EXPECT_EQ(values[KELVOR_MAX_RELAY_COUNTERS], kUntouched);
}

TEST_F(RelayCounters, ResetsSendTheCommandThenConfirmAndCheckErrors) {
    struct Case {
        const char *model;
        std::function<int32_t(uint32_t)> call;
        std::string command;
    };
    // QL711 puts the slot number into the command as given, so -1 becomes SLOT-1, while the QL713
    // models send only the value. INT32_MIN is spelled -2147483647 - 1 because the literal
    // 2147483648 does not fit in int32_t.
    const Case cases[] = {
        {"QL711", [](uint32_t s) { return KELVOR_ResetSpecifeidRelayCount(s, 3, 17); },
         ":ROUTe:LIFEtime:SLOT3:RESEt 17\n"},
        {"QL711", [](uint32_t s) { return KELVOR_ResetSpecifeidRelayCount(s, -1, 0); },
         ":ROUTe:LIFEtime:SLOT-1:RESEt 0\n"},
        {"QL713H", [](uint32_t s) { return KELVOR_ResetSpecifeidRelayCount(s, 3, 17); },
         ":ROUTe:LIFEtime:RESEt 17\n"},
        {"QL713B",
         [](uint32_t s) { return KELVOR_ResetSpecifeidRelayCount(s, 5, -2147483647 - 1); },
         ":ROUTe:LIFEtime:RESEt -2147483648\n"},
        {"QL711", [](uint32_t s) { return KELVOR_ResetAllRelayCount(s); }, kResetAll},
        {"QL713B", [](uint32_t s) { return KELVOR_ResetAllRelayCount(s); }, kResetAll},
        {"QL713H", [](uint32_t s) { return KELVOR_ResetAllRelayCount(s); }, kResetAll},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.model) + " " + c.command);
        SetUp();
        InstrumentRecord &record = Install(kRes, c.model);
        visa.OnWrite(kRes, kOpc, "1\n");
        visa.OnWrite(kRes, kErrorCount, "0\n");
        EXPECT_EQ(c.call(record.session), 0);
        // Every reset is followed by *OPC? and then the error-count query, in that order.
        EXPECT_EQ(visa.Writes(kRes), (std::vector<std::string>{c.command, kOpc, kErrorCount}));
        EXPECT_TRUE(ExchangeLockIsFree());
    }
}

TEST_F(RelayCounters, AnInstrumentErrorAfterAResetIsKeptForGetLastError) {
    InstrumentRecord &record = Install(kRes, "QL711");
    visa.OnWrite(kRes, kOpc, "1\n");
    // An error count of 1 makes the call fetch the next error entry before returning.
    visa.OnWrite(kRes, kErrorCount, "1\n");
    visa.OnWrite(kRes, kErrorNext, "-222,\"Data out of range\"\r\n");
    EXPECT_EQ(KELVOR_ResetSpecifeidRelayCount(record.session, 9, 999), KELVOR_E_INSTRUMENT_ERROR);
    EXPECT_EQ(visa.Writes(kRes), (std::vector<std::string>{":ROUTe:LIFEtime:SLOT9:RESEt 999\n",
                                                           kOpc, kErrorCount, kErrorNext}));
    char text[64];
    ASSERT_EQ(KELVOR_GetLastError(record.session, text, sizeof text), 0);
    // The kept text is the part after the numeric code and comma, with the line ending removed and
    // the quotes retained.
    EXPECT_STREQ(text, "\"Data out of range\"");
}

TEST_F(RelayCounters, OnlyTheScpiModelsHaveCounters) {
    const std::function<int32_t(uint32_t)> calls[] = {
        [this](uint32_t s) { return KELVOR_GetRelayCount(s, 0, &count, values.data()); },
        [](uint32_t s) { return KELVOR_ResetAllRelayCount(s); },
        [](uint32_t s) { return KELVOR_ResetSpecifeidRelayCount(s, 0, 1); },
    };
    // None of these models supports the counter calls.
    for (const char *model : {"QL710", "QL710B", "QL712", "QL713"}) {
        SCOPED_TRACE(model);
        SetUp();
        InstrumentRecord &record = Install(kRes, model);
        for (const auto &call : calls) {
            EXPECT_EQ(call(record.session), KELVOR_E_NOT_SUPPORTED);
            // Session 0 and a session one past the installed one are both unknown handles.
            EXPECT_EQ(call(0), KELVOR_E_HANDLE);
            EXPECT_EQ(call(record.session + 1), KELVOR_E_HANDLE);
        }
        // No call, rejected or not, writes to the instrument.
        EXPECT_TRUE(visa.Writes(kRes).empty());
        EXPECT_EQ(count, kUntouched);
    }
}

TEST_F(RelayCounters, TransportFailuresAreReturnedWithNothingStored) {
    struct Case {
        const char *model;
        const char *function;
        int after;  // calls of that function let through first
        int32_t expected;
    };
    const Case cases[] = {
        {"QL711", "viWrite", 0, KELVOR_E_SEND_FAIL},
        {"QL713B", "viRead", 0, KELVOR_E_RECEIVE_FAIL},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.model);
        SetUp();
        InstrumentRecord &record = Install(kRes, c.model);
        // The card layout lets the QL711 case send its query, and both query texts are scripted so
        // either model is answered.
        record.cards[0].relayCount = 712;
        record.cards[0].slotPresent[0] = 1;
        visa.OnWrite(kRes, kQueryQl711, "1,2,3");
        visa.OnWrite(kRes, kQueryQl713, "1,2,3");
        visa.Fail(c.function, visa::kErrorTimeout, kRes, 1, c.after);
        EXPECT_EQ(KELVOR_GetRelayCount(record.session, 0, &count, values.data()), c.expected);
        // A failed exchange stores neither the count nor any value.
        EXPECT_EQ(count, kUntouched);
        EXPECT_EQ(values[0], kUntouched);
        EXPECT_TRUE(ExchangeLockIsFree());
    }

    // The resets: the command, the confirmation and the error count may each fail.
    const Case resets[] = {
        {"QL713H", "viWrite", 0, KELVOR_E_SEND_FAIL},
        {"QL713H", "viWrite", 1, KELVOR_E_SEND_FAIL},
        {"QL711", "viRead", 0, KELVOR_E_RECEIVE_FAIL},
        {"QL711", "viRead", 1, KELVOR_E_RECEIVE_FAIL},
    };
    // viWrite after 0 calls fails the reset command and after 1 the *OPC? write. viRead after 0
    // fails the *OPC? reply and after 1 the error-count reply.
    for (const Case &c : resets) {
        SCOPED_TRACE(std::string(c.model) + " " + c.function + " after " + std::to_string(c.after));
        SetUp();
        InstrumentRecord &record = Install(kRes, c.model);
        visa.OnWrite(kRes, kOpc, "1\n");
        visa.OnWrite(kRes, kErrorCount, "0\n");
        visa.Fail(c.function, visa::kErrorIo, kRes, 1, c.after);
        EXPECT_EQ(KELVOR_ResetAllRelayCount(record.session), c.expected);
        EXPECT_TRUE(ExchangeLockIsFree());
    }
}

TEST_F(RelayCounters, NullArgumentsDoNotCrash) {
    InstrumentRecord &record = Install(kRes, "QL713B");
    // A null values array is rejected before anything is sent.
    EXPECT_EQ(KELVOR_GetRelayCount(record.session, 0, &count, nullptr), KELVOR_E_PARAMETER);
    EXPECT_TRUE(visa.Writes(kRes).empty());
    visa.OnWrite(kRes, kQueryQl713, "4,5");
    EXPECT_EQ(KELVOR_GetRelayCount(record.session, 0, nullptr, values.data()), 0);
    // With a null count the values are still stored.
    EXPECT_EQ(values[1], 5);
}

}  // namespace

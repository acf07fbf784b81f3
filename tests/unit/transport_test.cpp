/*
 * Tests the session transport primitives against a scripted VISA layer that records every call per
 * resource and answers writes with queued replies. ExchangeFrame writes a binary frame and reads
 * one reply of up to 400 bytes. SendCommand and SendCommandChecked write text commands, optionally
 * confirm them with "*OPC?", and the checked form drains the instrument's error queue and keeps
 * the last error's text. QueryText reads a text reply in 1024-byte pieces with a read limit and a
 * deadline. Each exchange must hand back its per-instrument lock, and any input left by a
 * timed-out read is flushed before the next exchange writes.
 */
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "fixtures.h"
#include "kelvor.h"
#include "session/exchange_lock.h"
#include "session/transport.h"
#include "visa/visa_binding.h"

using namespace kelvor;
using testing_support::Bytes;
using testing_support::ExchangeLockIsFree;

namespace {

// Every call the scripted layer records is looked up by this resource string.
constexpr char kRes[] = "USB0::0x1234::0x5678::SN1::INSTR";
// Injected as the failure status of viWrite or viRead, acting as a read or write that timed out.
const ViStatus kTimeout = visa::kErrorTimeout;

// Each test starts with kRes opened and registered, so the primitives can be called on session
// directly.
class Transport : public testing_support::InstrumentTest {
protected:
    void SetUp() override {
        InstrumentTest::SetUp();
        session = visa.OpenForTest(kRes);
        visa.AddResource(kRes);
    }
    // Function names of the recorded calls, in order.
    std::vector<std::string> CallNames() {
        std::vector<std::string> names;
        for (const scripted::Call &c : visa.CallsFor(kRes)) names.push_back(c.function);
        return names;
    }
    ViSession session = 0;
    // Tests fill this with 0xAA first, so they can tell which bytes a failing exchange cleared.
    uint8_t response[kResponseFrameSize];
};

// The return value is the number of bytes received (6 here), while the read always asks for the
// full 400 bytes.
TEST_F(Transport, ExchangeFrameWritesTheFrameAndReadsUpTo400Bytes) {
    const std::string frame = Bytes({0x0B, 0x00, 0x00, 0x00});
    visa.OnWrite(kRes, frame, Bytes({0x0B, 0x00, 0x03, 0x06, 0x00, 0x00}));
    EXPECT_EQ(ExchangeFrame(session, reinterpret_cast<const uint8_t *>(frame.data()), 4, response),
              6);
    auto calls = visa.CallsFor(kRes);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].function, "viWrite");
    EXPECT_EQ(calls[0].bytes, frame);
    EXPECT_EQ(calls[1].function, "viRead");
    EXPECT_EQ(calls[1].value, 400u);
    EXPECT_EQ(response[2], 3);
    EXPECT_EQ(response[3], 6);
    EXPECT_TRUE(ExchangeLockIsFree());
}

// A reply starting with four 0xFF bytes is an adapter error even with more data after it; "FF FF
// FF 00" and a three-byte "FF FF FF" are ordinary replies that return their length, and a 500-byte
// reply returns 400, the read's limit.
TEST_F(Transport, ExchangeFrameOutcomes) {
    struct Case {
        const char *what;
        std::string reply;  // empty: no reply (time-out)
        ViStatus writeFailure, readFailure;
        int32_t expected;
    };
    const Case cases[] = {
        {"FF FF FF FF", Bytes({0xFF, 0xFF, 0xFF, 0xFF}), 0, 0, KELVOR_E_ADAPTER},
        {"FF FF FF FF and more", Bytes({0xFF, 0xFF, 0xFF, 0xFF, 1, 2}), 0, 0, KELVOR_E_ADAPTER},
        {"FF FF FF 00", Bytes({0xFF, 0xFF, 0xFF, 0x00}), 0, 0, 4},
        {"short FF FF FF", Bytes({0xFF, 0xFF, 0xFF}), 0, 0, 3},
        {"write fails", Bytes({1, 2}), kTimeout, 0, KELVOR_E_SEND_FAIL},
        {"read fails", Bytes({1, 2}), 0, kTimeout, KELVOR_E_RECEIVE_FAIL},
        {"silent", "", 0, 0, KELVOR_E_RECEIVE_FAIL},
        {"long reply", std::string(500, 'x'), 0, 0, 400},
    };
    const uint8_t frame[4] = {0x0A, 0, 0, 0};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        visa.ClearCalls();
        // The reply answers the frame (input queued before an exchange that follows a failed
        // one would be dropped as stale).
        if (!c.reply.empty() && !c.writeFailure)
            visa.OnWrite(kRes, std::string(frame, frame + 4), c.reply, 1);
        if (c.writeFailure) visa.Fail("viWrite", c.writeFailure, kRes);
        if (c.readFailure) visa.Fail("viRead", c.readFailure, kRes);
        std::memset(response, 0xAA, sizeof response);
        EXPECT_EQ(ExchangeFrame(session, frame, 4, response), c.expected);
        EXPECT_TRUE(ExchangeLockIsFree());
        if (c.writeFailure) {
            EXPECT_EQ(CallNames(), std::vector<std::string>{"viWrite"});
        }
        // For every failure except the adapter error, the first four response bytes from the
        // reply's length on must be zero; after a failed write, all four are checked.
        if (c.expected < 0 && c.expected != KELVOR_E_ADAPTER) {
            for (size_t i = c.writeFailure ? 0 : c.reply.size(); i < 4; ++i)
                EXPECT_EQ(response[i], 0) << "response not zeroed at " << i;
        }
        while (visa.PendingReplies(kRes) > 0) {  // drop what a failed read left behind
            unsigned char sink[1024];
            ViUInt32 n;
            visa.Read(session, sink, sizeof sink, &n);
        }
    }
}

// A zero session, a null frame, and a zero or negative length each fail with KELVOR_E_SEND_FAIL
// before any VISA call; for the zero session the whole response, including byte 399, is zeroed.
TEST_F(Transport, ExchangeFrameRejectsBadArgumentsWithoutVisa) {
    const uint8_t frame[4] = {0x0A, 0, 0, 0};
    std::memset(response, 0xAA, sizeof response);
    EXPECT_EQ(ExchangeFrame(0, frame, 4, response), KELVOR_E_SEND_FAIL);
    EXPECT_EQ(response[0], 0);
    EXPECT_EQ(response[399], 0);
    EXPECT_EQ(ExchangeFrame(session, nullptr, 4, response), KELVOR_E_SEND_FAIL);
    EXPECT_EQ(ExchangeFrame(session, frame, 0, response), KELVOR_E_SEND_FAIL);
    EXPECT_EQ(ExchangeFrame(session, frame, -5, response), KELVOR_E_SEND_FAIL);
    EXPECT_TRUE(visa.CallsFor(kRes).empty());
}

TEST_F(Transport, SendCommandConfirmsOnlyWhenAsked) {
    visa.OnWrite(kRes, "*OPC?\n", "1\n");
    EXPECT_EQ(SendCommand(session, ":SYSTem:ERRor:CLEAR\n", 1), 0);
    EXPECT_EQ(visa.Writes(kRes), (std::vector<std::string>{":SYSTem:ERRor:CLEAR\n", "*OPC?\n"}));
    // The command and its "*OPC?" are made under the instrument's lock.
    EXPECT_EQ(CallNames(), (std::vector<std::string>{"viLock", "viWrite", "viWrite", "viRead",
                                                     "viUnlock"}));
    // The first call is viLock, taken with the reply time-out as its lock time-out.
    EXPECT_EQ(visa.CallsFor(kRes)[0].timeout, kReplyTimeoutMs);
    // Call 3 is the read of the "*OPC?" answer, which asks for 1024 bytes.
    EXPECT_EQ(visa.CallsFor(kRes)[3].value, 1024u);

    // Only the low 16 bits of the flag count.
    for (uint32_t confirm : {0u, 0x10000u}) {
        visa.ClearCalls();
        EXPECT_EQ(SendCommand(session, "X\n", confirm), 0);
        EXPECT_EQ(CallNames(), std::vector<std::string>{"viWrite"});
    }
}

// The first failure is injected on viWrite; in the second call "*OPC?" has no scripted answer, so
// its read fails. Both paths must release the lock.
TEST_F(Transport, SendCommandFailuresReleaseTheLock) {
    visa.Fail("viWrite", kTimeout, kRes);
    EXPECT_EQ(SendCommand(session, "A\n", 1), KELVOR_E_SEND_FAIL);
    EXPECT_TRUE(ExchangeLockIsFree());
    visa.ClearCalls();
    EXPECT_EQ(SendCommand(session, "A\n", 1), KELVOR_E_RECEIVE_FAIL);  // "*OPC?" unanswered
    EXPECT_TRUE(ExchangeLockIsFree());
}

// One case of SendCommandChecked: the answer to the count query, the answer to the error queries,
// the expected status and error text, and the single write that carries all the error queries.
struct CheckedCase {
    const char *what;
    std::string countReply;
    std::string errorReply;
    int32_t expected;
    std::string expectedText;
    std::string expectedQueries;  // the write after the count query, if any
};

// Lets gtest print a failing parameter by its name only.
void PrintTo(const CheckedCase &c, std::ostream *os) { *os << c.what; }

class SendChecked : public Transport, public ::testing::WithParamInterface<CheckedCase> {};

// Builds the single write that asks n error queries back to back.
std::string Repeat(const std::string &s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

// errorText starts as "earlier", so a result that leaves it unchanged can be seen.
TEST_P(SendChecked, DrainsTheErrorQueue) {
    const CheckedCase &c = GetParam();
    char errorText[256] = "earlier";
    visa.OnWrite(kRes, "*OPC?\n", "1\n");
    visa.OnWrite(kRes, ":SYSTem:ERRor:COUNt?\n", c.countReply);
    visa.OnWritePrefix(kRes, ":SYSTem:ERRor:Next?\n", c.errorReply);
    EXPECT_EQ(SendCommandChecked(session, ":DIAG:SN 1\n", errorText, sizeof errorText, 1),
              c.expected);
    EXPECT_STREQ(errorText, c.expectedText.c_str());
    std::vector<std::string> expectedWrites = {":DIAG:SN 1\n", "*OPC?\n", ":SYSTem:ERRor:COUNt?\n"};
    if (!c.expectedQueries.empty()) expectedWrites.push_back(c.expectedQueries);
    EXPECT_EQ(visa.Writes(kRes), expectedWrites);
    EXPECT_TRUE(ExchangeLockIsFree());
}

// The count is read leniently: leading spaces and '+' are accepted (" +3"), while non-numbers,
// zero and negatives mean no errors and no further write. Each query is 20 bytes, so 51 of them
// fill 1020 bytes of a 1024-byte write and a 52nd would need 1040; "huge" is capped the same way.
INSTANTIATE_TEST_SUITE_P(
    Cases, SendChecked,
    ::testing::Values(
        CheckedCase{"zero", "0\n", "", 0, "earlier", ""},
        CheckedCase{"not a number", "abc\n", "", 0, "earlier", ""},
        CheckedCase{"negative", "-3\n", "", 0, "earlier", ""},
        CheckedCase{"three", " +3\r\n", "-113,\"Undefined header\"\r\n", KELVOR_E_INSTRUMENT_ERROR,
                    "\"Undefined header\"", Repeat(":SYSTem:ERRor:Next?\n", 3)},
        CheckedCase{"last line wins", "2\n", "-113,\"First\"\n-222,\"Data out of range\"\n",
                    KELVOR_E_INSTRUMENT_ERROR, "\"Data out of range\"",
                    Repeat(":SYSTem:ERRor:Next?\n", 2)},
        // More errors than one 1024-byte write can ask for: ask for the 51 that fit.
        CheckedCase{"sixty", "60\n", "-350,\"Queue overflow\"\n", KELVOR_E_INSTRUMENT_ERROR,
                    "\"Queue overflow\"", Repeat(":SYSTem:ERRor:Next?\n", 51)},
        CheckedCase{"huge", "99999999999\n", "-1,\"x\"\n", KELVOR_E_INSTRUMENT_ERROR, "\"x\"",
                    Repeat(":SYSTem:ERRor:Next?\n", 51)}),
    [](const auto &info) {
        // gtest accepts only letters, digits and underscores in parameter names, so every other
        // character becomes '_'.
        std::string n = info.param.what;
        for (char &ch : n)
            if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return n;
    });

// With confirm 0 there is no "*OPC?" exchange, so the second viWrite is the count query and the
// third holds the 40 error queries. The answer then takes two reads, and only the last line's text
// is kept.
TEST_F(Transport, ErrorAnswersLongerThanOneReadAreAllRead) {
    // Forty answers of about 50 bytes: the first read stops at its count, the rest follows.
    std::string answers;
    for (int i = 0; i < 40; ++i)
        answers += "-" + std::to_string(100 + i) + ",\"Error number " + std::to_string(i) +
                   " with a long explanation\"\n";
    // Guarantees the answer cannot fit in a single 1024-byte read.
    ASSERT_GT(answers.size(), 1024u);
    visa.OnWrite(kRes, ":SYSTem:ERRor:COUNt?\n", "40\n");
    visa.OnWritePrefix(kRes, ":SYSTem:ERRor:Next?\n", answers);
    char errorText[256] = "";
    EXPECT_EQ(SendCommandChecked(session, "A\n", errorText, sizeof errorText, 0),
              KELVOR_E_INSTRUMENT_ERROR);
    EXPECT_STREQ(errorText, "\"Error number 39 with a long explanation\"");
    std::vector<std::string> names = CallNames();
    EXPECT_EQ(names, (std::vector<std::string>{"viLock", "viWrite", "viWrite", "viRead", "viWrite",
                                               "viRead", "viRead", "viUnlock"}));
    EXPECT_TRUE(ExchangeLockIsFree());
}

// Each case lets the named function succeed `after` times and then fails it once. The call list
// shows where the exchange stopped, and errorText must keep its old value in every case.
TEST_F(Transport, SendCheckedFailuresMidwayLeaveTheErrorTextAlone) {
    struct Case {
        const char *what;
        const char *function;
        int after;  // calls of that function let through first
        int32_t expected;
        std::vector<std::string> calls;
    };
    const Case cases[] = {
        {"command write", "viWrite", 0, KELVOR_E_SEND_FAIL, {"viWrite"}},
        {"count query write", "viWrite", 1, KELVOR_E_SEND_FAIL, {"viWrite", "viWrite"}},
        {"count read", "viRead", 0, KELVOR_E_RECEIVE_FAIL, {"viWrite", "viWrite", "viRead"}},
        {"error query write", "viWrite", 2, KELVOR_E_SEND_FAIL,
         {"viWrite", "viWrite", "viRead", "viWrite"}},
        {"error read", "viRead", 1, KELVOR_E_RECEIVE_FAIL,
         {"viWrite", "viWrite", "viRead", "viWrite", "viRead"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Reset drops resources, scripts and failures, so each case registers the resource and
        // opens its session again.
        visa.Reset();
        visa.AddResource(kRes);
        session = visa.OpenForTest(kRes);
        visa.OnWrite(kRes, ":SYSTem:ERRor:COUNt?\n", "1\n");
        visa.OnWrite(kRes, ":SYSTem:ERRor:Next?\n", "-1,\"x\"\n");
        visa.Fail(c.function, kTimeout, kRes, 1, c.after);
        char errorText[256] = "earlier";
        EXPECT_EQ(SendCommandChecked(session, "A\n", errorText, sizeof errorText, 0), c.expected);
        EXPECT_STREQ(errorText, "earlier");
        // Under the instrument's lock, which is given back however the exchange ends.
        std::vector<std::string> held{"viLock"};
        held.insert(held.end(), c.calls.begin(), c.calls.end());
        held.push_back("viUnlock");
        EXPECT_EQ(CallNames(), held);
        EXPECT_TRUE(ExchangeLockIsFree());
    }
}

// The reply ends at a line end, at its end, or after 64 reads. For example, 10001 bytes need 10
// reads (9 reads cover 9216 bytes), and only the first 4095 characters are kept. The padded reply
// ends in its first read, which leaves 2006 - 1024 = 982 bytes queued. 64 reads of 100000 bytes
// take 65536 and leave 34464, and the query fails.
TEST_F(Transport, QueryTextReadsALongReplyToItsEndIn1024ByteReads) {
    struct Case {
        const char *name;
        std::string reply;
        size_t reads;      // viRead calls made
        size_t kept;       // characters of the reply text kept (at most 4095)
        size_t leftOver;   // bytes still queued on the session afterwards
        int32_t status = 0;
    };
    // The line end is the sixth byte, followed by 2000 NUL bytes.
    const std::string padded = "1,0,1\n" + std::string(2000, '\0');
    const Case cases[] = {
        {"one short line", "1,0,1\n", 1, 6, 0},
        {"exactly one read", std::string(1024, '7'), 1, 1024, 0},
        {"two reads", std::string(2000, '1'), 2, 2000, 0},
        {"text beyond the buffer is read and dropped", std::string(10000, '5') + "\n", 10, 4095, 0},
        {"a line end ends the reply", padded, 1, 6, padded.size() - 1024},
        // Cut short: not this query's whole answer.
        {"an endless reply stops after 64 reads and fails", std::string(100000, '9'), 64, 4095,
         100000 - 64 * 1024, KELVOR_E_RECEIVE_FAIL},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        visa.ClearCalls();
        visa.QueueReply(kRes, c.reply);
        ReplyText reply{};
        EXPECT_EQ(QueryText(session, ":ROUTe:CLOSe:Relay?\n", reply), c.status);
        EXPECT_EQ(std::strlen(reply), c.kept);
        EXPECT_EQ(std::string(reply, c.kept), c.reply.substr(0, c.kept));
        auto calls = visa.CallsFor(kRes);
        ASSERT_EQ(calls.size(), 1 + c.reads);
        EXPECT_EQ(calls[0].bytes, ":ROUTe:CLOSe:Relay?\n");
        for (size_t i = 1; i < calls.size(); ++i) {
            EXPECT_EQ(calls[i].function, "viRead");
            EXPECT_EQ(calls[i].value, 1024u);
        }
        // What the instrument still has queued is exactly what the reply left.
        size_t left = 0;
        ViUInt32 got = 0;
        unsigned char sink[1024];
        while (visa::Read(session, sink, sizeof sink, &got) >= 0) left += got;
        EXPECT_EQ(left, c.leftOver);
        EXPECT_TRUE(ExchangeLockIsFree());
    }
}

// A failed write or first read fails the query. A time-out on a later read is treated as the end
// of the reply and keeps what was read. Any other later failure fails the query.
TEST_F(Transport, QueryTextFailuresOfTheFirstAndOfLaterReads) {
    ReplyText reply{};
    visa.Fail("viWrite", kTimeout, kRes);
    EXPECT_EQ(QueryText(session, "Q?\n", reply), KELVOR_E_SEND_FAIL);
    EXPECT_TRUE(ExchangeLockIsFree());

    visa.Fail("viRead", kTimeout, kRes);
    EXPECT_EQ(QueryText(session, "Q?\n", reply), KELVOR_E_RECEIVE_FAIL);
    EXPECT_TRUE(ExchangeLockIsFree());

    // A time-out after the first read: the instrument had no more to say (a serial line read
    // without termination character ends this way).
    visa.OnWrite(kRes, "Q?\n", std::string(1500, 'a'), 1);
    // Lets one viRead through and fails the second, so 1024 of the 1500 bytes have already been
    // read.
    visa.Fail("viRead", kTimeout, kRes, 1, 1);
    std::memset(reply, 0, sizeof reply);
    EXPECT_EQ(QueryText(session, "Q?\n", reply), 0);
    EXPECT_EQ(std::strlen(reply), 1024u);

    // Any other failure part-way is a failed read.
    ViUInt32 got = 0;
    unsigned char sink[1024];
    // Drains the 476 bytes left over from the previous query, so the next script starts on an
    // empty session.
    while (visa::Read(session, sink, sizeof sink, &got) >= 0) {
    }
    visa.OnWrite(kRes, "Q?\n", std::string(1500, 'a'), 1);
    visa.Fail("viRead", visa::kErrorConnectionLost, kRes, 1, 1);
    EXPECT_EQ(QueryText(session, "Q?\n", reply), KELVOR_E_RECEIVE_FAIL);
    EXPECT_TRUE(ExchangeLockIsFree());
}

// The test holds the lock through its own guard; ExchangeFrame on the same thread still completes
// (2 bytes from "ok"), and the lock stays taken while the guard is alive.
TEST_F(Transport, ALockHeldByThisThreadCanBeTakenAgain) {
    ExchangeGuard held(session);
    visa.QueueReply(kRes, "ok");
    const uint8_t frame[4] = {0x17, 0, 0, 0};
    EXPECT_EQ(ExchangeFrame(session, frame, 4, response), 2);
    EXPECT_FALSE(ExchangeLockIsFree());
}

// A reply that comes after its read timed out is dropped before the next exchange, whichever
// primitive comes next, and never taken as that exchange's answer.
TEST_F(Transport, InputLeftByATimedOutReadIsDroppedBeforeTheNextExchange) {
    struct Case {
        const char *what;
        std::function<int32_t()> next;  // the exchange after the one that timed out
        std::string write;              // what it writes first
        std::string answer;             // the reply it must get
    };
    const std::string frame = Bytes({0x0B, 0x00, 0x00, 0x00});
    const Case cases[] = {
        {"QueryText", [&] {
             ReplyText reply{};
             int32_t status = QueryText(session, "B?\n", reply);
             return status < 0 ? status : (std::string(reply) == "own\n" ? 0 : -1);
         }, "B?\n", "own\n"},
        {"ExchangeFrame", [&] {
             int32_t n = ExchangeFrame(session, reinterpret_cast<const uint8_t *>(frame.data()),
                                       4, response);
             return n == 4 && response[2] == 0x07 ? 0 : -1;
         }, frame, Bytes({0x0B, 0x00, 0x07, 0x00})},
        {"SendCommandChecked", [&] {
             // With confirm 0 and a count answer of "0", success only needs the writes to go
             // through, so no reply to "C" is scripted.
             char errorText[64] = "";
             return SendCommandChecked(session, "C\n", errorText, sizeof errorText, 0);
         }, "C\n", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        visa.ClearCalls();
        // The first QueryText reads nothing and fails, and the answer it wanted is queued only
        // afterwards.
        visa.Fail("viRead", kTimeout, kRes);
        ReplyText reply{};
        EXPECT_EQ(QueryText(session, "A?\n", reply), KELVOR_E_RECEIVE_FAIL);
        // The answer to A arrives late, after the read gave up.
        visa.QueueReply(kRes, "late answer to A\n");
        if (!c.answer.empty()) visa.OnWrite(kRes, c.write, c.answer, 1);
        // Only SendCommandChecked writes the count query; the other cases never use this script.
        visa.OnWrite(kRes, ":SYSTem:ERRor:COUNt?\n", "0\n", 1);
        visa.ClearCalls();
        EXPECT_EQ(c.next(), 0);
        std::vector<scripted::Call> calls;
        for (const scripted::Call &call : visa.CallsFor(kRes))
            if (call.function != "viLock" && call.function != "viUnlock") calls.push_back(call);
        ASSERT_GE(calls.size(), 2u);
        // Lock calls are filtered out, so the first VISA call of the next exchange must be a flush
        // of the read buffer, before its own write.
        EXPECT_EQ(calls[0].function, "viFlush");
        EXPECT_EQ(calls[0].value, visa::kReadBufferDiscard);
        EXPECT_EQ(calls[1].function, "viWrite");
        EXPECT_EQ(calls[1].bytes, c.write);
        // Only once: the exchange after a clean one starts with its write.
        visa.ClearCalls();
        visa.OnWrite(kRes, "D?\n", "d\n", 1);
        EXPECT_EQ(QueryText(session, "D?\n", reply), 0);
        EXPECT_EQ(visa.CallsFor(kRes).front().function, "viWrite");
        EXPECT_TRUE(ExchangeLockIsFree());
    }
}

// A reply that trickles in ends, failed, once the time-out has passed since its first read,
// instead of taking up to 64 reads of a full time-out each.
TEST_F(Transport, AReplyReadInPiecesEndsAtItsDeadline) {
    // Each read waits 400 ms. Without a deadline, 64 reads would take 25.6 s, whereas the bound
    // allows the time-out, one read already under way, and 1500 ms of slack.
    visa.SetReadDelay(kRes, 400);
    visa.QueueReply(kRes, std::string(100000, 'x'));  // no line end: never finished
    ReplyText reply{};
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(QueryText(session, "LONG?\n", reply), KELVOR_E_RECEIVE_FAIL);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, std::chrono::milliseconds(kReplyTimeoutMs + 400 + 1500));
    // QueryText is not locked here, so every recorded call after the first write is a viRead.
    size_t reads = visa.CallsFor(kRes).size() - 1;
    EXPECT_GE(reads, 2u);
    EXPECT_LT(reads, 10u);
    // What is left of it never reaches the next query.
    visa.SetReadDelay(kRes, 0);
    visa.OnWrite(kRes, "NEXT?\n", "next\n", 1);
    std::memset(reply, 0, sizeof reply);
    EXPECT_EQ(QueryText(session, "NEXT?\n", reply), 0);
    EXPECT_STREQ(reply, "next\n");
}

// Each instrument has its own exchange lock: a slow instrument delays no other.
TEST_F(Transport, ASlowInstrumentDelaysOnlyItsOwnCallers) {
    // Two resources in separate table slots, each with its own session and therefore its own
    // exchange lock.
    constexpr char kSlow[] = "TCPIP0::10.0.0.1::inst0::INSTR";
    constexpr char kFast[] = "TCPIP0::10.0.0.2::inst1::INSTR";
    kelvor::InstrumentTable[0].session = visa.OpenForTest(kSlow);
    visa.AddResource(kSlow);
    kelvor::InstrumentTable[1].session = visa.OpenForTest(kFast);
    visa.AddResource(kFast);
    const uint32_t slow = kelvor::InstrumentTable[0].session;
    const uint32_t fast = kelvor::InstrumentTable[1].session;
    visa.SetReadDelay(kSlow, 1500);
    visa.OnWrite(kSlow, "S?\n", "s\n");
    visa.OnWrite(kFast, "F?\n", "f\n");

    std::atomic<bool> slowDone{false};
    std::thread slowCaller([&] {
        ReplyText reply{};
        EXPECT_EQ(QueryText(slow, "S?\n", reply), 0);
        slowDone = true;
    });
    // Gives the slow thread time to enter its 1500-ms read while holding its instrument's lock.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the slow read is under way
    for (int i = 0; i < 5; ++i) {
        ReplyText reply{};
        EXPECT_EQ(QueryText(fast, "F?\n", reply), 0);
        EXPECT_STREQ(reply, "f\n");
    }
    // All five fast queries must finish while the slow read is still waiting.
    EXPECT_FALSE(slowDone.load()) << "the fast instrument's calls waited for the slow one";
    slowCaller.join();
    EXPECT_TRUE(ExchangeLockIsFree());
}

// size is the capacity of the output buffer, terminator included.
struct ExtractCase {
    std::string reply;
    size_t size;
    std::string expected;
};

// The result is the last non-empty line, from after its first comma, with spaces and line ends
// trimmed at both ends and cut to size - 1 characters. A line without a comma is kept whole. A
// line is cut to 511 characters before the comma is searched, so the comma after 520 'a's is never
// found.
TEST(ExtractErrorText, Cases) {
    const std::string longMessage(600, 'm');
    const ExtractCase cases[] = {
        {"-113, \"Undefined header\"\r\n", 256, "\"Undefined header\""},
        {"-113,\"A\"\n-222,\"B\"\n", 256, "\"B\""},
        {"-113,\"A\"\n\n\n", 256, "\"A\""},
        {"", 256, ""},
        {"   no comma here  \r\n", 256, "no comma here"},
        {"0,\"No error\"", 256, "\"No error\""},
        {"1,a,b", 256, "a,b"},
        {"-1,\"abcdef\"\n", 4, "\"ab"},
        {"\r", 256, "\r"},  // the first remaining character is never removed
        {"-1," + longMessage, 256, std::string(255, 'm')},
        // Lines are cut to 511 characters before the comma search.
        {std::string(520, 'a') + ",tail", 600, std::string(511, 'a')},
    };
    for (const ExtractCase &c : cases) {
        char out[700];
        // The '#' fill shows that nothing is written past out[size - 1].
        std::memset(out, '#', sizeof out);
        ExtractErrorText(c.reply.c_str(), out, c.size);
        EXPECT_EQ(std::string(out), c.expected) << "reply: " << c.reply.substr(0, 40);
        EXPECT_EQ(out[c.size], '#');
    }
}

// The comma at position 4500 is never seen, so the reply is handled as one line without a comma
// and cut to the 15 characters a 16-byte buffer holds.
TEST(ExtractErrorText, ReadsAtMost4095CharactersOfItsInput) {
    std::string reply(5000, 'z');
    reply[4500] = ',';
    char out[16];
    ExtractErrorText(reply.c_str(), out, sizeof out);
    EXPECT_EQ(std::string(out), std::string(15, 'z'));
}

}  // namespace

namespace {

// Unlike Transport, no session is opened up front; each test installs its own resource.
class SocketFrames : public testing_support::InstrumentTest {
protected:
    uint8_t response[kResponseFrameSize];
};

// On a byte stream a binary reply is one 400-byte block: a read that ends early (at a 0x0A
// byte while the termination character is on, or wherever a VISA ends it) is followed by reads
// for the rest, so that its tail is never taken for the next frame's answer. Over VXI-11 the
// instrument's end mark ends the reply: one read.
TEST_F(SocketFrames, ABinaryReplyIsReadAsOneWholeBlock) {
    // stream marks the socket resources, written in either letter case, which must read the full
    // 400-byte block.
    struct Case {
        std::string resource;
        bool stream;
    };
    const Case cases[] = {{"TCPIP0::10.0.0.5::5025::SOCKET", true},
                          {"tcpip::10.0.0.5::5025::socket", true},
                          {"ASRL/dev/pts/9::INSTR", false},
                          {"TCPIP0::10.0.0.5::inst0::INSTR", false}};
    const std::string frame = Bytes({0x0B, 0x00, 0x00, 0x00});
    std::string block = Bytes({0x0B, 0x00, 0x01, 0x0A});
    // Byte 3 and every later index divisible by 7 is 0x0A, so a read that ends at that byte stops
    // early.
    for (int i = 4; i < kResponseFrameSize; ++i) block += static_cast<char>(i % 7 == 0 ? 0x0A : i);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.resource);
        visa.Reset();
        ResetInstrumentTableForTesting();
        InstrumentRecord &record = Install(c.resource, "QL712");
        // The block arrives in three pieces of 4, 200 and 196 bytes.
        visa.QueueReply(c.resource, block.substr(0, 4));
        visa.QueueReply(c.resource, block.substr(4, 200));
        visa.QueueReply(c.resource, block.substr(204));
        const int32_t n =
            ExchangeFrame(record.session, reinterpret_cast<const uint8_t *>(frame.data()), 4,
                          record.responseFrame);
        std::vector<uint64_t> asked;
        for (const scripted::Call &call : visa.CallsFor(c.resource))
            if (call.function == "viRead") asked.push_back(call.value);
        if (c.stream) {
            EXPECT_EQ(n, kResponseFrameSize);
            // Each read asks for whatever is still missing: 400, then 400 - 4 = 396, then 396 -
            // 200 = 196.
            EXPECT_EQ(asked, (std::vector<uint64_t>{400, 396, 196}));
            EXPECT_EQ(
                std::string(reinterpret_cast<char *>(record.responseFrame), kResponseFrameSize),
                block);
            EXPECT_EQ(visa.PendingReplies(c.resource), 0u);
        } else {
            // Serial and VXI-11 resources take only the first 4-byte piece, with one read.
            EXPECT_EQ(n, 4);
            EXPECT_EQ(asked, std::vector<uint64_t>{400});
        }
        EXPECT_TRUE(ExchangeLockIsFree());
    }
}

// A block whose rest never comes fails like any read that times out, and what is left of it is
// dropped before the next exchange, which gets its own reply.
TEST_F(SocketFrames, AnIncompleteBlockFailsAndItsRestIsDropped) {
    const std::string resource = "TCPIP0::10.0.0.5::5025::SOCKET";
    InstrumentRecord &record = Install(resource, "QL712");
    const std::string frame = Bytes({0x0B, 0x00, 0x00, 0x00});
    // Only the first 4 bytes arrive, so the 396 still owed never come and the exchange fails.
    visa.QueueReply(resource, Bytes({0x0B, 0x00, 0x01, 0x0A}));
    EXPECT_EQ(ExchangeFrame(record.session, reinterpret_cast<const uint8_t *>(frame.data()), 4,
                            record.responseFrame),
              KELVOR_E_RECEIVE_FAIL);
    // The late rest stays queued and must not be taken as the answer to the next frame.
    visa.QueueReply(resource, std::string(396, '\0'));  // the rest comes late
    std::string own = Bytes({0x08, 0x00, 0x42});
    // Padded to the full block size, so the stream read finishes on this reply alone.
    own.resize(kResponseFrameSize, '\0');
    visa.OnWrite(resource, Bytes({0x08, 0x00, 0x00, 0x00}), own, 1);
    visa.ClearCalls();
    const std::string info = Bytes({0x08, 0x00, 0x00, 0x00});
    EXPECT_EQ(ExchangeFrame(record.session, reinterpret_cast<const uint8_t *>(info.data()), 4,
                            record.responseFrame),
              kResponseFrameSize);
    EXPECT_EQ(record.responseFrame[0], 0x08);
    EXPECT_EQ(record.responseFrame[2], 0x42);
    // The flush comes first, so the 396 late bytes are dropped before the info frame is written.
    EXPECT_EQ(visa.CallsFor(resource).front().function, "viFlush");
    EXPECT_TRUE(ExchangeLockIsFree());
}

}  // namespace

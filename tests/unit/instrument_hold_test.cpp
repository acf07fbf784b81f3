// Operations of several exchanges hold their instrument with VISA's exclusive lock: taken before
// the first write, given back after the last read; refused, they send nothing. Single
// exchanges take no lock. (Every InstrumentTest also checks, when it ends, that no operation of
// the test wrote more than once without the lock.)
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "switching_fixtures.h"
#include "session/instrument_hold.h"
#include "session/transport.h"
#include "visa/visa_types.h"

using namespace kelvor;
using namespace switching_test;
using testing_support::Bytes;

namespace {

constexpr ViStatus kLocked = KELVOR_RESOURCE_LOCKED;
static_assert(KELVOR_RESOURCE_LOCKED == visa::kErrorResourceLocked, "the header's value is VISA's");

class InstrumentHoldTest : public SwitchingTest {
public:
    // For the operations' set-up functions.
    using SwitchingTest::AcknowledgeFrames;
    using SwitchingTest::Add;
    using SwitchingTest::AnswerRoutes;
    using SwitchingTest::Open;
    using SwitchingTest::session;
    using SwitchingTest::visa;

protected:
    void TearDown() override {
        if (!image_.empty()) std::filesystem::remove(image_);
        SwitchingTest::TearDown();
    }

public:
    const char *Image(size_t size) {
        image_ = (std::filesystem::path(::testing::TempDir()) /
                  ("kelvor_hold_" + std::to_string(::getpid()) + ".bin"))
                     .string();
        std::FILE *file = std::fopen(image_.c_str(), "wb");
        EXPECT_NE(file, nullptr);
        if (file) {
            std::fwrite(std::string(size, 'k').data(), 1, size, file);
            std::fclose(file);
        }
        return image_.c_str();
    }

protected:
    std::vector<std::string> Names() {
        std::vector<std::string> names;
        for (const scripted::Call &call : visa.CallsFor(kRes)) names.push_back(call.function);
        return names;
    }

    // Operations of several exchanges on instruments set up for them.
    struct Operation {
        const char *what;
        std::function<void(InstrumentHoldTest &)> prepare;
        std::function<int32_t(InstrumentHoldTest &)> run;
    };
    std::vector<Operation> Operations() {
        return {
            {"QL712 relay pattern (four frames)",
             [](InstrumentHoldTest &t) {
                 t.Open("QL712");
                 t.AcknowledgeFrames();
             },
             [](InstrumentHoldTest &t) {
                 std::vector<uint32_t> pattern(1008, 0);
                 pattern[0] = 1;
                 return KELVOR_OpMatrix(t.session, 0, pattern.data(), 1008);
             }},
            {"QL713B route",
             [](InstrumentHoldTest &t) {
                 t.Open("QL713B");
                 t.AnswerRoutes();
             },
             [](InstrumentHoldTest &t) {
                 uint32_t words[1] = {0x1};
                 return KELVOR_OpMatrix(t.session, 0, words, 1);
             }},
            {"QL710 firmware update",
             [](InstrumentHoldTest &t) {
                 t.Add("QL710");
                 t.visa.OnWritePrefix(kRes, Bytes({0x0C, 0x00}), Bytes({0x0C, 0x00, 0x01, 0x00}));
             },
             [](InstrumentHoldTest &t) { return KELVOR_OnlineUpdate(t.session, t.Image(300)); }},
            {"QL711 serial number and hardware version",
             [](InstrumentHoldTest &t) {
                 t.Add("QL711");
                 t.visa.OnWrite(kRes, "*OPC?\n", "1\n");
                 t.visa.OnWrite(kRes, ":SYSTem:ERRor:COUNt?\n", "0\n");
             },
             [](InstrumentHoldTest &t) { return KELVOR_SetSN(t.session, "12345678", "23"); }},
        };
    }

    std::string image_;
};

TEST_F(InstrumentHoldTest, SeveralExchangesAreMadeUnderOneLock) {
    for (const Operation &op : Operations()) {
        SCOPED_TRACE(op.what);
        visa.Reset();
        op.prepare(*this);
        visa.ClearCalls();
        ASSERT_EQ(op.run(*this), 0);
        const std::vector<scripted::Call> calls = visa.CallsFor(kRes);
        ASSERT_GE(calls.size(), 4u);
        EXPECT_EQ(calls.front().function, "viLock");
        EXPECT_EQ(calls.front().value, visa::kExclusiveLock);
        EXPECT_EQ(calls.front().timeout, kReplyTimeoutMs);  // the session's time-out
        EXPECT_EQ(calls.back().function, "viUnlock");
        EXPECT_EQ(visa.LockCount(session), 0);
    }
}

// Another program holds the instrument beyond the time-out: nothing is written, the operation
// ends with VISA's resource-locked status (a time-out of the lock wait too). A lock that fails
// otherwise means the instrument cannot be reached: a failed write.
TEST_F(InstrumentHoldTest, ALockThatCannotBeHadSendsNothing) {
    struct Refusal {
        ViStatus lockStatus;
        int32_t expected;
    };
    const Refusal refusals[] = {{kLocked, kLocked},
                                {visa::kErrorTimeout, kLocked},
                                {visa::kErrorConnectionLost, KELVOR_E_SEND_FAIL}};
    for (const Operation &op : Operations()) {
        for (const Refusal &refusal : refusals) {
            SCOPED_TRACE(std::string(op.what) + ", lock status " +
                         std::to_string(refusal.lockStatus));
            visa.Reset();
            op.prepare(*this);
            visa.ClearCalls();
            visa.Fail("viLock", refusal.lockStatus, kRes);
            EXPECT_EQ(op.run(*this), refusal.expected);
            EXPECT_EQ(Names(), std::vector<std::string>{"viLock"});
            EXPECT_EQ(visa.LockCount(session), 0);
            EXPECT_TRUE(testing_support::ExchangeLockIsFree());
        }
    }
}

// A VISA that cannot lock this resource (a raw socket, or a library without viLock): the
// operation goes on as before, with the same bytes.
TEST_F(InstrumentHoldTest, WithoutLocksTheOperationGoesOnUnchanged) {
    for (const Operation &op : Operations()) {
        SCOPED_TRACE(op.what);
        visa.Reset();
        op.prepare(*this);
        visa.ClearCalls();
        ASSERT_EQ(op.run(*this), 0);
        const std::vector<std::string> locked = visa.Writes(kRes);

        visa.Reset();
        op.prepare(*this);
        visa.ClearCalls();
        visa.Fail("viLock", visa::kErrorNotSupported, kRes, 1000);
        EXPECT_EQ(op.run(*this), 0);
        EXPECT_EQ(visa.Writes(kRes), locked);
        for (const scripted::Call &call : visa.CallsFor(kRes)) EXPECT_NE(call.function, "viUnlock");
        // The check at the end of every test would flag these operations: they did not hold.
        (void)TakeUnheldOperations();
    }
}

// A progress callback that calls back into the library on the same instrument nests inside the
// update's lock, and the lock is given back once, at the end.
TEST_F(InstrumentHoldTest, ACallbackInsideTheUpdateNestsInItsLock) {
    Add("QL711");
    visa.OnWritePrefix(kRes, Bytes({0x0C, 0x00}), Bytes({0x0C, 0x00, 0x01, 0x00}));
    visa.OnWrite(kRes, "*OPC?\n", "1\n");
    visa.OnWrite(kRes, ":SYSTem:ERRor:COUNt?\n", "0\n");
    struct Seen {
        uint32_t session;
        std::vector<int> locks;
        scripted::ScriptedVisa *visa;
    } seen{session, {}, &visa};
    auto progress = [](uint64_t, uint64_t, void *user) -> int32_t {
        Seen &s = *static_cast<Seen *>(user);
        s.locks.push_back(s.visa->LockCount(s.session));
        return KELVOR_ResetAllRelayCount(s.session);  // a checked write: a hold of its own
    };
    visa.ClearCalls();
    EXPECT_EQ(KELVOR_OnlineUpdateProgress(session, Image(200), progress, &seen), 0);
    EXPECT_EQ(seen.locks, (std::vector<int>{1, 1}));
    EXPECT_EQ(visa.LockCount(session), 0);
    int unlocks = 0;
    for (const scripted::Call &call : visa.CallsFor(kRes)) unlocks += call.function == "viUnlock";
    EXPECT_EQ(unlocks, 3);  // the update's, and the two nested resets'
    EXPECT_EQ(visa.CallsFor(kRes).back().function, "viUnlock");
}

// One exchange needs no lock: a QL710 relay pattern (one frame), a card open of the text models
// (one query), a query.
TEST_F(InstrumentHoldTest, ASingleExchangeTakesNoLock) {
    const Operation single[] = {
        {"QL710 relay pattern",
         [](InstrumentHoldTest &t) {
             t.Open("QL710");
             t.AcknowledgeFrames();
         },
         [](InstrumentHoldTest &t) {
             uint32_t words[4] = {0x1, 0, 0, 0};
             return KELVOR_OpMatrix(t.session, 0, words, 4);
         }},
        {"QL713B card open",
         [](InstrumentHoldTest &t) {
             t.Add("QL713B");
             t.visa.OnWrite(kRes, kBoardPresenceQuery, "1\n");
         },
         [](InstrumentHoldTest &t) {
             int32_t opened = -1;
             return KELVOR_OpenSpecifiedCard(t.session, 0, &opened);
         }},
        {"QL711 control mode",
         [](InstrumentHoldTest &t) {
             t.Add("QL711");
             t.visa.OnWritePrefix(kRes, "", Bytes({0x0E, 0x00, 0x01, 0x00}));
         },
         [](InstrumentHoldTest &t) {
             int32_t mode = -1;
             return KELVOR_GetControlMode(t.session, &mode);
         }},
    };
    for (const Operation &op : single) {
        SCOPED_TRACE(op.what);
        visa.Reset();
        op.prepare(*this);
        visa.ClearCalls();
        EXPECT_EQ(op.run(*this), 0);
        EXPECT_EQ(Names(), (std::vector<std::string>{"viWrite", "viRead"}));
    }
}

}  // namespace

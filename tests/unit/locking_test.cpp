// Exports of different threads: operations on one instrument one after the other, a search
// that waits for the operations under way, and no search from inside an operation.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "fixtures.h"
#include "kelvor.h"

using namespace kelvor;
using testing_support::Bytes;
using testing_support::ExchangeLockIsFree;

namespace {

using Clock = std::chrono::steady_clock;

constexpr char kRes[] = "TCPIP0::192.168.1.50::inst0::INSTR";
constexpr char kIdentity[] = "VM,QL713B,20000713,2.01\n";

class Locking : public testing_support::InstrumentTest {};

// A progress callback that starts a search: refused, since the search would wait for the very
// operation that called it; the update goes on and the table is left as it was.
TEST_F(Locking, ASearchFromInsideAnOperationIsRefused) {
    InstrumentRecord &record = Install(kRes, "QL713B");
    visa.OnWritePrefix(kRes, Bytes({0x0C, 0x00}), Bytes({0x0C, 0x00, 0x01, 0x00}));
    char path[] = "/tmp/kelvor-locking-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, std::string(300, 'i').data(), 300), 300);
    close(fd);

    struct Seen {
        std::vector<int32_t> statuses;
    } seen;
    auto progress = [](uint64_t, uint64_t, void *user) -> int32_t {
        KELVOR_InstrumentListEntry list[32];
        int32_t count = -1;
        static_cast<Seen *>(user)->statuses.push_back(KELVOR_FindRsrc(list, &count));
        return 0;
    };
    EXPECT_EQ(KELVOR_OnlineUpdateProgress(record.session, path, progress, &seen), 0);
    std::remove(path);
    EXPECT_EQ(seen.statuses, std::vector<int32_t>(3, KELVOR_E_PARAMETER));
    EXPECT_EQ(InstrumentTable[0].session, record.session);
    for (const scripted::Call &call : visa.Calls()) EXPECT_NE(call.function, "viFindRsrc");
    EXPECT_TRUE(ExchangeLockIsFree());
}

// A search waits for the operation under way on a slow instrument, whose answer is its own.
TEST_F(Locking, ASearchWaitsForTheOperationsUnderWay) {
    InstrumentRecord &record = Install(kRes, "QL713B");
    const uint32_t session = record.session;
    visa.SetReadDelay(kRes, 600);
    visa.OnWrite(kRes, "*IDN?\n", kIdentity);

    std::atomic<int64_t> operationEnd{0};
    std::thread operation([&] {
        char model[16] = {}, vendor[16] = {}, serial[16] = {}, firmware[16] = {};
        EXPECT_EQ(KELVOR_GetDeviceInfo(session, model, vendor, serial, firmware, 16), 0);
        EXPECT_STREQ(serial, "20000713");
        operationEnd = Clock::now().time_since_epoch().count();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(150));  // the operation is reading
    KELVOR_InstrumentListEntry list[32];
    int32_t count = 0;
    EXPECT_EQ(KELVOR_FindRsrc(list, &count), 0);
    const int64_t searchEnd = Clock::now().time_since_epoch().count();
    operation.join();
    EXPECT_NE(operationEnd.load(), 0);
    EXPECT_GE(searchEnd, operationEnd.load()) << "the search ran beside the operation";
    EXPECT_EQ(count, 1);  // the instrument, found again
    EXPECT_TRUE(ExchangeLockIsFree());
}

// Four threads query one instrument with no lock of their own: every query is written and
// answered before the next one goes, and each thread gets its own answer.
TEST_F(Locking, OperationsOnOneInstrumentRunOneAfterTheOther) {
    InstrumentRecord &record = Install(kRes, "QL713B");
    const uint32_t session = record.session;
    visa.SetReadDelay(kRes, 5);
    visa.OnWrite(kRes, "*IDN?\n", kIdentity);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 10; ++i) {
                char model[16] = {}, vendor[16] = {}, serial[16] = {}, firmware[16] = {};
                EXPECT_EQ(KELVOR_GetDeviceInfo(session, model, vendor, serial, firmware, 16), 0);
                EXPECT_STREQ(serial, "20000713");
                EXPECT_STREQ(firmware, "2.01");
            }
        });
    }
    for (std::thread &t : threads) t.join();
    std::vector<scripted::Call> calls = visa.CallsFor(kRes);
    ASSERT_FALSE(calls.empty());
    for (size_t i = 0; i + 1 < calls.size(); i += 2) {
        EXPECT_EQ(calls[i].function, "viWrite") << i;
        EXPECT_EQ(calls[i + 1].function, "viRead") << i;
    }
    EXPECT_TRUE(ExchangeLockIsFree());
}

}  // namespace

// Every fault the simulator injects ends the operation under way with its own status within the
// I/O time-out and a margin (the call never hangs), leaves the library's lock free, and once the
// fault is gone (after a new search where the link died) the same operation works again.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "e2e_support.h"
#include "session/exchange_lock.h"

namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;

// The built-in VISA's I/O time-out, and what a failure may take beyond it. A functional bound
// (the call does not hang), generous enough for a loaded machine.
constexpr std::chrono::milliseconds kTimeOut{2000};
constexpr std::chrono::milliseconds kMargin{3000};

bool ExchangeLockIsFree() { return kelvor::ExchangeLocksFree(); }

struct Operation {
    const char *what;
    // Runs the operation; after success, checks its effect on the simulated instrument.
    std::function<int32_t(uint32_t session)> run;
    std::function<void(const std::string &instrument)> check;
};

// A crosspoint pattern of two points, checked against the instrument's closed crosspoints.
Operation Switch(int columns, size_t words) {
    const Points points{{1, 2}, {3, 1}};
    return {"OpMatrix",
            [=](uint32_t s) {
                std::vector<uint32_t> pattern = Pattern(points, columns, words);
                return KELVOR_OpMatrix(s, 0, pattern.data(), static_cast<uint32_t>(words));
            },
            [=](const std::string &instrument) {
                EXPECT_EQ(ClosedPoints(instrument), Sorted(points));
            }};
}

Operation DeviceInfo() {
    return {"GetDeviceInfo",
            [](uint32_t s) {
                char model[16] = {}, vendor[16] = {}, serial[16] = {}, firmware[16] = {};
                return KELVOR_GetDeviceInfo(s, model, vendor, serial, firmware, 16);
            },
            [](const std::string &) {}};
}

Operation Serials() {
    return {"GetSN",
            [](uint32_t s) {
                int32_t serials[5] = {};
                return KELVOR_GetSN(s, serials, 5);
            },
            [](const std::string &) {}};
}

// A 1000-byte image (8 blocks), which the instrument must hold whole afterwards.
Operation Update() {
    auto sha256 = std::make_shared<std::string>();
    return {"OnlineUpdate",
            [sha256](uint32_t s) {
                Image image = MakeImage(1000, 4242);
                *sha256 = image.sha256;
                int32_t status = KELVOR_OnlineUpdate(s, image.path.c_str());
                RemoveImage(image);
                return status;
            },
            [sha256](const std::string &instrument) {
                EXPECT_EQ(SimControl::State(instrument)["firmwareUpdate"]["image"]["sha256"],
                          *sha256);
            }};
}

struct FaultCase {
    const char *model;
    Json faults;
    Operation operation;
    int32_t expected;
    bool linkDies;  // the fault closes the connection: a new search is needed
};

class FaultDeadlines : public EndToEnd, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(FaultDeadlines, FailsInTimeAndWorksAgainAfterwards) {
    const FaultCase &c = GetParam();
    const std::string &name = Find(c.model).name;
    uint32_t s = Ready(c.model);
    SimControl::Faults(name, c.faults);

    const auto start = Clock::now();
    EXPECT_EQ(c.operation.run(s), c.expected) << c.operation.what;
    EXPECT_LE(Clock::now() - start, kTimeOut + kMargin) << c.operation.what;
    EXPECT_TRUE(ExchangeLockIsFree());

    SimControl::Faults(name, "clear");
    if (c.linkDies) {
        KELVOR_InstrumentListEntry list[32];
        int32_t count = 0;
        ASSERT_EQ(KELVOR_FindRsrc(list, &count), 0);
        ASSERT_EQ(count, static_cast<int32_t>(TheBench().instruments.size()));
    }
    s = Ready(c.model);
    ASSERT_EQ(c.operation.run(s), 0) << c.operation.what;
    c.operation.check(name);
    EXPECT_EQ(KELVOR_Clear(s, 0), 0);
}

INSTANTIATE_TEST_SUITE_P(
    EveryFault, FaultDeadlines,
    ::testing::Values(
        // Silence: the read times out.
        FaultCase{"QL712", {{"noReply", true}}, DeviceInfo(), KELVOR_E_RECEIVE_FAIL, false},
        FaultCase{"QL713H", {{"noReply", true}}, Serials(), KELVOR_E_RECEIVE_FAIL, false},
        // A reply later than the time-out is a time-out too, and is not taken for the answer
        // to the next command.
        FaultCase{"QL713", {{"delayMs", 3000}}, Switch(12, 3), KELVOR_E_RECEIVE_FAIL, false},
        FaultCase{"QL710", {{"ffReply", true}}, Switch(50, 32), KELVOR_E_ADAPTER, false},
        FaultCase{"QL712", {{"refuseBlock", 0}}, Update(), KELVOR_E_UPDATE_CHECK, false},
        FaultCase{"QL713B", {{"refuseBlock", 5}}, Update(), KELVOR_E_UPDATE_CHECK, false},
        FaultCase{"QL711", {{"scpiErrorAfter", ":ROUTe:CLOSe (@"}}, Switch(48, 15),
                  KELVOR_E_INSTRUMENT_ERROR, false},
        FaultCase{"QL713", {{"dropConnection", true}}, Switch(12, 3), KELVOR_E_SEND_FAIL, true},
        FaultCase{"QL711", {{"dropConnection", true}}, Serials(), KELVOR_E_SEND_FAIL, true}),
    [](const ::testing::TestParamInfo<FaultCase> &info) {
        return std::string(info.param.model) + "_" + info.param.operation.what + "_" +
               std::to_string(info.index);
    });

}  // namespace
}  // namespace e2e

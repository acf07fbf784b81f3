// The simulator dies (SIGKILL) in the middle of an operation: the call under way returns a
// transport failure within the time-out and a margin instead of hanging, the library's lock is
// free again, a search while the instruments are gone finds none, and once the simulator is back
// a new search brings every instrument back to work.
//
// These tests start and kill their own kelvor-sim (KELVOR_SIM) and run through
// "with_sim.sh --own-sim", which holds the machine-wide simulator lock for them.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "e2e_support.h"
#include "session/exchange_lock.h"

namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;
using Milliseconds = std::chrono::milliseconds;

// The built-in VISA's I/O time-out, and what a failure may take beyond it. A functional bound
// (the call does not hang), generous enough for a loaded machine.
constexpr Milliseconds kTimeOut{2000};
constexpr Milliseconds kMargin{3000};

bool ExchangeLockIsFree() { return kelvor::ExchangeLocksFree(); }

// A kelvor-sim of the test's own, serving the default bench.
class OwnSimulator {
public:
    ~OwnSimulator() { Stop(); }

    // Starts the simulator and points the library and the control channel at it.
    ::testing::AssertionResult Start() {
        const char *path = std::getenv("KELVOR_SIM");
        if (path == nullptr) return ::testing::AssertionFailure() << "KELVOR_SIM is not set";
        char dir[] = "/tmp/kelvor-own-sim-XXXXXX";
        if (mkdtemp(dir) == nullptr) return ::testing::AssertionFailure() << "no temporary folder";
        const std::string ready = std::string(dir) + "/ready.json";
        const pid_t parent = getpid();
        pid_ = fork();
        if (pid_ == 0) {
            // The simulator follows the test should the test die first.
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != parent) _exit(1);
            int null = open("/dev/null", O_WRONLY);
            if (null >= 0) dup2(null, STDOUT_FILENO);
            execl(path, path, "--ready-file", ready.c_str(), static_cast<char *>(nullptr));
            _exit(127);
        }
        if (pid_ < 0) return ::testing::AssertionFailure() << "fork failed";
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        Json info;
        while (Clock::now() < deadline) {
            std::ifstream in(ready);
            if (in) {
                info = Json::parse(in, nullptr, false);
                if (!info.is_discarded() && info.contains("controlPort")) break;
            }
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return ::testing::AssertionFailure() << "kelvor-sim stopped at start-up";
            }
            std::this_thread::sleep_for(Milliseconds(20));
        }
        std::remove(ready.c_str());
        rmdir(dir);
        if (!info.contains("controlPort")) return ::testing::AssertionFailure() << "not ready";
        setenv("KELVOR_VISA_RESOURCES", info["resources"].get<std::string>().c_str(), 1);
        setenv("KELVOR_SIM_CONTROL_PORT", std::to_string(info["controlPort"].get<int>()).c_str(),
               1);
        return ::testing::AssertionSuccess();
    }

    void Kill() {
        if (pid_ <= 0) return;
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

    void Stop() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
};

// The resource of the simulator's first instrument of `model`.
std::string ResourceOf(const std::string &model, std::string *name = nullptr) {
    for (const Json &i : SimControl::List())
        if (i["model"] == model) {
            if (name != nullptr) *name = i["name"].get<std::string>();
            return i["resource"].get<std::string>();
        }
    ADD_FAILURE() << "no " << model << " on the bench";
    return {};
}

int32_t Search() {
    KELVOR_InstrumentListEntry list[32] = {};
    int32_t count = -1;
    EXPECT_EQ(KELVOR_FindRsrc(list, &count), 0);
    return count;
}

// Connect, Init, open card 0, Init again.
uint32_t Ready(const std::string &resource) {
    uint32_t session = 0;
    EXPECT_EQ(KELVOR_Connect(resource.c_str(), &session), 0) << resource;
    KELVOR_Init(session, 0);  // no board known yet
    int32_t opened = -1;
    EXPECT_EQ(KELVOR_OpenSpecifiedCard(session, 0, &opened), 0) << resource;
    EXPECT_EQ(KELVOR_Init(session, 0), 0) << resource;
    return session;
}

bool IsTransportFailure(int32_t status) {
    return status == KELVOR_E_SEND_FAIL || status == KELVOR_E_RECEIVE_FAIL;
}

// Kills the simulator from another thread once `ready` holds (or the operation has ended
// before that, which the test then reports), and tells when it did.
class Killer {
public:
    template <typename Ready>
    Killer(OwnSimulator &sim, Ready ready)
        : thread_([this, &sim, ready] {
              while (!ended_ && !ready()) std::this_thread::sleep_for(Milliseconds(5));
              killedBeforeTheEnd_ = !ended_;
              killedAt_ = Clock::now();
              sim.Kill();
          }) {}
    ~Killer() {
        if (thread_.joinable()) thread_.join();
    }
    // Called when the operation has returned: waits for the kill and gives the time from the
    // kill to now.
    Milliseconds SinceKill() {
        const Clock::time_point now = Clock::now();
        ended_ = true;
        thread_.join();
        return std::chrono::duration_cast<Milliseconds>(now - killedAt_);
    }
    // Whether the simulator died while the operation was still under way.
    bool KilledMidOperation() const { return killedBeforeTheEnd_; }

private:
    Clock::time_point killedAt_{};
    std::atomic<bool> ended_{false};
    std::atomic<bool> killedBeforeTheEnd_{false};
    std::thread thread_;
};

class SimulatorKilled : public ::testing::Test {
protected:
    // While the simulator is gone: the old session fails at once, and a search finds nothing.
    void WhileGone(uint32_t oldSession) {
        char modelText[16] = {}, vendor[16] = {}, serial[16] = {}, firmware[16] = {};
        auto start = Clock::now();
        EXPECT_TRUE(IsTransportFailure(
            KELVOR_GetDeviceInfo(oldSession, modelText, vendor, serial, firmware, 16)));
        start = Clock::now();
        EXPECT_EQ(Search(), 0);
        EXPECT_LE(Clock::now() - start, kTimeOut + kMargin) << "a search without instruments";
        EXPECT_TRUE(ExchangeLockIsFree());
    }

    OwnSimulator sim_;
};

TEST_F(SimulatorKilled, DuringAFirmwareUpdate) {
    ASSERT_TRUE(sim_.Start());
    ASSERT_EQ(Search(), 8);
    std::string name;
    const std::string resource = ResourceOf("QL712", &name);
    const uint32_t session = Ready(resource);
    // Each block answered after 5 ms: the 8193 blocks of a 1 MiB image would take 40 s.
    SimControl::Faults(name, {{"delayMs", 5}});
    Image image = MakeImage(1u << 20, 712);

    Killer killer(sim_, [&] {
        return SimControl::State(name)["firmwareUpdate"]["receivedBlocks"].get<int>() >= 20;
    });
    const int32_t status = KELVOR_OnlineUpdate(session, image.path.c_str());
    const Milliseconds late = killer.SinceKill();
    ASSERT_TRUE(killer.KilledMidOperation()) << "the update ended first: " << status;
    EXPECT_TRUE(IsTransportFailure(status)) << status;
    EXPECT_LE(late, kTimeOut + kMargin);
    EXPECT_TRUE(ExchangeLockIsFree());
    WhileGone(session);

    ASSERT_TRUE(sim_.Start());
    ASSERT_EQ(Search(), 8);
    const uint32_t again = Ready(ResourceOf("QL712"));
    Image small = MakeImage(1000, 7120);
    EXPECT_EQ(KELVOR_OnlineUpdate(again, small.path.c_str()), 0);
    const Json update = SimControl::State(name)["firmwareUpdate"];
    EXPECT_EQ(update["transfers"], 1);
    EXPECT_EQ(update["image"]["sha256"], small.sha256);
    const std::vector<uint32_t> words = Pattern({{16, 2016}, {1, 1}}, 21 * 96, 1008);
    EXPECT_EQ(KELVOR_OpMatrix(again, 0, words.data(), static_cast<uint32_t>(words.size())), 0);
    EXPECT_EQ(ClosedPoints(name), Sorted({{16, 2016}, {1, 1}}));
    RemoveImage(image);
    RemoveImage(small);
}

TEST_F(SimulatorKilled, DuringASwitchingLoop) {
    ASSERT_TRUE(sim_.Start());
    ASSERT_EQ(Search(), 8);
    std::string name;
    const std::string resource = ResourceOf("QL713B", &name);
    const uint32_t session = Ready(resource);

    std::atomic<int> switched{0};
    Killer killer(sim_, [&] { return switched.load() >= 20; });
    int32_t status = 0;
    for (uint32_t round = 0; status == 0; ++round) {
        const std::vector<uint32_t> words =
            Pattern(RandomPoints(10, 12, 1 + round % 30, round), 12, 4);
        status = KELVOR_OpMatrix(session, 0, words.data(), 4);
        ++switched;
    }
    const Milliseconds late = killer.SinceKill();
    ASSERT_TRUE(killer.KilledMidOperation()) << "the loop ended first: " << status;
    EXPECT_TRUE(IsTransportFailure(status)) << status;
    EXPECT_LE(late, kTimeOut + kMargin);
    EXPECT_TRUE(ExchangeLockIsFree());
    WhileGone(session);

    ASSERT_TRUE(sim_.Start());
    ASSERT_EQ(Search(), 8);
    const uint32_t again = Ready(ResourceOf("QL713B"));
    const Points points{{1, 1}, {10, 12}, {4, 7}};
    const std::vector<uint32_t> words = Pattern(points, 12, 4);
    ASSERT_EQ(KELVOR_OpMatrix(again, 0, words.data(), 4), 0);
    EXPECT_EQ(ClosedPoints(name), Sorted(points));
    uint32_t read[4] = {};
    int32_t count = 0;
    ASSERT_EQ(KELVOR_GetPointState(again, &count, read), 0);
    EXPECT_EQ(std::vector<uint32_t>(read, read + 4), words);
}

}  // namespace
}  // namespace e2e

int main(int argc, char **argv) {
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

// Many threads on one library, against a bench of eight simulated instruments (a mix of every
// model, eight_instruments.json), built with ThreadSanitizer by scripts/test-tsan.sh.
//
// The library's rule for threads, which these tests keep as a caller must:
// - any number of threads may run operations at the same time, provided no two of them run an
//   operation on the same instrument at once: an instrument's command and reply buffers, its
//   card state and its last error live in its record, which nothing locks. Threads that share an
//   instrument take turns, with a lock of their own per instrument;
// - nobody searches (KELVOR_FindRsrc, KELVOR_FindRsrcEx, a first KELVOR_Connect) while other
//   threads work, since a search rewrites the table;
// - calls that touch no instrument record (KELVOR_ErrorCodeToMessage, KELVOR_GetCardSize), calls
//   with a session nobody holds, and KELVOR_GetCardType on an instrument no other thread is
//   operating on, may run at any time.
// The library itself serialises every write-and-read pair on the wire with its one lock, which
// must be free again when the threads are done; and every message the simulator received must
// have arrived whole (its "malformedMessages" count stays where it was).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "e2e_support.h"
#include "session/exchange_lock.h"

namespace e2e {
namespace {

struct Geometry {
    int rows;
    int columns;       // per row, over all boards
    size_t words;      // pattern words of card 0
    size_t maxPoints;  // crosspoints one pattern may close (QL710: at most 400 relays at once)
};

struct ModelTraits {
    Geometry geometry;
    bool pointState;      // KELVOR_GetPointState answers
    size_t relayValues;   // values KELVOR_GetRelayPosition stores (0: not on this model)
    size_t serialSlots;   // elements KELVOR_GetSN fills
    bool textSerial;      // the simulator reports the serial number as text
};

const std::map<std::string, ModelTraits> kModels = {
    {"QL710", {{12, 50, 32, 100}, false, 0, 7, false}},
    {"QL710B", {{12, 50, 32, 100}, false, 0, 7, false}},
    {"QL711", {{10, 48, 15, 150}, false, 512, 5, true}},  // the reply is cut at 1024 bytes
    {"QL712", {{16, 21 * 96, 1008, 400}, false, 0, 22, false}},
    {"QL713", {{8, 12, 3, 60}, false, 0, 2, false}},
    {"QL713B", {{10, 12, 4, 80}, true, 152, 2, true}},
    {"QL713H", {{8, 12, 3, 60}, true, 132, 2, true}},
};

// The control channel's listener has a short backlog: one client at a time.
std::mutex gControl;

Json StateOf(const std::string &name) {
    std::lock_guard<std::mutex> hold(gControl);
    return SimControl::State(name);
}

Points ClosedIn(const Json &state) {
    Points points;
    for (const Json &p : state["closed"]) points.emplace_back(p[0].get<int>(), p[1].get<int>());
    return points;
}

std::vector<uint8_t> ClosedRelayFlags(const Json &state, size_t count) {
    std::vector<uint8_t> flags(count, 0);
    for (const Json &n : state["closedRelays"])
        if (n.get<size_t>() >= 1 && n.get<size_t>() <= count) flags[n.get<size_t>() - 1] = 1;
    return flags;
}

bool ExchangeLockIsFree() { return kelvor::ExchangeLocksFree(); }

std::map<std::string, int> MalformedCounts() {
    std::map<std::string, int> counts;
    for (const BenchInstrument &i : TheBench().instruments)
        counts[i.name] = StateOf(i.name)["malformedMessages"].get<int>();
    return counts;
}

class Concurrency : public EndToEnd {
protected:
    void SetUp() override {
        EndToEnd::SetUp();
        ASSERT_EQ(TheBench().instruments.size(), 8u) << "run with eight_instruments.json";
        malformedBefore_ = MalformedCounts();
    }

    void TearDown() override {
        EXPECT_TRUE(ExchangeLockIsFree());
        EXPECT_EQ(MalformedCounts(), malformedBefore_) << "the simulator received a cut message";
    }

    // Connect, Init, open card 0, Init again, as each thread does for its own instrument.
    static uint32_t Prepare(const BenchInstrument &i) {
        uint32_t session = 0;
        EXPECT_EQ(KELVOR_Connect(i.resource.c_str(), &session), 0) << i.name;
        KELVOR_Init(session, 0);  // no board known yet: the clear fails, the rest is done
        int32_t opened = -1;
        EXPECT_EQ(KELVOR_OpenSpecifiedCard(session, 0, &opened), 0) << i.name;
        EXPECT_EQ(KELVOR_Init(session, 0), 0) << i.name;
        return session;
    }

    // One pattern through KELVOR_OpMatrix, read back through the library where the model can,
    // and compared with what the simulated instrument holds.
    static void SwitchAndReadBack(uint32_t session, const BenchInstrument &i, const Points &points) {
        const ModelTraits &m = kModels.at(i.model);
        const std::vector<uint32_t> words = Pattern(points, m.geometry.columns, m.geometry.words);
        ASSERT_EQ(KELVOR_OpMatrix(session, 0, words.data(), static_cast<uint32_t>(words.size())),
                  0)
            << i.name << " " << i.model;
        const Json state = StateOf(i.name);
        EXPECT_EQ(Sorted(ClosedIn(state)), Sorted(points)) << i.name << " " << i.model;
        if (state["relays"].contains("strayRelays")) {
            EXPECT_EQ(state["relays"]["strayRelays"], 0) << i.name;
        }
        if (m.pointState) {
            uint32_t read[8] = {};
            int32_t count = 0;
            ASSERT_EQ(KELVOR_GetPointState(session, &count, read), 0) << i.name;
            ASSERT_EQ(count, static_cast<int32_t>(m.geometry.words)) << i.name;
            EXPECT_EQ(std::vector<uint32_t>(read, read + count), words) << i.name;
        }
        if (m.relayValues != 0) {
            uint8_t positions[712] = {};
            int32_t count = 0;
            ASSERT_EQ(KELVOR_GetRelayPosition(session, 0, &count, positions), 0) << i.name;
            std::vector<uint8_t> got(positions, positions + m.relayValues);
            EXPECT_EQ(got, ClosedRelayFlags(state, m.relayValues)) << i.name;
        }
    }

    // Identity and serial numbers as the simulator has them.
    static void CheckIdentity(uint32_t session, const BenchInstrument &i) {
        const ModelTraits &m = kModels.at(i.model);
        const Json state = StateOf(i.name);
        const std::string serial = m.textSerial ? state["serial"].get<std::string>()
                                                : std::to_string(state["serial"].get<uint32_t>());
        char modelText[16] = {}, vendor[16] = {}, serialText[16] = {}, firmware[16] = {};
        ASSERT_EQ(KELVOR_GetDeviceInfo(session, modelText, vendor, serialText, firmware, 16), 0)
            << i.name;
        EXPECT_EQ(std::string(serialText), serial) << i.name;
        EXPECT_EQ(std::string(firmware), state["firmware"].get<std::string>()) << i.name;
        std::vector<int32_t> serials(m.serialSlots, -1);
        ASSERT_EQ(KELVOR_GetSN(session, serials.data(), serials.size()), 0) << i.name;
        EXPECT_EQ(std::to_string(serials[0]), serial) << i.name;
    }

    // A small image, sent whole and confirmed by the instrument.
    static void SmallUpdate(uint32_t session, const BenchInstrument &i, uint32_t seed) {
        Image image = MakeImage(3000 + seed % 500, seed);
        const Json before = StateOf(i.name)["firmwareUpdate"];
        EXPECT_EQ(KELVOR_OnlineUpdate(session, image.path.c_str()), 0) << i.name;
        RemoveImage(image);
        const Json after = StateOf(i.name)["firmwareUpdate"];
        EXPECT_EQ(after["transfers"], before["transfers"].get<int>() + 1) << i.name;
        EXPECT_EQ(after["refusedBlocks"], before["refusedBlocks"]) << i.name;
        ASSERT_TRUE(after["image"].is_object()) << i.name;
        EXPECT_EQ(after["image"]["sha256"], image.sha256) << i.name;
    }

    // One thread's whole run on its own instrument.
    static void Drive(const BenchInstrument &i, int rounds, uint32_t seed, bool update) {
        const ModelTraits &m = kModels.at(i.model);
        const uint32_t session = Prepare(i);
        for (int round = 0; round < rounds; ++round) {
            const uint32_t s = seed * 131 + static_cast<uint32_t>(round);
            const size_t count = 1 + s % m.geometry.maxPoints;
            SwitchAndReadBack(session, i,
                              RandomPoints(m.geometry.rows, m.geometry.columns, count, s));
            if (round == 1) CheckIdentity(session, i);
            if (round == 2 && update) SmallUpdate(session, i, s);
        }
        EXPECT_EQ(KELVOR_Clear(session, 0), 0) << i.name;
        EXPECT_EQ(ClosedIn(StateOf(i.name)), Points{}) << i.name;
    }

    std::map<std::string, int> malformedBefore_;
};

TEST_F(Concurrency, EightThreadsDriveEightInstrumentsAtOnce) {
    const std::vector<BenchInstrument> &bench = TheBench().instruments;
    std::vector<std::thread> threads;
    for (size_t k = 0; k < bench.size(); ++k) {
        // The firmware update on every other instrument, so updates meet switching on the wire.
        const bool update = k % 2 == 1;
        threads.emplace_back(Drive, std::cref(bench[k]), 12, static_cast<uint32_t>(100 + k),
                             update);
    }
    for (std::thread &t : threads) t.join();
}

TEST_F(Concurrency, ThreadsTakeTurnsOnASharedInstrumentWhileOthersCallFreely) {
    const std::vector<BenchInstrument> &bench = TheBench().instruments;
    const BenchInstrument &shared = bench[5];  // a QL713B
    const BenchInstrument &other = bench[3];   // the QL712, driven by one thread of its own
    const BenchInstrument &idle = bench[6];    // the QL713H: nobody operates on it meanwhile
    ASSERT_EQ(shared.model, "QL713B");
    ASSERT_EQ(other.model, "QL712");
    ASSERT_EQ(idle.model, "QL713H");
    const uint32_t sharedSession = Prepare(shared);
    const uint32_t idleSession = Prepare(idle);

    // Answers of the calls that may run at any time, taken before the threads start.
    char idleCardType[16] = {};
    ASSERT_EQ(KELVOR_GetCardType(idleSession, 0, idleCardType), 0);
    const std::vector<int32_t> codes = {0, -10000, -10001, -10012, -10022, -10027, -10031, -1, 5};
    std::vector<std::string> messages;
    for (int32_t code : codes) {
        char text[256] = {};
        KELVOR_ErrorCodeToMessage(code, text, sizeof text);
        messages.emplace_back(text);
    }

    std::mutex sharedTurn;  // the callers' own lock for the shared instrument
    std::atomic<int> working{0};
    std::vector<std::thread> threads;
    for (uint32_t t = 0; t < 4; ++t) {
        ++working;
        threads.emplace_back([&, t] {
            for (int round = 0; round < 12; ++round) {
                const uint32_t seed = 500 + t * 17 + static_cast<uint32_t>(round);
                const Points points = RandomPoints(10, 12, 1 + seed % 40, seed);
                std::lock_guard<std::mutex> turn(sharedTurn);
                SwitchAndReadBack(sharedSession, shared, points);
                if (round % 4 == 0) CheckIdentity(sharedSession, shared);
            }
            --working;
        });
    }
    ++working;
    threads.emplace_back([&] {
        Drive(other, 6, 900, false);
        --working;
    });
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&] {
            int calls = 0;
            while (working.load() > 0 || calls == 0) {
                for (size_t k = 0; k < codes.size(); ++k) {
                    char text[256] = {};
                    KELVOR_ErrorCodeToMessage(codes[k], text, sizeof text);
                    EXPECT_EQ(messages[k], text);
                }
                char size[16] = {};
                EXPECT_EQ(KELVOR_GetCardSize("Z8140", size), 0);
                EXPECT_STREQ(size, "12*10");
                char type[16] = {};
                EXPECT_EQ(KELVOR_GetCardType(idleSession, 0, type), 0);
                EXPECT_STREQ(type, idleCardType);
                // Sessions nobody holds are refused without a word on the wire.
                char version[16] = {};
                EXPECT_EQ(KELVOR_GetSWVersion(0x7FFFFFF0u, version, sizeof version),
                          KELVOR_E_HANDLE);
                const uint32_t one = 1;
                EXPECT_EQ(KELVOR_OpMatrix(0, 0, &one, 1), KELVOR_E_HANDLE);
                ++calls;
                std::this_thread::yield();
            }
        });
    }
    for (std::thread &t : threads) t.join();
    EXPECT_EQ(KELVOR_Clear(sharedSession, 0), 0);
}

// Threads that share one instrument without any lock of their own: the library runs their
// operations one after the other, so each gets its own answers and no message is cut.
TEST_F(Concurrency, ThreadsShareAnInstrumentWithoutALockOfTheirOwn) {
    const BenchInstrument &shared = TheBench().instruments[7];  // a QL713B
    ASSERT_EQ(shared.model, "QL713B");
    const uint32_t session = Prepare(shared);
    const uint32_t one = 1;
    ASSERT_EQ(KELVOR_OpMatrix(session, 0, &one, 1), 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int round = 0; round < 10; ++round) {
                CheckIdentity(session, shared);
                uint32_t read[8] = {};
                int32_t count = 0;
                ASSERT_EQ(KELVOR_GetPointState(session, &count, read), 0);
                EXPECT_EQ(read[0], 1u);
            }
        });
    }
    for (std::thread &t : threads) t.join();
}

// One instrument made slow (each reply comes 1.2 s late): the seven others are served as fast
// as before while it is busy, because each instrument has its own lock.
TEST_F(Concurrency, ASlowInstrumentDelaysOnlyItsOwnCallers) {
    const std::vector<BenchInstrument> &bench = TheBench().instruments;
    std::vector<uint32_t> sessions;
    for (const BenchInstrument &i : bench) sessions.push_back(Prepare(i));
    using Clock = std::chrono::steady_clock;

    // Every healthy instrument answers 20 identity queries on a thread of its own; the call
    // times, in milliseconds.
    auto healthyCallTimes = [&] {
        std::vector<std::vector<double>> times(bench.size());
        std::vector<std::thread> threads;
        for (size_t k = 1; k < bench.size(); ++k) {
            threads.emplace_back([&, k] {
                for (int n = 0; n < 20; ++n) {
                    char model[16] = {}, vendor[16] = {}, serial[16] = {}, firmware[16] = {};
                    auto start = Clock::now();
                    EXPECT_EQ(KELVOR_GetDeviceInfo(sessions[k], model, vendor, serial, firmware,
                                                   16),
                              0)
                        << bench[k].name;
                    times[k].push_back(
                        std::chrono::duration<double, std::milli>(Clock::now() - start).count());
                }
            });
        }
        for (std::thread &t : threads) t.join();
        std::vector<double> all;
        for (const auto &t : times) all.insert(all.end(), t.begin(), t.end());
        std::sort(all.begin(), all.end());
        return all;
    };

    const std::vector<double> before = healthyCallTimes();
    SimControl::Faults(bench[0].name, {{"delayMs", 1200}});
    std::atomic<bool> stop{false};
    std::atomic<int> slowCalls{0};
    std::thread slow([&] {
        while (!stop.load()) {
            char model[16] = {}, vendor[16] = {}, serial[16] = {}, firmware[16] = {};
            EXPECT_EQ(KELVOR_GetDeviceInfo(sessions[0], model, vendor, serial, firmware, 16), 0);
            ++slowCalls;
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the slow call is under way
    const std::vector<double> during = healthyCallTimes();
    stop = true;
    slow.join();
    SimControl::Faults(bench[0].name, "clear");
    EXPECT_GE(slowCalls.load(), 1);

    auto median = [](const std::vector<double> &v) { return v[v.size() / 2]; };
    std::printf("healthy GetDeviceInfo calls, ms: alone median %.2f max %.2f; beside a slow "
                "instrument median %.2f max %.2f\n",
                median(before), before.back(), median(during), during.back());
    // A call that had waited for the slow instrument would take at least its 1.2 s.
    EXPECT_LT(during.back(), 1000.0);
}

}  // namespace
}  // namespace e2e

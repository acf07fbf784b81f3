// The library over serial lines: kelvor-sim serves instruments on pseudo-terminals
// (with_sim.sh --sim-arg --serial ...), the built-in VISA reaches them as ASRL/dev/pts/N::INSTR.
#include <asm/termbits.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "e2e_support.h"
#include "stream_support.h"

namespace e2e {
namespace {

constexpr char kSerialSearch[] = "ASRL?*INSTR";
// Covers every bus KELVOR_Connect would search by itself (the simulator's VXI-11 side is quick).
constexpr char kFullSearch[] = "(USB|ASRL|TCPIP)?*INSTR";

// The rate the line is set to now, as any descriptor of the pseudo-terminal sees it.
uint32_t LineBaud(const std::string &resource) {
    std::string path = resource.substr(4, resource.find("::") - 4);  // ASRL/dev/pts/N::INSTR
    int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return 0;
    termios2 tio{};
    uint32_t baud = ioctl(fd, TCGETS2, &tio) == 0 ? tio.c_ospeed : 0;
    close(fd);
    return baud;
}

class Serial : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(KELVOR_SetDriverBaudRate(115200), 0);
        for (const auto &[name, resource] : StreamPorts("KELVOR_SIM_SERIAL")) {
            SimControl::Faults(name, "clear");
        }
    }

    // Searches and connects to `name`'s serial line.
    uint32_t Connect(const std::string &name) {
        KELVOR_InstrumentListEntry list[32] = {};
        int32_t count = 0;
        EXPECT_EQ(KELVOR_FindRsrcEx(list, kFullSearch, &count), 0);
        uint32_t session = 0;
        EXPECT_EQ(KELVOR_Connect(StreamResource("KELVOR_SIM_SERIAL", name).c_str(), &session), 0)
            << name;
        return session;
    }
};

TEST_F(Serial, SearchFindsEveryLineAtTheDriverBaudRate) {
    const auto ports = StreamPorts("KELVOR_SIM_SERIAL");
    ASSERT_EQ(ports.size(), 3u);
    KELVOR_InstrumentListEntry list[32] = {};
    int32_t count = 0;
    ASSERT_EQ(KELVOR_FindRsrcEx(list, kSerialSearch, &count), 0);
    ASSERT_EQ(count, 3);
    for (int i = 0; i < count; ++i) {
        EXPECT_EQ(std::string(list[i].resourceName), ports[static_cast<size_t>(i)].second);
        const std::string model = SimControl::State(ports[static_cast<size_t>(i)].first)["model"];
        EXPECT_EQ(list[i].modelCode, ModelCode(model)) << model;
        // Discovery left the line at the driver baud rate.
        EXPECT_EQ(LineBaud(list[i].resourceName), 115200u);
    }
}

TEST_F(Serial, InstrumentListeningAtAnotherRateIsNotFound) {
    // The QL713B listens at 115200 only: at 57600 its line stays silent and the search moves on.
    const std::string resource = StreamResource("KELVOR_SIM_SERIAL", "inst5");
    KELVOR_InstrumentListEntry list[32] = {};
    int32_t count = -1;
    ASSERT_EQ(KELVOR_SetDriverBaudRate(57600), 0);
    ASSERT_EQ(KELVOR_FindRsrcEx(list, resource.c_str(), &count), 0);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(LineBaud(resource), 57600u);
    ASSERT_EQ(KELVOR_SetDriverBaudRate(115200), 0);
    ASSERT_EQ(KELVOR_FindRsrcEx(list, resource.c_str(), &count), 0);
    ASSERT_EQ(count, 1);
    EXPECT_EQ(list[0].modelCode, KELVOR_MODEL_QL713B);
}

TEST_F(Serial, Ql713BRoutesAndQueries) {
    const std::string name = "inst5";
    uint32_t s = Connect(name);
    int32_t opened = -1;
    KELVOR_Init(s, 0);
    ASSERT_EQ(KELVOR_OpenSpecifiedCard(s, 0, &opened), 0);
    ASSERT_EQ(KELVOR_Init(s, 0), 0);

    // Each route write is answered "1\n0\n": two lines, each read on its own here.
    const Points points{{1, 1}, {2, 2}, {10, 12}, {5, 7}};
    std::vector<uint32_t> pattern = Pattern(points, 12, 4);
    ASSERT_EQ(KELVOR_OpMatrix(s, 0, pattern.data(), 4), 0);
    EXPECT_EQ(ClosedPoints(name), Sorted(points));
    uint32_t words[8] = {};
    int32_t count = 0;
    ASSERT_EQ(KELVOR_GetPointState(s, &count, words), 0);
    ASSERT_EQ(count, 4);
    EXPECT_EQ(std::vector<uint32_t>(words, words + 4), pattern);
    ASSERT_EQ(KELVOR_OpSwitch(s, 0, 0, 4, 9, 1), 0);
    EXPECT_EQ(ClosedPoints(name), Sorted({{1, 1}, {2, 2}, {10, 12}, {5, 7}, {4, 9}}));

    // An error the instrument queues after a route comes back through its error queue.
    SimControl::Faults(name, {{"scpiErrorAfter", ":ROUTe:CLOSe (@"}});
    EXPECT_EQ(KELVOR_OpSwitch(s, 0, 0, 4, 9, 0), KELVOR_E_INSTRUMENT_ERROR);
    char text[256] = {};
    ASSERT_EQ(KELVOR_GetLastError(s, text, sizeof text), 0);
    EXPECT_STREQ(text, "\"Hardware error\"");
    SimControl::Faults(name, "clear");
    // The line is still in step: the next exchanges get their own answers.
    ASSERT_EQ(KELVOR_OpMatrix(s, 0, std::vector<uint32_t>(4, 0).data(), 4), 0);
    EXPECT_EQ(ClosedPoints(name), Points{});
    int32_t address = -1;
    ASSERT_EQ(KELVOR_GetGPIBAddress(s, &address), 0);
    EXPECT_EQ(address, SimControl::State(name)["gpibAddress"]);
    EXPECT_EQ(SimControl::State(name)["errors"].size(), 0u);
}

TEST_F(Serial, Ql711BaudRateChangesOnBothEnds) {
    const std::string name = "inst2";
    const std::string resource = StreamResource("KELVOR_SIM_SERIAL", name);
    uint32_t s = Connect(name);
    int32_t rate = 0;
    ASSERT_EQ(KELVOR_GetBaudRate(s, &rate), 0);
    EXPECT_EQ(rate, 115200);
    ASSERT_EQ(KELVOR_SetBaudRate(s, 19200), 0);
    EXPECT_EQ(SimControl::State(name)["baudRate"], 19200);
    EXPECT_EQ(LineBaud(resource), 19200u);
    // The instrument now hears only 19200: these answers show both ends moved.
    ASSERT_EQ(KELVOR_GetBaudRate(s, &rate), 0);
    EXPECT_EQ(rate, 19200);
    int32_t address = -1;  // a text query, its answer padded to 1024 bytes
    ASSERT_EQ(KELVOR_GetGPIBAddress(s, &address), 0);
    EXPECT_EQ(address, SimControl::State(name)["gpibAddress"]);
    ASSERT_EQ(KELVOR_SetBaudRate(s, 115200), 0);
    EXPECT_EQ(LineBaud(resource), 115200u);
    ASSERT_EQ(KELVOR_GetBaudRate(s, &rate), 0);
    EXPECT_EQ(rate, 115200);
}

TEST_F(Serial, EveryQueuedErrorIsReadOffTheLine) {
    // The QL713B's reads end at each line end: the answers to several error queries written at
    // once arrive as several lines, and all of them must be read.
    const std::string name = "inst5";
    uint32_t s = Connect(name);
    const std::string unknown = ":BOGus:ONE\n:BOGus:TWO\n:BOGus:THRee\n";
    uint32_t written = 0;
    ASSERT_GE(KELVOR_viWrite(s, reinterpret_cast<const uint8_t *>(unknown.data()),
                             static_cast<uint32_t>(unknown.size()), &written),
              0);
    for (int i = 0; i < 100 && SimControl::State(name)["errors"].size() < 3; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(SimControl::State(name)["errors"].size(), 3u);

    EXPECT_EQ(KELVOR_ResetAllRelayCount(s), KELVOR_E_INSTRUMENT_ERROR);
    char text[256] = {};
    ASSERT_EQ(KELVOR_GetLastError(s, text, sizeof text), 0);
    EXPECT_STREQ(text, "\"Undefined header\"");
    EXPECT_EQ(SimControl::State(name)["errors"].size(), 0u);
    // In step: the next queries get their own answers.
    int32_t address = -1;
    ASSERT_EQ(KELVOR_GetGPIBAddress(s, &address), 0);
    EXPECT_EQ(address, SimControl::State(name)["gpibAddress"]);
    char address_text[1024] = {};
    ASSERT_EQ(KELVOR_GetCOMMIPAddr(s, address_text), 0);
    EXPECT_EQ(std::string(address_text).substr(0, std::string(address_text).find('\n')),
              SimControl::State(name)["ipAddress"]);
}

TEST_F(Serial, Ql711LongRepliesArriveWholeAndTheLineStaysInStep) {
    // The QL711's reads have no termination character: 712 relay positions and counters come
    // in several 1024-byte blocks, all of which must be read before the next exchange.
    const std::string name = "inst2";
    uint32_t s = Connect(name);
    int32_t opened = -1;
    KELVOR_Init(s, 0);
    ASSERT_EQ(KELVOR_OpenSpecifiedCard(s, 0, &opened), 0);
    ASSERT_EQ(KELVOR_Init(s, 0), 0);
    const Points points{{1, 1}, {10, 48}, {5, 13}};
    std::vector<uint32_t> pattern = Pattern(points, 48, 15);
    ASSERT_EQ(KELVOR_OpMatrix(s, 0, pattern.data(), 15), 0);

    uint8_t states[712] = {};
    int32_t count = 0;
    ASSERT_EQ(KELVOR_GetRelayPosition(s, 0, &count, states), 0);
    ASSERT_EQ(count, 712);
    const Json state = SimControl::State(name);
    std::vector<int> closed(712, 0);
    for (const Json &n : state["closedRelays"]) closed.at(n.get<size_t>() - 1) = 1;
    EXPECT_EQ(std::vector<int>(states, states + 712), closed);

    int32_t values[KELVOR_MAX_RELAY_COUNTERS] = {};
    ASSERT_EQ(KELVOR_GetRelayCount(s, 0, &count, values), 0);
    ASSERT_EQ(count, 712);
    const Json counters = SimControl::State(name)["relayCounters"];
    for (int i = 0; i < 712; ++i) ASSERT_EQ(values[i], counters.at(i).get<int>()) << i;

    int32_t address = -1;
    ASSERT_EQ(KELVOR_GetGPIBAddress(s, &address), 0);
    EXPECT_EQ(address, SimControl::State(name)["gpibAddress"]);
    ASSERT_EQ(KELVOR_Clear(s, 0), 0);
}

TEST_F(Serial, FirmwareUpdate) {
    // A short image keeps it quick: seven full blocks and a short last one.
    for (const std::string name : {"inst5", "inst0"}) {  // QL713B (text line end), QL710
        uint32_t s = Connect(name);
        const std::string model = SimControl::State(name)["model"];
        Image image = MakeImage(7 * 128 + 40, 713);
        Json before = SimControl::State(name)["firmwareUpdate"];
        EXPECT_EQ(KELVOR_OnlineUpdate(s, image.path.c_str()), 0) << model;
        RemoveImage(image);
        Json after = SimControl::State(name)["firmwareUpdate"];
        // The QL713B's closing frame gets no answer: the instrument takes it once the line
        // has been quiet for a moment.
        for (int i = 0; i < 50 && model == "QL713B" && after["image"].is_object() &&
                        !after["image"]["finished"].get<bool>();
             ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            after = SimControl::State(name)["firmwareUpdate"];
        }
        EXPECT_EQ(after["transfers"], before["transfers"].get<int>() + 1) << model;
        ASSERT_TRUE(after["image"].is_object()) << model;
        EXPECT_EQ(after["image"]["size"], image.size);
        EXPECT_EQ(after["image"]["blocks"], 8);
        EXPECT_EQ(after["image"]["sha256"], image.sha256) << model;
        EXPECT_EQ(after["image"]["finished"], model == "QL713B") << model;
    }
}

}  // namespace
}  // namespace e2e

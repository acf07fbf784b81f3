// The built-in VISA over raw TCP sockets (TCPIP0::127.0.0.1::PORT::SOCKET) against kelvor-sim's
// raw ports (with_sim.sh --sim-arg --socket ...). A socket has no end of message: reads end at
// the count, at the termination character once it is enabled, or at the time-out. The library
// finds, identifies and drives instruments there as on any other bus.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "e2e_support.h"
#include "late_reply_support.h"
#include "session/transport.h"
#include "stream_support.h"
#include "visa/visa_binding.h"

namespace e2e {
namespace {

namespace visa = kelvor::visa;

class Socket : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(visa::OpenDefaultRM(&rm_), visa::kSuccess); }
    void TearDown() override { visa::Close(rm_); }

    ViSession Open(const std::string &name) {
        SimControl::Faults(name, "clear");
        ViSession session = 0;
        EXPECT_EQ(visa::Open(rm_, StreamResource("KELVOR_SIM_SOCKET", name).c_str(), visa::kNoLock,
                             0, &session),
                  visa::kSuccess);
        return session;
    }

    static ViStatus Write(ViSession session, const std::string &bytes) {
        ViUInt32 written = 0;
        ViStatus status =
            visa::Write(session, reinterpret_cast<const unsigned char *>(bytes.data()),
                        static_cast<ViUInt32>(bytes.size()), &written);
        EXPECT_EQ(written, bytes.size());
        return status;
    }

    static ViStatus Read(ViSession session, ViUInt32 count, std::string &bytes) {
        std::string buffer(count, '\0');
        ViUInt32 got = 0;
        ViStatus status =
            visa::Read(session, reinterpret_cast<unsigned char *>(buffer.data()), count, &got);
        bytes = buffer.substr(0, got);
        return status;
    }

    ViSession rm_ = 0;
};

TEST_F(Socket, ScpiReadsEndAtTheCountTheTerminationCharacterOrTheTimeOut) {
    const std::string name = "inst6";  // QL713H
    const std::string identity = SimControl::State(name)["identity"].get<std::string>() + "\n";
    ViSession s = Open(name);
    ASSERT_NE(s, 0u);
    std::string reply;

    // The count: the whole identity, nothing more is waited for.
    ASSERT_EQ(Write(s, "*IDN?\n"), visa::kSuccess);
    EXPECT_EQ(Read(s, static_cast<ViUInt32>(identity.size()), reply), visa::kSuccessMaxCount);
    EXPECT_EQ(reply, identity);

    // Without a termination character a longer read runs into the time-out, keeping what came.
    ASSERT_EQ(visa::SetAttribute(s, visa::kAttrTimeout, 300), visa::kSuccess);
    ASSERT_EQ(Write(s, "*OPC?\n"), visa::kSuccess);
    EXPECT_EQ(Read(s, 100, reply), visa::kErrorTimeout);
    EXPECT_EQ(reply, "1\n");

    // With it, a read ends at the line end; the second line of the answer is the next read.
    ASSERT_EQ(visa::SetAttribute(s, visa::kAttrTermCharEnabled, 1), visa::kSuccess);
    ASSERT_EQ(Write(s, "*OPC?;:SYSTem:ERRor:COUNt?\n"), visa::kSuccess);
    EXPECT_EQ(Read(s, 100, reply), visa::kSuccessTermChar);
    EXPECT_EQ(reply, "1\n");
    EXPECT_EQ(Read(s, 100, reply), visa::kSuccessTermChar);
    EXPECT_EQ(reply, "0\n");

    // Formatted queries work once reads end at the line end.
    char text[256] = {};
    ASSERT_EQ(KELVOR_viQueryf(s, "*IDN?\n", "%T", text), 0);
    EXPECT_EQ(std::string(text) + "\n", identity);
    ASSERT_EQ(Write(s, "BOGus\n"), visa::kSuccess);
    int errors = -1;
    ASSERT_EQ(KELVOR_viQueryf(s, "%s\n", "%d", ":SYSTem:ERRor:COUNt?", &errors), 0);
    EXPECT_EQ(errors, 1);
    ASSERT_EQ(KELVOR_viQueryf(s, "%s\n", "%t", ":SYSTem:ERRor:NEXT?", text), 0);
    EXPECT_STREQ(text, "-113,\"Undefined header\"\n");
    visa::Close(s);
}

TEST_F(Socket, BinaryReplyFillsTheReadBlock) {
    const std::string name = "inst3";  // QL712
    ViSession s = Open(name);
    ASSERT_NE(s, 0u);
    ASSERT_EQ(Write(s, std::string("\x0B\x00\x00\x00", 4)), visa::kSuccess);
    std::string reply;
    ASSERT_EQ(Read(s, 400, reply), visa::kSuccessMaxCount);
    ASSERT_EQ(reply.size(), 400u);
    EXPECT_EQ(reply.substr(0, 2), std::string("\x0B\x00", 2));
    // The firmware version "M.mm" in bytes 2-3, each part as hexadecimal digits.
    const std::string firmware = SimControl::State(name)["firmware"];
    char version[8];
    std::snprintf(version, sizeof version, "%x.%02x", static_cast<unsigned char>(reply[2]),
                  static_cast<unsigned char>(reply[3]));
    EXPECT_EQ(version, firmware);
    EXPECT_EQ(reply.find_first_not_of('\0', 4), std::string::npos);  // zero padding
    visa::Close(s);
}

TEST_F(Socket, DroppedConnectionIsReported) {
    const std::string name = "inst6";
    ViSession s = Open(name);
    ASSERT_NE(s, 0u);
    SimControl::Faults(name, {{"dropConnection", true}});
    ASSERT_EQ(Write(s, "*IDN?\n"), visa::kSuccess);
    std::string reply;
    EXPECT_EQ(Read(s, 100, reply), visa::kErrorConnectionLost);
    EXPECT_EQ(reply, "");
    visa::Close(s);
    // The port takes the next connection.
    s = Open(name);
    ASSERT_EQ(visa::SetAttribute(s, visa::kAttrTermCharEnabled, 1), visa::kSuccess);
    ASSERT_EQ(Write(s, "*OPC?\n"), visa::kSuccess);
    EXPECT_EQ(Read(s, 100, reply), visa::kSuccessTermChar);
    EXPECT_EQ(reply, "1\n");
    visa::Close(s);
}

// ---------------------------------------------------------------------------------------------
// The library over raw sockets.

class SocketInstruments : public ::testing::Test {
protected:
    void SetUp() override {
        for (const auto &[name, resource] : StreamPorts("KELVOR_SIM_SOCKET"))
            SimControl::Faults(name, "clear");
    }

    // A short firmware image (seven full blocks and a short last one) arrives whole: its
    // blocks are frames full of 0x0A bytes, each answered by a reply block.
    static void UpdateFirmware(uint32_t s, const std::string &name) {
        Image image = MakeImage(7 * 128 + 40, 7130);
        const Json before = SimControl::State(name)["firmwareUpdate"];
        EXPECT_EQ(KELVOR_OnlineUpdate(s, image.path.c_str()), 0);
        RemoveImage(image);
        const Json after = SimControl::State(name)["firmwareUpdate"];
        EXPECT_EQ(after["transfers"], before["transfers"].get<int>() + 1);
        ASSERT_TRUE(after["image"].is_object());
        EXPECT_EQ(after["image"]["size"], image.size);
        EXPECT_EQ(after["image"]["blocks"], 8);
        EXPECT_EQ(after["image"]["sha256"], image.sha256);
    }
};

TEST_F(SocketInstruments, SearchListsAndIdentifiesEveryOne) {
    const auto ports = StreamPorts("KELVOR_SIM_SOCKET");
    ASSERT_EQ(ports.size(), 2u);
    KELVOR_InstrumentListEntry list[32] = {};
    int32_t count = 0;
    ASSERT_EQ(KELVOR_FindRsrcEx(list, "TCPIP?*SOCKET", &count), 0);
    ASSERT_EQ(count, 2);
    for (const auto &[name, resource] : ports) {
        SCOPED_TRACE(name);
        const Json state = SimControl::State(name);
        int found = 0;
        for (int i = 0; i < count; ++i) {
            if (std::string(list[i].resourceName) != resource) continue;
            ++found;
            EXPECT_EQ(list[i].modelCode, ModelCode(state["model"]));
        }
        ASSERT_EQ(found, 1);
        uint32_t s = 0;
        ASSERT_EQ(KELVOR_Connect(resource.c_str(), &s), 0);
        char model[64] = {}, vendor[64] = {}, serial[64] = {}, firmware[64] = {};
        ASSERT_EQ(KELVOR_GetDeviceInfo(s, model, vendor, serial, firmware, sizeof serial), 0);
        EXPECT_EQ(std::string(serial), state["serial"].is_string()
                                           ? state["serial"].get<std::string>()
                                           : std::to_string(state["serial"].get<uint32_t>()));
        EXPECT_EQ(std::string(firmware), state["firmware"].get<std::string>());
    }
}

// Binary frames and replies hold 0x0A bytes anywhere: none of them may end a read early, and
// every reply is read whole, so that each exchange gets its own answer.
TEST_F(SocketInstruments, Ql712SwitchesAndAnswersWhateverBytesItsFramesHold) {
    const std::string name = "inst3";
    const uint32_t s = ConnectTo(StreamResource("KELVOR_SIM_SOCKET", name));
    ASSERT_NE(s, 0u);
    KELVOR_Init(s, 0);  // no card opened yet: its clear finds no board
    int32_t opened = -1;
    ASSERT_EQ(KELVOR_OpenSpecifiedCard(s, 0, &opened), 0);
    ASSERT_EQ(KELVOR_Init(s, 0), 0);

    // A serial number and a firmware version with 0x0A in their bytes, written by frame and
    // read back from replies.
    const uint32_t serialNumber = 0x010A0A0A;  // 17435146
    ASSERT_EQ(KELVOR_SetSN(s, std::to_string(serialNumber).c_str(), "10"), 0);
    SimControl::Configure(name, {{"firmware", "1.0a"}});
    Json state = SimControl::State(name);
    EXPECT_EQ(state["serial"], serialNumber);
    EXPECT_EQ(state["hardware"], 10);
    char version[16] = {};
    ASSERT_EQ(KELVOR_GetSWVersion(s, version, sizeof version), 0);
    EXPECT_STREQ(version, "1.0a");
    int32_t serials[22] = {};
    ASSERT_EQ(KELVOR_GetSN(s, serials, 22), 0);
    EXPECT_EQ(serials[0], static_cast<int32_t>(serialNumber));
    for (int k = 1; k <= 21; ++k) EXPECT_EQ(serials[k], state["slots"][k - 1]["serial"]) << k;
    char versions[22 * 10] = {};
    ASSERT_EQ(KELVOR_GetHWVersion(s, versions), 0);
    EXPECT_STREQ(versions, "1.0");

    const int columns = 21 * 96;
    for (const Points &points : {Points{{1, 1}, {4, 96}, {9, 1001}, {16, 2016}},
                                 RandomPoints(16, columns, 3000, 712), Points{}}) {
        std::vector<uint32_t> words = Pattern(points, columns, 1008);
        ASSERT_EQ(KELVOR_OpMatrix(s, 0, words.data(), static_cast<uint32_t>(words.size())), 0);
        state = SimControl::State(name);
        EXPECT_EQ(ClosedPoints(name), Sorted(points));
        EXPECT_EQ(state["relays"]["strayRelays"], 0);
        EXPECT_EQ(state["relays"]["missingSharedRelays"], 0);
    }
    EXPECT_EQ(state["frames"]["refused"], 0);
    EXPECT_EQ(state["malformedMessages"], 0);
    EXPECT_EQ(state["pendingReplies"], 0);
    ASSERT_EQ(KELVOR_GetSWVersion(s, version, sizeof version), 0);
    EXPECT_STREQ(version, "1.0a");
    UpdateFirmware(s, name);
    ASSERT_EQ(KELVOR_GetSN(s, serials, 1), 0);
    EXPECT_EQ(serials[0], static_cast<int32_t>(serialNumber));
}

TEST_F(SocketInstruments, Ql713HSwitchesAndAnswersLineByLine) {
    const std::string name = "inst6";
    const uint32_t s = ConnectTo(StreamResource("KELVOR_SIM_SOCKET", name));
    ASSERT_NE(s, 0u);
    KELVOR_Init(s, 0);
    int32_t opened = -1;
    ASSERT_EQ(KELVOR_OpenSpecifiedCard(s, 0, &opened), 0);
    ASSERT_EQ(KELVOR_Init(s, 0), 0);

    // Each route write is answered "1\n0\n": two lines, each read on its own.
    const Points points{{1, 12}, {8, 1}, {4, 4}};
    std::vector<uint32_t> pattern = Pattern(points, 12, 3);
    ASSERT_EQ(KELVOR_OpMatrix(s, 0, pattern.data(), 3), 0);
    EXPECT_EQ(ClosedPoints(name), Sorted(points));
    uint32_t words[8] = {};
    int32_t count = 0;
    ASSERT_EQ(KELVOR_GetPointState(s, &count, words), 0);
    ASSERT_EQ(count, 3);
    EXPECT_EQ(std::vector<uint32_t>(words, words + 3), pattern);

    // An error queued after a route comes back through the error queue, and the socket stays
    // in step afterwards.
    SimControl::Faults(name, {{"scpiErrorAfter", ":ROUTe:CLOSe (@"}});
    EXPECT_EQ(KELVOR_OpSwitch(s, 0, 0, 2, 2, 1), KELVOR_E_INSTRUMENT_ERROR);
    char text[256] = {};
    ASSERT_EQ(KELVOR_GetLastError(s, text, sizeof text), 0);
    EXPECT_STREQ(text, "\"Hardware error\"");
    SimControl::Faults(name, "clear");
    ASSERT_EQ(KELVOR_Clear(s, 0), 0);
    EXPECT_EQ(ClosedPoints(name), Points{});
    int32_t address = -1;
    ASSERT_EQ(KELVOR_GetGPIBAddress(s, &address), 0);
    EXPECT_EQ(address, SimControl::State(name)["gpibAddress"]);
    char ip[1024] = {};
    ASSERT_EQ(KELVOR_GetCOMMIPAddr(s, ip), 0);
    EXPECT_EQ(std::string(ip), SimControl::State(name)["ipAddress"].get<std::string>() + "\n");
    char firmware[16] = {};
    ASSERT_EQ(KELVOR_GetSWVersion(s, firmware, sizeof firmware), 0);
    EXPECT_EQ(std::string(firmware), SimControl::State(name)["firmware"].get<std::string>());
    UpdateFirmware(s, name);
    ASSERT_EQ(KELVOR_GetGPIBAddress(s, &address), 0);
    const Json state = SimControl::State(name);
    EXPECT_EQ(address, state["gpibAddress"]);
    EXPECT_EQ(state["errors"].size(), 0u);
    EXPECT_EQ(state["pendingReplies"], 0);
}

// The QL711's text comes in zero-padded 1024-byte blocks: on its socket the reads end at their
// count, the padding of each block is read with it, and long replies (712 values) arrive whole.
// Run on its own (e2e_streams_ql711_socket: with_sim.sh --sim-arg --socket --sim-arg inst2),
// since the other stream tests have the QL711 on a serial line. As the first search of its
// process covers no bus, the Connect after it searches again by itself, and finds the socket.
TEST(SocketQl711, TextBlocksAndFramesStayInStep) {
    const std::string name = "inst2";
    SimControl::Faults(name, "clear");
    const uint32_t s = ConnectTo(StreamResource("KELVOR_SIM_SOCKET", name));
    ASSERT_NE(s, 0u);
    int32_t rate = 0;
    ASSERT_EQ(KELVOR_GetBaudRate(s, &rate), 0);  // a binary frame, its reply a 400-byte block
    EXPECT_EQ(rate, SimControl::State(name)["baudRate"]);
    KELVOR_Init(s, 0);
    int32_t opened = -1;
    ASSERT_EQ(KELVOR_OpenSpecifiedCard(s, 0, &opened), 0);
    ASSERT_EQ(KELVOR_Init(s, 0), 0);
    const Points points{{1, 1}, {10, 48}, {5, 13}};
    std::vector<uint32_t> pattern = Pattern(points, 48, 15);
    ASSERT_EQ(KELVOR_OpMatrix(s, 0, pattern.data(), 15), 0);
    EXPECT_EQ(ClosedPoints(name), Sorted(points));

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
    const Json counters = state["relayCounters"];
    for (int i = 0; i < 712; ++i) ASSERT_EQ(values[i], counters.at(i).get<int>()) << i;

    int32_t address = -1;
    ASSERT_EQ(KELVOR_GetGPIBAddress(s, &address), 0);
    EXPECT_EQ(address, SimControl::State(name)["gpibAddress"]);
    char firmware[16] = {};
    ASSERT_EQ(KELVOR_GetSWVersion(s, firmware, sizeof firmware), 0);
    EXPECT_EQ(std::string(firmware), state["firmware"].get<std::string>());
    ASSERT_EQ(KELVOR_Clear(s, 0), 0);
    EXPECT_EQ(ClosedPoints(name), Points{});
    EXPECT_EQ(SimControl::State(name)["pendingReplies"], 0);
    LateAnswerIsNeverTakenForTheNext(name, GpibAddressOf(s), IpAddressOf(s));
}

// An instrument of our own on a loopback port: it answers the identity of a QL712, then sends
// the reply to its first frame in two parts, the second one 2.6 s late; every later frame gets
// its whole 400-byte block at once, bytes 2 and 3 counting the frames.
class SplitReplyInstrument {
public:
    SplitReplyInstrument() {
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr *>(&address), size) != 0 ||
            listen(listener_, 1) != 0 ||
            getsockname(listener_, reinterpret_cast<sockaddr *>(&address), &size) != 0) {
            ADD_FAILURE() << "cannot listen on the loopback interface";
            return;
        }
        resource_ = "TCPIP0::127.0.0.1::" + std::to_string(ntohs(address.sin_port)) + "::SOCKET";
        thread_ = std::thread([this] { Serve(); });
    }
    ~SplitReplyInstrument() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (listener_ >= 0) close(listener_);
    }
    const std::string &Resource() const { return resource_; }

private:
    // Waits up to `ms` for `fd` to become readable; false once the test is over.
    bool Wait(int fd, int ms) {
        for (int waited = 0; waited < ms && !stop_; waited += 20) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 20) > 0) return true;
        }
        return false;
    }

    void Serve() {
        int client = -1;
        while (!stop_ && client < 0)
            if (Wait(listener_, 100)) client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        int frames = 0;
        while (client >= 0 && Wait(client, 1 << 30)) {
            char in[2048];
            ssize_t n = recv(client, in, sizeof in, 0);
            if (n <= 0) break;
            if (std::string(in, static_cast<size_t>(n)).rfind("*IDN?", 0) == 0) {
                const std::string identity = "Valdmoore,QL712,10000712,1.10\n";
                send(client, identity.data(), identity.size(), MSG_NOSIGNAL);
                continue;
            }
            ++frames;
            std::string block(400, '\0');
            block[0] = in[0];
            block[1] = in[1];
            block[2] = static_cast<char>(frames);
            block[3] = 0x0A;
            if (frames == 1) {
                send(client, block.data(), 150, MSG_NOSIGNAL);
                for (int i = 0; i < 130 && !stop_; ++i)
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                send(client, block.data() + 150, 250, MSG_NOSIGNAL);
            } else {
                send(client, block.data(), block.size(), MSG_NOSIGNAL);
            }
        }
        if (client >= 0) close(client);
    }

    int listener_ = -1;
    std::string resource_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Reached by its name alone, configured nowhere.
TEST(SocketPartialReply, EndsWithinItsDeadlineAndIsNeverTakenForTheNextAnswer) {
    SplitReplyInstrument instrument;
    ASSERT_FALSE(instrument.Resource().empty());
    const char *configured = std::getenv("KELVOR_VISA_RESOURCES");
    ASSERT_EQ(std::string(configured ? configured : "").find(instrument.Resource()),
              std::string::npos);
    const uint32_t s = ConnectTo(instrument.Resource());
    ASSERT_NE(s, 0u);
    uint8_t frame[4] = {0x0B, 0x00, 0x00, 0x00};
    uint8_t response[400] = {};
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(kelvor::ExchangeFrame(s, frame, 4, response), KELVOR_E_RECEIVE_FAIL);
    EXPECT_LT(std::chrono::steady_clock::now() - start,
              std::chrono::milliseconds(kelvor::kReplyTimeoutMs + 1000));
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));  // the rest has come
    // The next frame gets its own reply (frame 2), none of frame 1's tail.
    EXPECT_EQ(kelvor::ExchangeFrame(s, frame, 4, response), 400);
    EXPECT_EQ(response[0], 0x0B);
    EXPECT_EQ(response[2], 2);
    EXPECT_EQ(response[3], 0x0A);
    EXPECT_EQ(kelvor::ExchangeFrame(s, frame, 4, response), 400);
    EXPECT_EQ(response[2], 3);
}

}  // namespace
}  // namespace e2e

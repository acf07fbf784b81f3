// The library over USB, end to end: simulated instruments behind emulated USBTMC devices
// (fake_usbtmc.h), driven through the exported C API with the built-in VISA and its libusb
// transport, in this process. Each case checks what the instrument received, how it travelled
// (the USBTMC headers of every bulk-OUT transfer, no deviation from the class protocol) and
// the state the instrument is left in.
//
// Runs under umockdev's preload (see CMakeLists.txt); exits with 77 where umockdev cannot run.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "fake_usbtmc.h"
#include "kelvor.h"
#include "model_registry.h"

namespace {

using fake_usb::BulkOutMessage;
using fake_usb::DeviceOptions;
using fake_usb::FakeUsbBus;
using fake_usb::FakeUsbtmcDevice;
using fake_usb::Transfer;
using Clock = std::chrono::steady_clock;
using Json = sim::Json;
using Points = std::vector<std::pair<int, int>>;
using namespace std::chrono_literals;
namespace tmc = fake_usb::usbtmc;

constexpr uint16_t kVendor = 0x4B56;
// The library's reply time-out (VISA's default), and what a failing call may take beyond it:
// the transport's recovery (an abort, a clear: at most 500 ms) and a margin for a loaded machine.
constexpr auto kTimeout = 2000ms;
constexpr auto kDeadlineMargin = 1500ms;

struct Bench {
    const char *model;
    uint16_t product;
    const char *serial;  // the instrument's and the USB device's
    const char *firmware;
};
constexpr Bench kQl713b{"QL713B", 0x713B, "20000713", "2.01"};
// A serial number with a line-feed byte in it (10000138 = 0x0098970A): the frame replies that
// carry it end with their message, not at that byte.
constexpr Bench kQl710{"QL710", 0x0710, "10000138", "3.06"};
constexpr Bench kQl711{"QL711", 0x0711, "20000711", "1.20"};

std::string Name(const Bench &b) {
    char text[80];
    std::snprintf(text, sizeof text, "USB0::0x%04X::0x%04X::%s::INSTR", kVendor, b.product,
                  b.serial);
    return text;
}

std::string Bytes(std::initializer_list<int> bytes) {
    std::string s;
    for (int b : bytes) s.push_back(static_cast<char>(b));
    return s;
}

std::vector<uint32_t> Pattern(const Points &points, int columns, size_t words) {
    std::vector<uint32_t> pattern(words, 0);
    for (auto [row, column] : points) {
        size_t p = static_cast<size_t>((row - 1) * columns + (column - 1));
        pattern.at(p / 32) |= 1u << (p % 32);
    }
    return pattern;
}

Points Sorted(Points points) {
    std::sort(points.begin(), points.end());
    return points;
}

std::string Sha256(const std::string &data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
    std::string hex;
    char two[3];
    for (unsigned i = 0; i < length; ++i) {
        std::snprintf(two, sizeof two, "%02x", digest[i]);
        hex += two;
    }
    return hex;
}

// bTags of consecutive transfers follow each other, 1..255 and round again, never 0.
void ExpectTagsRoll(const std::vector<BulkOutMessage> &messages) {
    for (size_t i = 1; i < messages.size(); ++i) {
        uint8_t expected = messages[i - 1].bTag == 255 ? 1 : messages[i - 1].bTag + 1;
        EXPECT_EQ(messages[i].bTag, expected) << "transfer " << i;
    }
}

// The messages sent on bulk-OUT are `sent`, each a DEV_DEP_MSG_OUT of one transfer with EOM
// (the requests for replies between them aside), and the bTags roll.
void ExpectMessageTransfers(const std::vector<BulkOutMessage> &messages,
                            const std::vector<std::string> &sent) {
    std::vector<std::string> out;
    for (const BulkOutMessage &m : messages) {
        if (m.msgId != tmc::kDevDepMsgOut) continue;
        EXPECT_EQ(m.attributes & 1, 1) << "EOM on a message of one transfer";
        EXPECT_EQ(m.transferSize, m.data.size());
        out.push_back(m.data);
    }
    EXPECT_EQ(out, sent);
    ExpectTagsRoll(messages);
}

class UsbLibrary : public ::testing::Test {
protected:
    void SetUp() override { bus_ = std::make_unique<FakeUsbBus>(); }

    void TearDown() override {
        CloseSessions();
        bus_.reset();
    }

    // A search that finds nothing closes the sessions of the last one (and the library lets
    // libusb go).
    static void CloseSessions() {
        int32_t count = -1;
        EXPECT_EQ(KELVOR_FindRsrcEx(nullptr, "ASRL?*INSTR", &count), 0);
        EXPECT_EQ(count, 0);
    }

    FakeUsbtmcDevice *Add(const Bench &b, const Json &extra = Json::object(),
                          const DeviceOptions &options = {}) {
        Json config = {{"model", b.model}, {"serial", b.serial}, {"firmware", b.firmware}};
        config.update(extra);
        FakeUsbtmcDevice *d = bus_->AddDevice(kVendor, b.product, b.serial,
                                              sim::MakeMatrixInstrument(b.model, config), options);
        EXPECT_NE(d, nullptr);
        return d;
    }

    // Searches, then gives the session of `b`, its records cleared. The search covers the
    // buses KELVOR_Connect would search by itself (it does so only until a search has covered
    // them, once per process), so that Connect searches no more.
    uint32_t Connect(const Bench &b, FakeUsbtmcDevice *d) {
        KELVOR_InstrumentListEntry list[32] = {};
        int32_t count = 0;
        EXPECT_EQ(KELVOR_FindRsrcEx(list, "(USB|ASRL|TCPIP)?*INSTR", &count), 0);
        uint32_t session = 0;
        EXPECT_EQ(KELVOR_Connect(Name(b).c_str(), &session), 0) << Name(b);
        EXPECT_NE(session, 0u);
        EXPECT_TRUE(d->ProtocolErrors().empty()) << d->ProtocolErrors().front();
        d->ClearRecords();
        return session;
    }

    static Json State(FakeUsbtmcDevice *d) {
        auto lock = d->Lock();
        return d->Instrument().State();
    }

    static Points Closed(FakeUsbtmcDevice *d) {
        Points points;
        const Json state = State(d);
        for (const Json &p : state["closed"]) points.emplace_back(p[0].get<int>(), p[1].get<int>());
        return Sorted(points);
    }

    static void SetFaults(FakeUsbtmcDevice *d, const Json &faults) {
        auto lock = d->Lock();
        sim::ApplyFaults(d->Instrument().faults(), faults);
    }

    static void ExpectNoProtocolErrors(FakeUsbtmcDevice *d) {
        std::vector<std::string> errors = d->ProtocolErrors();
        EXPECT_TRUE(errors.empty()) << errors.front();
    }

    // Control requests of the USBTMC class (type 0xA1 / 0xA2) by request code, in order.
    static std::vector<int> ClassRequests(FakeUsbtmcDevice *d) {
        std::vector<int> codes;
        for (const Transfer &t : d->ControlRequests())
            if (t.setup.size() == 8 && (t.setup[0] & 0x60) == 0x20) codes.push_back(t.setup[1]);
        return codes;
    }

    std::unique_ptr<FakeUsbBus> bus_;
};

TEST_F(UsbLibrary, FindsTextAndFrameInstrumentsAndConnectsByName) {
    FakeUsbtmcDevice *b = Add(kQl713b);
    FakeUsbtmcDevice *f = Add(kQl710);

    KELVOR_InstrumentListEntry list[32] = {};
    int32_t count = 0;
    ASSERT_EQ(KELVOR_FindRsrcEx(list, "USB?*INSTR", &count), 0);
    ASSERT_EQ(count, 2);
    std::vector<std::pair<std::string, int>> found;
    for (int i = 0; i < count; ++i) found.emplace_back(list[i].resourceName, list[i].modelCode);
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, (std::vector<std::pair<std::string, int>>{
                         {"USB0::0x4B56::0x0710::10000138::INSTR", KELVOR_MODEL_QL710},
                         {"USB0::0x4B56::0x713B::20000713::INSTR", KELVOR_MODEL_QL713B}}));
    // Each was asked who it is, once, in one transfer.
    for (FakeUsbtmcDevice *d : {b, f}) {
        EXPECT_EQ(d->Received(), std::vector<std::string>{"*IDN?\n"});
        ExpectMessageTransfers(d->BulkOutMessages(), {"*IDN?\n"});
        ExpectNoProtocolErrors(d);
    }

    // The search of every bus finds them too.
    std::fill(std::begin(list), std::end(list), KELVOR_InstrumentListEntry{});
    ASSERT_EQ(KELVOR_FindRsrc(list, &count), 0);
    ASSERT_EQ(count, 2);
    found.clear();
    for (int i = 0; i < count; ++i) found.emplace_back(list[i].resourceName, list[i].modelCode);
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found[0].first, Name(kQl710));
    EXPECT_EQ(found[1].first, Name(kQl713b));

    // Connect by name; the text model's error queue is cleared on the first connect.
    b->ClearRecords();
    f->ClearRecords();
    uint32_t sb = 0, sf = 0;
    ASSERT_EQ(KELVOR_Connect(Name(kQl713b).c_str(), &sb), 0);
    ASSERT_EQ(KELVOR_Connect(Name(kQl710).c_str(), &sf), 0);
    EXPECT_NE(sb, sf);
    EXPECT_EQ(b->Received(), (std::vector<std::string>{":SYSTem:ERRor:CLEAR\n", "*OPC?\n"}));
    EXPECT_TRUE(f->Received().empty());
    char model[16] = {}, vendor[16] = {}, serial[16] = {}, firmware[16] = {};
    ASSERT_EQ(KELVOR_GetDeviceInfo(sf, model, vendor, serial, firmware, 16), 0);
    EXPECT_STREQ(model, "041A");
    EXPECT_STREQ(serial, "10000138");
    EXPECT_STREQ(firmware, "3.06");
    // A name that is not on the bus.
    EXPECT_EQ(KELVOR_Connect("USB0::0x4B56::0x713B::29999999::INSTR", &sb),
              KELVOR_E_RESOURCE_NOT_PRESENT);
    ExpectNoProtocolErrors(b);
    ExpectNoProtocolErrors(f);
}

TEST_F(UsbLibrary, SwitchesAQl713bWithExactBytes) {
    FakeUsbtmcDevice *d = Add(kQl713b);
    uint32_t s = Connect(kQl713b, d);

    EXPECT_EQ(KELVOR_Init(s, 0), -1);  // no card opened yet
    int32_t opened = -1;
    ASSERT_EQ(KELVOR_OpenSpecifiedCard(s, 0, &opened), 0);
    EXPECT_EQ(opened, 0);
    ASSERT_EQ(KELVOR_Init(s, 0), 0);
    EXPECT_EQ(d->Received(),
              (std::vector<std::string>{":DIAGnostic:TEST:CARD:BIP?\n",
                                        ":ROUTe:CLOSe:RELAystate:Reset\n:ROUTe:OPEN:ALL\n"
                                        "*OPC?\n:SYSTem:ERRor:COUNt?\n"}));
    d->ClearRecords();

    // 10 rows of 12 columns; crosspoints as "column!row" in crosspoint order.
    const Points points{{10, 12}, {2, 5}, {1, 3}};
    std::vector<uint32_t> words = Pattern(points, 12, 4);
    ASSERT_EQ(KELVOR_OpMatrix(s, 0, words.data(), 4), 0);
    const std::string route =
        ":ROUTe:CLOSe:RELAystate:Reset\n:ROUTe:CLOSe (@3!1,5!2,12!10)\n"
        "*OPC?\n:SYSTem:ERRor:COUNt?\n";
    EXPECT_EQ(d->Received(), std::vector<std::string>{route});
    ExpectMessageTransfers(d->BulkOutMessages(), {route});
    EXPECT_EQ(Closed(d), Sorted(points));

    // One crosspoint more: the stored pattern goes with it.
    d->ClearRecords();
    ASSERT_EQ(KELVOR_OpSwitch(s, 0, 0, 4, 9, 1), 0);
    const std::string more =
        ":ROUTe:CLOSe:RELAystate:Reset\n:ROUTe:CLOSe (@3!1,5!2,9!4,12!10)\n"
        "*OPC?\n:SYSTem:ERRor:COUNt?\n";
    EXPECT_EQ(d->Received(), std::vector<std::string>{more});
    ExpectMessageTransfers(d->BulkOutMessages(), {more});
    EXPECT_EQ(Closed(d), Sorted({{10, 12}, {2, 5}, {1, 3}, {4, 9}}));
    ASSERT_EQ(KELVOR_OpSwitch(s, 0, 0, 2, 5, 0), 0);
    EXPECT_EQ(Closed(d), Sorted({{10, 12}, {1, 3}, {4, 9}}));

    uint32_t state[4] = {};
    int32_t count = 0;
    ASSERT_EQ(KELVOR_GetPointState(s, &count, state), 0);
    EXPECT_EQ(std::vector<uint32_t>(state, state + 4), Pattern({{10, 12}, {1, 3}, {4, 9}}, 12, 4));
    ExpectNoProtocolErrors(d);
    EXPECT_TRUE(State(d)["errors"].empty());
}

TEST_F(UsbLibrary, SwitchesAQl710WithExactFrames) {
    FakeUsbtmcDevice *d = Add(kQl710);
    uint32_t s = Connect(kQl710, d);

    // Init reads the version; the clear finds no board before card open.
    EXPECT_EQ(KELVOR_Init(s, 0), KELVOR_E_NO_TYPE0_CARD);
    EXPECT_EQ(d->Received(), std::vector<std::string>{Bytes({0x0B, 0, 0, 0})});
    d->ClearRecords();
    int32_t opened = -1;
    ASSERT_EQ(KELVOR_OpenSpecifiedCard(s, 0, &opened), 0);
    EXPECT_EQ(d->Received(), std::vector<std::string>{Bytes({0x0A, 0, 0, 0})});
    ASSERT_EQ(KELVOR_Init(s, 0), 0);
    d->ClearRecords();

    // Firmware 3.06: 12 rows of 50 columns, 32 pattern words, 5 boards of 12 driver words: one
    // relay-state frame 13 00, payload length 120 (78 00), 124 bytes in all.
    const Points points{{1, 1}, {12, 50}, {6, 23}, {7, 11}};
    std::vector<uint32_t> words = Pattern(points, 50, 32);
    ASSERT_EQ(KELVOR_OpMatrix(s, 0, words.data(), 32), 0);
    std::vector<std::string> received = d->Received();
    ASSERT_EQ(received.size(), 1u);
    ASSERT_EQ(received[0].size(), 124u);
    EXPECT_EQ(received[0].substr(0, 4), Bytes({0x13, 0x00, 0x78, 0x00}));
    ExpectMessageTransfers(d->BulkOutMessages(), received);
    Json state = State(d);
    EXPECT_EQ(Closed(d), Sorted(points));
    EXPECT_EQ(state["relays"]["strayRelays"], 0);
    EXPECT_EQ(state["relays"]["missingSharedRelays"], 0);
    EXPECT_EQ(state["frames"]["refused"], 0);

    // KELVOR_OpSwitch sends the stored pattern (OpMatrix stores none on this model) with the
    // crosspoint: the frame of that one crosspoint alone.
    d->ClearRecords();
    ASSERT_EQ(KELVOR_OpSwitch(s, 0, 0, 3, 37, 1), 0);
    EXPECT_EQ(Closed(d), (Points{{3, 37}}));
    std::vector<uint32_t> one = Pattern({{3, 37}}, 50, 32);
    d->ClearRecords();
    ASSERT_EQ(KELVOR_OpMatrix(s, 0, one.data(), 32), 0);
    received = d->Received();
    ASSERT_EQ(received.size(), 1u);
    // The same crosspoint by either call: the same frame.
    ASSERT_EQ(KELVOR_OpSwitch(s, 0, 0, 3, 37, 1), 0);
    EXPECT_EQ(d->Received(), (std::vector<std::string>{received[0], received[0]}));
    ASSERT_EQ(KELVOR_OpSwitch(s, 0, 0, 3, 37, 0), 0);
    EXPECT_EQ(Closed(d), Points{});

    // Replies holding a line-feed byte (the serial number) arrive whole.
    int32_t serials[7] = {};
    ASSERT_EQ(KELVOR_GetSN(s, serials, 7), 0);
    EXPECT_EQ(serials[0], 10000138);
    ExpectNoProtocolErrors(d);
}

TEST_F(UsbLibrary, Ql711LongRepliesOfRelayCounters) {
    FakeUsbtmcDevice *d = Add(kQl711, {{"controlMode", 0}});
    uint32_t s = Connect(kQl711, d);
    int32_t opened = -1;
    ASSERT_EQ(KELVOR_OpenSpecifiedCard(s, 0, &opened), 0);
    ASSERT_EQ(KELVOR_Init(s, 0), 0);  // remote mode, card cleared
    EXPECT_EQ(State(d)["controlMode"], 1);

    // 10 rows of 48 columns (4 slots of 12): close some crosspoints, some twice.
    std::vector<uint32_t> a = Pattern({{1, 1}, {3, 40}, {10, 48}}, 48, 15);
    std::vector<uint32_t> b = Pattern({{1, 1}}, 48, 15);
    for (const auto &words : {a, b, a}) {
        ASSERT_EQ(KELVOR_Clear(s, 0), 0);
        ASSERT_EQ(KELVOR_OpMatrix(s, 0, words.data(), 15), 0);
    }
    EXPECT_EQ(Closed(d), Sorted({{1, 1}, {3, 40}, {10, 48}}));

    d->ClearRecords();
    int32_t counters[KELVOR_MAX_RELAY_COUNTERS] = {};
    int32_t count = 0;
    ASSERT_EQ(KELVOR_GetRelayCount(s, 0, &count, counters), 0);
    ASSERT_EQ(count, 712);
    Json expected = State(d)["relayCounters"];
    ASSERT_EQ(expected.size(), 712u);
    std::vector<int32_t> want;
    for (const Json &v : expected) want.push_back(v.get<int32_t>());
    EXPECT_EQ(std::vector<int32_t>(counters, counters + 712), want);
    EXPECT_EQ(counters[0], 3);
    EXPECT_EQ(d->Received(), std::vector<std::string>{":ROUTe:LIFEtime:Relay:All?\n"});
    // The reply took several requests, each reply but the last without EOM.
    int requests = 0;
    for (const BulkOutMessage &m : d->BulkOutMessages())
        if (m.msgId == tmc::kRequestDevDepMsgIn) ++requests;
    EXPECT_GT(requests, 1);
    ExpectTagsRoll(d->BulkOutMessages());
    ExpectNoProtocolErrors(d);
}

TEST_F(UsbLibrary, InstrumentErrorsComeBackWithTheirText) {
    FakeUsbtmcDevice *d = Add(kQl713b);
    uint32_t s = Connect(kQl713b, d);
    int32_t opened = -1;
    ASSERT_EQ(KELVOR_OpenSpecifiedCard(s, 0, &opened), 0);
    SetFaults(d, {{"scpiErrorAfter", ":ROUTe:CLOSe (@"}});
    d->ClearRecords();

    std::vector<uint32_t> words = Pattern({{2, 2}}, 12, 4);
    EXPECT_EQ(KELVOR_OpMatrix(s, 0, words.data(), 4), KELVOR_E_INSTRUMENT_ERROR);
    const std::string route =
        ":ROUTe:CLOSe:RELAystate:Reset\n:ROUTe:CLOSe (@2!2)\n"
        "*OPC?\n:SYSTem:ERRor:COUNt?\n";
    EXPECT_EQ(d->Received(), (std::vector<std::string>{route, ":SYSTem:ERRor:Next?\n"}));
    ExpectMessageTransfers(d->BulkOutMessages(), {route, ":SYSTem:ERRor:Next?\n"});
    char text[256] = {};
    ASSERT_EQ(KELVOR_GetLastError(s, text, sizeof text), 0);
    EXPECT_STREQ(text, "\"Hardware error\"");
    ASSERT_EQ(KELVOR_GetLastError(s, text, sizeof text), 0);
    EXPECT_STREQ(text, "MCU no error");       // read once
    EXPECT_TRUE(State(d)["errors"].empty());  // the queue was drained

    SetFaults(d, {{"scpiErrorAfter", ""}});
    EXPECT_EQ(KELVOR_OpMatrix(s, 0, words.data(), 4), 0);
    EXPECT_EQ(Closed(d), (Points{{2, 2}}));
    ExpectNoProtocolErrors(d);
}

TEST_F(UsbLibrary, FirmwareUpdateOverUsb) {
    struct Case {
        Bench bench;
        bool finished;  // only the QL713B is sent the closing frame
    };
    FakeUsbtmcDevice *devices[] = {Add(kQl713b), Add(kQl710)};
    const Case cases[] = {{kQl713b, true}, {kQl710, false}};
    for (int i = 0; i < 2; ++i) {
        const Case &c = cases[i];
        FakeUsbtmcDevice *d = devices[i];
        uint32_t s = Connect(c.bench, d);
        // 40 000 bytes: 312 whole blocks of 128 bytes and one of 64.
        std::string image(40000, '\0');
        uint32_t x = 0x9E3779B9u + static_cast<uint32_t>(i);
        for (char &ch : image) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            ch = static_cast<char>(x);
        }
        char path[] = "/tmp/kelvor-usb-image-XXXXXX";
        int fd = mkstemp(path);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, image.data(), image.size()), static_cast<ssize_t>(image.size()));
        close(fd);
        int32_t status = KELVOR_OnlineUpdate(s, path);
        std::remove(path);
        EXPECT_EQ(status, 0) << c.bench.model;
        Json update = State(d)["firmwareUpdate"];
        EXPECT_EQ(update["transfers"], 1) << c.bench.model;
        EXPECT_EQ(update["refusedBlocks"], 0) << c.bench.model;
        EXPECT_EQ(update["malformedBlocks"], 0) << c.bench.model;
        ASSERT_TRUE(update["image"].is_object()) << c.bench.model;
        EXPECT_EQ(update["image"]["size"], image.size());
        EXPECT_EQ(update["image"]["sha256"], Sha256(image)) << c.bench.model;
        EXPECT_EQ(update["image"]["finished"], c.finished) << c.bench.model;
        ExpectTagsRoll(d->BulkOutMessages());
        ExpectNoProtocolErrors(d);
    }
}

// A reply that comes after the call gave up: the call fails within its deadline, and the next
// call gets its own answer. Late in two ways: the device holds the reply back (the instrument
// has it ready), or the instrument produces it late and keeps it until it is read.
TEST_F(UsbLibrary, ALateReplyNeverAnswersTheNextCall) {
    struct Case {
        const char *what;
        std::chrono::milliseconds deviceDelay;
        int lateMs;
    };
    const Case cases[] = {{"device holds the reply back", 3000ms, 0},
                          {"instrument answers late", 0ms, 2600}};
    FakeUsbtmcDevice *d = Add(kQl713b, {{"gpibAddress", 7}});
    uint32_t s = Connect(kQl713b, d);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        d->SetReplyDelay(c.deviceDelay);
        SetFaults(d, {{"lateMs", c.lateMs}});
        d->ClearRecords();
        char version[16] = {};
        Clock::time_point start = Clock::now();
        EXPECT_EQ(KELVOR_GetSWVersion(s, version, sizeof version), KELVOR_E_RECEIVE_FAIL);
        EXPECT_LT(Clock::now() - start, kTimeout + kDeadlineMargin);
        // The transfer under way was aborted.
        std::vector<int> requests = ClassRequests(d);
        EXPECT_NE(std::find(requests.begin(), requests.end(), tmc::kInitiateAbortBulkIn),
                  requests.end());

        d->SetReplyDelay(0ms);
        SetFaults(d, {{"lateMs", 0}});
        int32_t address = -1;
        ASSERT_EQ(KELVOR_GetGPIBAddress(s, &address), 0);
        EXPECT_EQ(address, 7);
        // Wait for the late answer's time, and ask again: still nothing stale.
        std::this_thread::sleep_for(1000ms);
        ASSERT_EQ(KELVOR_GetSWVersion(s, version, sizeof version), 0);
        EXPECT_STREQ(version, "2.01");
        ASSERT_EQ(KELVOR_GetGPIBAddress(s, &address), 0);
        EXPECT_EQ(address, 7);
        ExpectTagsRoll(d->BulkOutMessages());
        ExpectNoProtocolErrors(d);
    }
}

// The same for a frame: a late binary reply has no line end or text to tell it by.
TEST_F(UsbLibrary, ALateFrameNeverAnswersTheNextCall) {
    FakeUsbtmcDevice *d = Add(kQl710);
    uint32_t s = Connect(kQl710, d);
    SetFaults(d, {{"lateMs", 2600}});
    char version[16] = {};
    Clock::time_point start = Clock::now();
    EXPECT_EQ(KELVOR_GetSWVersion(s, version, sizeof version), KELVOR_E_RECEIVE_FAIL);
    EXPECT_LT(Clock::now() - start, kTimeout + kDeadlineMargin);

    SetFaults(d, {{"lateMs", 0}});
    int32_t serials[7] = {};
    ASSERT_EQ(KELVOR_GetSN(s, serials, 7), 0);
    EXPECT_EQ(serials[0], 10000138);
    std::this_thread::sleep_for(1000ms);
    ASSERT_EQ(KELVOR_GetSWVersion(s, version, sizeof version), 0);
    EXPECT_STREQ(version, "3.06");
    ExpectTagsRoll(d->BulkOutMessages());
    ExpectNoProtocolErrors(d);
}

// A device that stalls an endpoint: the call fails with the transport status, the halt is
// cleared, and the next call works.
TEST_F(UsbLibrary, AStalledEndpointFailsOneCall) {
    struct Case {
        uint8_t endpoint;
        int32_t status;
    };
    const Case cases[] = {{tmc::kBulkOut, KELVOR_E_SEND_FAIL},
                          {tmc::kBulkIn, KELVOR_E_RECEIVE_FAIL}};
    FakeUsbtmcDevice *d = Add(kQl713b, {{"gpibAddress", 9}});
    uint32_t s = Connect(kQl713b, d);
    for (const Case &c : cases) {
        SCOPED_TRACE(static_cast<int>(c.endpoint));
        d->Stall(c.endpoint);
        int32_t address = -1;
        Clock::time_point start = Clock::now();
        EXPECT_EQ(KELVOR_GetGPIBAddress(s, &address), c.status);
        EXPECT_LT(Clock::now() - start, kTimeout + kDeadlineMargin);
        // CLEAR_FEATURE(ENDPOINT_HALT) of that endpoint.
        bool cleared = false;
        for (const Transfer &t : d->ControlRequests())
            cleared |= t.setup.size() == 8 && t.setup[0] == 0x02 && t.setup[1] == 1 &&
                       t.setup[4] == c.endpoint;
        EXPECT_TRUE(cleared);
        ASSERT_EQ(KELVOR_GetGPIBAddress(s, &address), 0);
        EXPECT_EQ(address, 9);
        ExpectNoProtocolErrors(d);
    }
}

// The device leaves the bus while a read waits: the call fails, later calls fail at once, and
// the next search no longer lists it.
TEST_F(UsbLibrary, UnpluggedMidReadFailsWithoutHanging) {
    FakeUsbtmcDevice *d = Add(kQl713b);
    FakeUsbtmcDevice *other = Add(kQl710);
    uint32_t s = Connect(kQl713b, d);
    d->SetReplyDelay(1500ms);
    Clock::time_point start = Clock::now();
    std::future<int32_t> call = std::async(std::launch::async, [s] {
        char version[16] = {};
        return KELVOR_GetSWVersion(s, version, sizeof version);
    });
    std::this_thread::sleep_for(300ms);
    d->Unplug();
    ASSERT_EQ(call.wait_for(kTimeout + kDeadlineMargin), std::future_status::ready);
    EXPECT_EQ(call.get(), KELVOR_E_RECEIVE_FAIL);
    EXPECT_LT(Clock::now() - start, kTimeout + kDeadlineMargin);

    start = Clock::now();
    int32_t address = -1;
    EXPECT_EQ(KELVOR_GetGPIBAddress(s, &address), KELVOR_E_SEND_FAIL);
    EXPECT_LT(Clock::now() - start, kTimeout);  // no time-out waited for: the device is gone

    KELVOR_InstrumentListEntry list[32] = {};
    int32_t count = 0;
    ASSERT_EQ(KELVOR_FindRsrcEx(list, "USB?*INSTR", &count), 0);
    ASSERT_EQ(count, 1);
    EXPECT_EQ(std::string(list[0].resourceName), Name(kQl710));
    // Its record stays in the table, with its closed session, as after any search that no
    // longer finds an instrument: Connect finds it and fails clearing its error queue.
    uint32_t session = 0;
    EXPECT_EQ(KELVOR_Connect(Name(kQl713b).c_str(), &session), KELVOR_E_SEND_FAIL);
    EXPECT_EQ(session, s);
    ExpectNoProtocolErrors(other);
}

// The kernel's usbtmc driver holds the interface: a session borrows it and gives it back when
// it closes. The library's sessions stay open, through KELVOR_DisConnect, until the next search.
TEST_F(UsbLibrary, KernelDriverLentForTheSessionsLife) {
    DeviceOptions bound;
    bound.kernelDriverBound = true;
    FakeUsbtmcDevice *d = Add(kQl713b, Json::object(), bound);
    uint32_t s = Connect(kQl713b, d);
    EXPECT_FALSE(d->KernelDriverBound());
    EXPECT_EQ(d->KernelDriverDetaches(), 1);
    EXPECT_TRUE(d->InterfaceClaimed());
    int32_t address = -1;
    ASSERT_EQ(KELVOR_GetGPIBAddress(s, &address), 0);

    ASSERT_EQ(KELVOR_DisConnect(s), 0);
    EXPECT_TRUE(d->InterfaceClaimed());
    EXPECT_FALSE(d->KernelDriverBound());
    ASSERT_EQ(KELVOR_GetGPIBAddress(s, &address), 0);  // still usable

    CloseSessions();
    EXPECT_FALSE(d->InterfaceClaimed());
    EXPECT_TRUE(d->KernelDriverBound());
    EXPECT_EQ(d->KernelDriverAttaches(), 1);
    EXPECT_EQ(d->KernelDriverDetaches(), 1);
    ExpectNoProtocolErrors(d);
}

}  // namespace

int main(int argc, char **argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();  // listing needs no umockdev
    std::string why;
    if (!FakeUsbBus::Available(&why)) {
        std::printf("SKIPPED: USB devices cannot be emulated here: %s\n", why.c_str());
        return 77;
    }
    // The built-in VISA, with USB its only bus.
    unsetenv("KELVOR_VISA_LIBRARY");
    unsetenv("KELVOR_VISA_USB");
    setenv("KELVOR_VISA_SERIAL", "off", 1);
    setenv("KELVOR_VISA_DISCOVERY", "off", 1);
    setenv("KELVOR_VISA_RESOURCES", "", 1);
    return RUN_ALL_TESTS();
}

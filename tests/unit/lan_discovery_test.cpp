// LAN discovery of the built-in VISA: its settings, the datagrams it sends and accepts, and one
// search against a portmapper of our own on the loopback network.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#if !defined(_WIN32)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include "visa/builtin/lan_discovery.h"

using namespace kelvor::visa;

namespace {

// Packs four octets into one host-order address with the first octet highest, so Ip(127, 255, 255,
// 255) is 0x7FFFFFFF; the expectations below compare against these packed values.
constexpr uint32_t Ip(uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
    return a << 24 | b << 16 | c << 8 | d;
}

TEST(LanDiscovery, Settings) {
    struct Case {
        const char *discovery;
        const char *wait;
        bool enabled;
        bool everyInterface;
        std::vector<uint32_t> targets;
        int leftOut;
        uint32_t waitMs;
    };
    const Case cases[] = {
        {nullptr, nullptr, true, true, {}, 0, 300},
        {"", "", true, true, {}, 0, 300},
        {"  ", "750", true, true, {}, 0, 750},
        {"off", nullptr, false, false, {}, 0, 300},
        {"OFF", nullptr, false, false, {}, 0, 300},
        {"127.255.255.255", nullptr, true, false, {Ip(127, 255, 255, 255)}, 0, 300},
        {" 10.0.0.255 ; 127.255.255.255,10.0.0.255", "20",
         true, false, {Ip(10, 0, 0, 255), Ip(127, 255, 255, 255)}, 0, 20},
        // A mistyped setting never widens to every interface: nothing valid, nothing sent.
        {"127.255.255", nullptr, false, false, {}, 1, 300},
        {"bench-lan", nullptr, false, false, {}, 1, 300},
        {"127.255.255.255,256.1.1.1,1.2.3.4.5,", nullptr,
         true, false, {Ip(127, 255, 255, 255)}, 2, 300},
        // The wait: 0 turns discovery off, large values are capped, junk keeps the default.
        {"127.255.255.255", "0", false, false, {Ip(127, 255, 255, 255)}, 0, 0},
        {nullptr, "999999", true, true, {}, 0, kMaxDiscoveryWaitMs},
        {nullptr, "-5", true, true, {}, 0, 300},
        {nullptr, "12ms", true, true, {}, 0, 300},
    };
    for (const Case &c : cases) {
        // Labels any failure with both inputs, showing "(unset)" for a null text, so the failing
        // case can be told apart from the rest.
        SCOPED_TRACE(std::string(c.discovery ? c.discovery : "(unset)") + " / " +
                     (c.wait ? c.wait : "(unset)"));
        DiscoverySettings s = ParseDiscoverySettings(c.discovery, c.wait);
        EXPECT_EQ(s.enabled, c.enabled);
        EXPECT_EQ(s.everyInterface, c.everyInterface);
        EXPECT_EQ(std::vector<uint32_t>(s.targets, s.targets + s.targetCount), c.targets);
        EXPECT_EQ(s.leftOut, c.leftOut);
        EXPECT_EQ(s.waitMs, c.waitMs);
        // Named targets must come back exactly as parsed, and a disabled setting must give none.
        // The every-interface list depends on the machine's own interfaces, so it is only checked
        // in the loopback test further down.
        uint32_t out[kMaxBroadcastTargets];
        int n = BroadcastTargets(s, out, kMaxBroadcastTargets);
        if (!c.enabled) {
            EXPECT_EQ(n, 0);
        } else if (!c.everyInterface) {
            EXPECT_EQ(std::vector<uint32_t>(out, out + n), c.targets);
        }
    }
}

// Builds kMaxBroadcastTargets + 3 distinct addresses of the form 127.0.i.255, each followed by a
// comma. The parser must keep the first kMaxBroadcastTargets and count the 3 beyond them in
// leftOut; the empty entry after the final comma adds nothing.
TEST(LanDiscovery, TooManyNamedTargetsAreCountedNotKept) {
    std::string many;
    for (int i = 0; i < kMaxBroadcastTargets + 3; ++i)
        many += "127.0." + std::to_string(i) + ".255,";
    DiscoverySettings s = ParseDiscoverySettings(many.c_str(), nullptr);
    EXPECT_EQ(s.targetCount, kMaxBroadcastTargets);
    EXPECT_EQ(s.leftOut, 3);
}

// The loopback network's broadcast address must be among the interface addresses on any host that
// runs this test. The count check makes sure no address is listed twice, so one search never sends
// the same query to the same network twice.
TEST(LanDiscovery, EveryInterfaceIncludesTheLoopbackNetwork) {
    uint32_t out[kMaxBroadcastTargets];
    int n = InterfaceBroadcastAddresses(out, kMaxBroadcastTargets);
    std::vector<uint32_t> found(out, out + n);
    EXPECT_NE(std::find(found.begin(), found.end(), kLoopbackBroadcast), found.end());
    for (uint32_t a : found) EXPECT_EQ(std::count(found.begin(), found.end(), a), 1);
}

// The expected bytes are six header words (24 bytes), two empty 8-byte authentication blocks and
// four argument words (16 bytes), 56 bytes in all, each word big-endian.
TEST(LanDiscovery, QueryIsAGetPortCallForTheVxi11CoreProgram) {
    uint8_t query[64];
    size_t n = EncodeDiscoveryQuery(query, 0x01020304);
    const uint8_t expected[] = {
        0x01, 0x02, 0x03, 0x04,  // xid
        0, 0, 0, 0,              // CALL
        0, 0, 0, 2,              // RPC version 2
        0, 1, 0x86, 0xA0,        // portmapper, program 100000
        0, 0, 0, 2,              // version 2
        0, 0, 0, 3,              // GETPORT
        0, 0, 0, 0, 0, 0, 0, 0,  // credentials: AUTH_NONE
        0, 0, 0, 0, 0, 0, 0, 0,  // verifier: AUTH_NONE
        0, 0x06, 0x07, 0xAF,     // program 0x0607AF
        0, 0, 0, 1,              // version 1
        0, 0, 0, 6,              // TCP
        0, 0, 0, 0,              // port (ignored)
    };
    ASSERT_EQ(n, sizeof expected);
    EXPECT_EQ(std::memcmp(query, expected, n), 0);
    // A 40-byte buffer is 16 bytes short of the 56 the query needs, and the encoder must report
    // that by returning 0.
    uint8_t small[40];
    EXPECT_EQ(EncodeDiscoveryQuery(small, 1), 0u);
}

// Builds an RPC reply big-endian: xid, REPLY, reply status, verifier flavour and length, the
// verifier body padded to whole words, then accept status and port. With no verifier it is 7
// words, 28 bytes.
std::vector<uint8_t> Reply(uint32_t xid, uint32_t replyStatus, uint32_t acceptStatus, uint32_t port,
                           uint32_t verifierLength = 0) {
    std::vector<uint8_t> out;
    auto word = [&](uint32_t w) {
        for (int shift = 24; shift >= 0; shift -= 8) out.push_back(uint8_t(w >> shift));
    };
    word(xid);
    word(1);  // REPLY
    word(replyStatus);
    word(0);  // verifier flavour
    word(verifierLength);
    // Pads the body to 4-byte words: a 6-byte verifier gives (6 + 3) / 4 = 2 zero words. The
    // parser must skip exactly that much to reach the accept status.
    for (uint32_t i = 0; i < (verifierLength + 3) / 4; ++i) word(0);
    word(acceptStatus);
    word(port);
    return out;
}

TEST(LanDiscovery, AnswersThatCount) {
    uint32_t port = 0;
    auto ok = Reply(7, 0, 0, 1024);
    EXPECT_TRUE(IsDiscoveryAnswer(ok, 7, &port));
    EXPECT_EQ(port, 1024u);
    EXPECT_TRUE(IsDiscoveryAnswer(Reply(7, 0, 0, 700, 6), 7));  // a verifier body is skipped
    EXPECT_FALSE(IsDiscoveryAnswer(ok, 8));                      // another call's
    EXPECT_FALSE(IsDiscoveryAnswer(Reply(7, 1, 0, 1024), 7));    // denied
    EXPECT_FALSE(IsDiscoveryAnswer(Reply(7, 0, 1, 1024), 7));    // program unavailable
    EXPECT_FALSE(IsDiscoveryAnswer(Reply(7, 0, 0, 0), 7));       // not registered
    // A port must fit in 16 bits, and 70000 is above 65535.
    EXPECT_FALSE(IsDiscoveryAnswer(Reply(7, 0, 0, 70000), 7));   // no port
    // Dropping the last byte cuts the port word short, so a truncated datagram must be refused.
    EXPECT_FALSE(IsDiscoveryAnswer(std::span(ok).first(ok.size() - 1), 7));
    auto liar = Reply(7, 0, 0, 1024, 0);
    // Byte 19 is the low byte of the verifier length word (bytes 16 to 19). Setting it to 200
    // claims a verifier far past the 28-byte datagram.
    liar[19] = 200;  // a verifier longer than the datagram
    EXPECT_FALSE(IsDiscoveryAnswer(liar, 7));
    EXPECT_FALSE(IsDiscoveryAnswer({}, 7));
}

TEST(LanDiscovery, Addresses) {
    char text[16];
    FormatIPv4(Ip(127, 255, 255, 255), text, sizeof text);
    EXPECT_STREQ(text, "127.255.255.255");
    uint32_t a = 0;
    // The span carries no terminator, so the parser must stop at the span's length of 8.
    EXPECT_TRUE(ParseIPv4(std::span<const char>("10.0.0.1", 8), &a));
    EXPECT_EQ(a, Ip(10, 0, 0, 1));
    for (const char *bad : {"", "1.2.3", "1.2.3.4.", "1..2.3", "1.2.3.256", "a.b.c.d", "0001.2.3.4"})
        EXPECT_FALSE(ParseIPv4(std::span<const char>(bad, std::strlen(bad)), &a)) << bad;
}

#if !defined(_WIN32)

// A portmapper of our own on 127.0.0.1: answers each query with what `answers` says, in order.
class FakePortmapper {
public:
    // Binds a UDP socket to loopback port 0 so the kernel picks a free port, then reads the chosen
    // port back with getsockname. The serving thread starts last, so fd_ and answers_ are set
    // before Serve touches them.
    explicit FakePortmapper(std::vector<std::vector<uint8_t> (*)(uint32_t xid)> answers)
        : answers_(std::move(answers)) {
        fd_ = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<sockaddr *>(&at), sizeof at);
        socklen_t length = sizeof at;
        getsockname(fd_, reinterpret_cast<sockaddr *>(&at), &length);
        port_ = ntohs(at.sin_port);
        thread_ = std::thread([this] { Serve(); });
    }
    // Joins before closing, so Serve never polls a closed descriptor. Destruction can wait up to
    // 1500 ms when no query arrives.
    ~FakePortmapper() {
        thread_.join();
        close(fd_);
    }
    uint16_t port() const { return port_; }
    int queries() const { return queries_; }

private:
    // Waits for datagrams with a 1500 ms limit on each wait. Datagrams shorter than 4 bytes are
    // skipped. The first one of at least 4 bytes is counted and answered with every scripted reply
    // in order, sent back to its sender, and then Serve stops. An empty script receives the query
    // and sends nothing.
    void Serve() {
        pollfd p{fd_, POLLIN, 0};
        while (poll(&p, 1, 1500) > 0) {
            uint8_t in[512];
            sockaddr_in from{};
            socklen_t length = sizeof from;
            ssize_t n = recvfrom(fd_, in, sizeof in, 0, reinterpret_cast<sockaddr *>(&from),
                                 &length);
            if (n < 4) continue;
            ++queries_;
            // The query's xid is read big-endian from its first four bytes so that each scripted
            // reply can echo it or deliberately miss it.
            uint32_t xid = uint32_t(in[0]) << 24 | uint32_t(in[1]) << 16 | uint32_t(in[2]) << 8 |
                           in[3];
            for (auto answer : answers_) {
                auto bytes = answer(xid);
                sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr *>(&from),
                       length);
            }
            return;
        }
    }

    // Each function builds one reply datagram from the query's xid.
    std::vector<std::vector<uint8_t> (*)(uint32_t)> answers_;
    int fd_;
    uint16_t port_;
    int queries_ = 0;
    std::thread thread_;
};

// Of the four replies, the first carries the wrong xid and the second has port 0. The third
// counts, and the fourth comes from the same host, so exactly one host is listed.
TEST(LanDiscovery, CollectsEachAnsweringHostOnceWithinTheWait) {
    FakePortmapper portmapper({
        [](uint32_t xid) { return Reply(xid + 1, 0, 0, 1024); },  // someone else's
        [](uint32_t xid) { return Reply(xid, 0, 0, 0); },         // no VXI-11 here
        [](uint32_t xid) { return Reply(xid, 0, 0, 1024); },
        [](uint32_t xid) { return Reply(xid, 0, 0, 1024); },      // the same host again
    });
    const uint32_t targets[] = {Ip(127, 0, 0, 1)};
    uint32_t hosts[4] = {};
    auto start = std::chrono::steady_clock::now();
    // The last argument sends the query to the fake's kernel-chosen port. The 400 ms wait must be
    // used in full, which is why the lower bound of 380 ms leaves 20 ms of slack.
    int n = DiscoverVxi11Hosts(targets, 1, 400, hosts, 4, portmapper.port());
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_EQ(n, 1);
    EXPECT_EQ(hosts[0], Ip(127, 0, 0, 1));
    // Answers are awaited for the whole wait (more hosts may answer), and no longer.
    EXPECT_GE(took, std::chrono::milliseconds(380));
    EXPECT_LT(took, std::chrono::milliseconds(400 + 1000));
}

// With eight targets, waiting after each one would take 8 × 300 = 2400 ms. The bound of 1300 ms
// only holds if all queries share a single wait.
TEST(LanDiscovery, TheWaitIsPaidOncePerSearchNotPerTarget) {
    // Eight targets that never answer (the port has no listener): one wait in all.
    FakePortmapper portmapper({});
    uint32_t targets[8];
    for (uint32_t i = 0; i < 8; ++i) targets[i] = Ip(127, 0, 0, 1);
    uint32_t hosts[4];
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(DiscoverVxi11Hosts(targets, 8, 300, hosts, 4, portmapper.port()), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300 + 1000));
}

#endif

}  // namespace

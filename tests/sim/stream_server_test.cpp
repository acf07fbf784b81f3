// The simulator's byte streams, in-process: on pseudo-terminals where a written message ends,
// how replies are padded and the rate the instrument listens at; on raw TCP ports, clients that
// stall or half-close, and late replies.
#include "stream_server.h"

#include <arpa/inet.h>
#include <asm/termbits.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include "bench.h"
#include "sim_support.h"

namespace {

// The controller's end of a pseudo-terminal the server made.
class Line {
public:
    explicit Line(const std::string &resource) {
        std::string path = resource.substr(4, resource.find("::") - 4);
        fd_ = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    }
    ~Line() {
        if (fd_ >= 0) close(fd_);
    }
    bool Open() const { return fd_ >= 0; }

    void SetBaud(uint32_t baud) {
        termios2 tio{};
        ASSERT_EQ(ioctl(fd_, TCGETS2, &tio), 0);
        tio.c_cflag &= ~static_cast<tcflag_t>(CBAUD);
        tio.c_cflag |= BOTHER;
        tio.c_ispeed = tio.c_ospeed = baud;
        ASSERT_EQ(ioctl(fd_, TCSETS2, &tio), 0);
    }

    void Send(const std::string &bytes) {
        ASSERT_EQ(write(fd_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }

    // Everything that arrives until the line has been quiet for `quietMs`.
    std::string Receive(int quietMs = 150) {
        std::string got;
        char chunk[4096];
        pollfd p{fd_, POLLIN, 0};
        while (poll(&p, 1, quietMs) == 1) {
            ssize_t n = read(fd_, chunk, sizeof chunk);
            if (n <= 0) break;
            got.append(chunk, static_cast<size_t>(n));
        }
        return got;
    }

private:
    int fd_ = -1;
};

class StreamServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        sim::LoadBench(sim::DefaultBenchJson(), bench_);
        std::string error;
        ASSERT_TRUE(server_.AddSerial("inst0", 0, ql710_, error)) << error;   // QL710
        ASSERT_TRUE(server_.AddSerial("inst2", 0, ql711_, error)) << error;   // QL711
        ASSERT_TRUE(server_.AddSerial("inst5", 0, ql713b_, error)) << error;  // QL713B
        server_.Start();
    }
    void TearDown() override { server_.Stop(); }

    sim::Bench bench_;
    sim::StreamServer server_{bench_};
    std::string ql710_, ql711_, ql713b_;
};

TEST_F(StreamServerTest, BinaryFrameHoldingLineEndsIsOneMessageAndItsReplyFillsABlock) {
    Line line(ql710_);
    ASSERT_TRUE(line.Open()) << ql710_;
    line.SetBaud(115200);
    // A firmware block of four 0x0A bytes: split at a line end it would be refused.
    line.Send(
        sim_test::Bytes({0x0C, 0x00, 0x00, 0x04, 0x00, 0x28, 0x00, 0x01, 0x0A, 0x0A, 0x0A, 0x0A}));
    std::string reply = line.Receive();
    ASSERT_EQ(reply.size(), 400u);
    EXPECT_EQ(reply.substr(0, 4), sim_test::Bytes({0x0C, 0x00, 0x01, 0x00}));  // accepted
    EXPECT_EQ(reply.find_first_not_of('\0', 4), std::string::npos);
}

TEST_F(StreamServerTest, TextRepliesEndAtTheLineEndExceptOnTheQl711) {
    Line ql713b(ql713b_), ql711(ql711_);
    ASSERT_TRUE(ql713b.Open() && ql711.Open());
    ql713b.SetBaud(115200);
    ql711.SetBaud(115200);
    ql713b.Send("*OPC?\n:SYSTem:ERRor:COUNt?\n");
    EXPECT_EQ(ql713b.Receive(), "1\n0\n");
    ql711.Send("*OPC?\n");
    std::string reply = ql711.Receive();
    ASSERT_EQ(reply.size(), 1024u);
    EXPECT_EQ(reply.substr(0, 2), "1\n");
    EXPECT_EQ(reply.find_first_not_of('\0', 2), std::string::npos);
}

TEST_F(StreamServerTest, InstrumentHearsOnlyItsOwnRate) {
    Line line(ql711_);
    ASSERT_TRUE(line.Open());
    line.SetBaud(57600);
    line.Send("*OPC?\n");
    EXPECT_EQ(line.Receive(), "");
    {
        std::lock_guard<std::mutex> guard(bench_.mutex);
        bench_.Find("inst2")->Configure({{"baudRate", 57600}});
    }
    line.Send("*OPC?\n");
    EXPECT_EQ(line.Receive().substr(0, 2), "1\n");
}

TEST_F(StreamServerTest, ALineNobodyReadsHoldsUpNoOtherLine) {
    Line stalled(ql711_), other(ql713b_);
    ASSERT_TRUE(stalled.Open() && other.Open());
    stalled.SetBaud(115200);
    other.SetBaud(115200);
    // Twenty 1024-byte replies: more than the pseudo-terminal holds, and none of them read.
    for (int i = 0; i < 20; ++i) {
        stalled.Send("*IDN?\n");
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    for (int round = 0; round < 3; ++round) {
        const auto start = sim::Clock::now();
        other.Send("*OPC?\n");
        EXPECT_EQ(other.Receive(50), "1\n");
        EXPECT_LT(sim::Clock::now() - start, std::chrono::milliseconds(1000));
    }
}

}  // namespace

namespace {

// A controller's connection to a raw TCP port the server made.
class Socket {
public:
    explicit Socket(const std::string &resource) {
        // TCPIP0::127.0.0.1::PORT::SOCKET
        const size_t portAt = resource.find("::", resource.find("::") + 2) + 2;
        const int port = std::stoi(resource.substr(portAt, resource.find("::", portAt) - portAt));
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd_ >= 0 && connect(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
            close(fd_);
            fd_ = -1;
        }
    }
    ~Socket() {
        if (fd_ >= 0) close(fd_);
    }
    bool Open() const { return fd_ >= 0; }
    void Send(const std::string &bytes) {
        ASSERT_EQ(send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(bytes.size()));
    }
    void ShutDownSending() { shutdown(fd_, SHUT_WR); }
    // Bytes until `count` have come or `timeoutMs` has passed.
    std::string Receive(size_t count, int timeoutMs) {
        std::string got;
        const auto deadline = sim::Clock::now() + std::chrono::milliseconds(timeoutMs);
        char chunk[4096];
        while (got.size() < count) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - sim::Clock::now());
            pollfd p{fd_, POLLIN, 0};
            if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) != 1) break;
            ssize_t n = read(fd_, chunk, std::min(sizeof chunk, count - got.size()));
            if (n <= 0) break;
            got.append(chunk, static_cast<size_t>(n));
        }
        return got;
    }

private:
    int fd_ = -1;
};

class SocketServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        sim::LoadBench(sim::DefaultBenchJson(), bench_);
        std::string error;
        ASSERT_TRUE(server_.AddSocket("inst5", ql713b_, error)) << error;  // QL713B
        ASSERT_TRUE(server_.AddSocket("inst6", ql713h_, error)) << error;  // QL713H
        ASSERT_TRUE(server_.AddSocket("inst3", ql712_, error)) << error;   // QL712
        server_.Start();
    }
    void TearDown() override { server_.Stop(); }

    void Faults(const std::string &instrument, const sim::Json &faults) {
        std::lock_guard<std::mutex> guard(bench_.mutex);
        bench_.Find(instrument)->Configure({{"faults", faults}});
    }

    sim::Bench bench_;
    sim::StreamServer server_{bench_};
    std::string ql713b_, ql713h_, ql712_;
};

TEST_F(SocketServerTest, AClientThatStopsReadingOrHalfClosesHoldsUpNoOtherInstrument) {
    // One asks for some 700 kB of identities and reads none of it.
    Socket flood(ql713b_);
    ASSERT_TRUE(flood.Open());
    std::string queries;
    for (int i = 0; i < 20000; ++i) queries += "*IDN?\n";
    flood.Send(queries);
    // One asks and shuts down its sending side at once: it still gets its answer.
    Socket halfClosed(ql713h_);
    ASSERT_TRUE(halfClosed.Open());
    halfClosed.Send("*IDN?\n");
    halfClosed.ShutDownSending();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));

    Socket other(ql712_);
    ASSERT_TRUE(other.Open());
    for (int round = 0; round < 3; ++round) {
        const auto start = sim::Clock::now();
        other.Send("*IDN?\n");
        EXPECT_EQ(other.Receive(16, 1000), "Valdmoore,QL712,");
        other.Receive(100, 50);  // the rest of the line
        EXPECT_LT(sim::Clock::now() - start, std::chrono::milliseconds(1000));
    }
    EXPECT_EQ(halfClosed.Receive(17, 1000), "Valdmoore,QL713H,");
}

// With lateMs the reply to a query the controller gave up on still comes, after the time-out,
// and ahead of the next query's; with delayMs the next query discards it.
TEST_F(SocketServerTest, LateReplyArrivesAfterTheTimeOutAndIsReadNext) {
    struct Case {
        sim::Json faults;
        std::string next;  // what reads after "*IDN?" timed out and "*OPC?" was sent
    } cases[] = {
        {{{"lateMs", 300}}, "Valdmoore,QL713B,"},
        {{{"delayMs", 300}}, "1\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.faults.dump());
        Faults("inst5", "clear");
        Faults("inst5", c.faults);
        Socket line(ql713b_);
        ASSERT_TRUE(line.Open());
        line.Send("*IDN?\n");
        const auto asked = sim::Clock::now();
        EXPECT_EQ(line.Receive(1, 100), "");  // the controller's time-out
        line.Send("*OPC?\n");
        std::string got = line.Receive(c.next.size(), 2000);
        EXPECT_EQ(got, c.next);
        EXPECT_GE(sim::Clock::now() - asked, std::chrono::milliseconds(300));
        if (c.next != "1\n") {
            got = line.Receive(200, 500);
            EXPECT_EQ(got.substr(got.size() - 2), "1\n") << got;
        }
        EXPECT_EQ(line.Receive(1, 400), "");
    }
}

}  // namespace

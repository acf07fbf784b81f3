// The simulator's pseudo-terminals, in-process: where a written message ends, how replies are
// padded, and the rate the instrument listens at.
#include "stream_server.h"

#include <asm/termbits.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <string>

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

}  // namespace

// The built-in VISA's byte-stream transports against a local TCP listener and a pseudo-terminal.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "visa/visa_binding.h"

using namespace kelvor::visa;

namespace {

const Functions &F() { return BuiltInFunctions(); }

std::string ReadAll(int fd, int waitMs = 500) {
    std::string out;
    char chunk[256];
    while (true) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, waitMs) != 1) break;
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n <= 0) break;
        out.append(chunk, static_cast<size_t>(n));
        waitMs = 50;
    }
    return out;
}

class Streams : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(F().openDefaultRM(&rm), 0); }
    void TearDown() override { F().close(rm); }
    std::string Read(ViSession s, ViUInt32 count, ViStatus &status) {
        unsigned char buffer[256] = {};
        ViUInt32 got = 0;
        status = F().read(s, buffer, count, &got);
        return std::string(reinterpret_cast<char *>(buffer), got);
    }
    ViSession rm = 0;
};

TEST_F(Streams, RawSocketReadsEndAtCountTermCharOrTimeout) {
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener, 1), 0);
    socklen_t length = sizeof address;
    getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length);
    std::string name = "TCPIP0::127.0.0.1::" + std::to_string(ntohs(address.sin_port)) + "::SOCKET";

    ViSession s = 0;
    ASSERT_EQ(F().open(rm, name.c_str(), 0, 0, &s), 0);
    int peer = accept(listener, nullptr, nullptr);
    ASSERT_GE(peer, 0);

    ViUInt32 n = 0;
    ASSERT_EQ(F().write(s, reinterpret_cast<const unsigned char *>("*IDN?\n"), 6, &n), 0);
    EXPECT_EQ(n, 6u);
    EXPECT_EQ(ReadAll(peer), "*IDN?\n");

    ASSERT_EQ(F().setAttribute(s, kAttrTimeout, 200), 0);
    ViStatus status;
    ASSERT_EQ(write(peer, "VM,QL713B,1,1\nrest", 18), 18);
    EXPECT_EQ(Read(s, 5, status), "VM,QL");
    EXPECT_EQ(status, kSuccessMaxCount);
    ASSERT_EQ(F().setAttribute(s, kAttrTermCharEnabled, 1), 0);
    EXPECT_EQ(Read(s, 100, status), "713B,1,1\n");
    EXPECT_EQ(status, kSuccessTermChar);
    EXPECT_EQ(Read(s, 100, status), "rest");  // no termination character: the time-out ends it
    EXPECT_EQ(status, kErrorTimeout);
    EXPECT_EQ(F().setAttribute(s, kAttrAsrlBaud, 9600), ErrorStatus(0xBFFF001Du));

    close(peer);
    Read(s, 100, status);
    EXPECT_EQ(status, kErrorConnectionLost);
    EXPECT_EQ(F().close(s), 0);
    EXPECT_EQ(F().write(s, reinterpret_cast<const unsigned char *>("x"), 1, &n), kErrorInvalidObject);
    close(listener);

    EXPECT_EQ(F().open(rm, name.c_str(), 0, 0, &s), kErrorResourceNotFound);  // nobody listens
}

TEST_F(Streams, SerialLineOverAPseudoTerminal) {
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    std::string name = std::string("ASRL") + ptsname(master) + "::INSTR";

    ViSession s = 0;
    ASSERT_EQ(F().open(rm, name.c_str(), 0, 0, &s), 0);
    ASSERT_EQ(F().setAttribute(s, kAttrAsrlBaud, 115200), 0);
    ASSERT_EQ(F().setAttribute(s, kAttrAsrlBaud, 250000), 0);  // any rate the line takes
    ASSERT_EQ(F().setAttribute(s, kAttrTimeout, 200), 0);
    ViUInt32 n = 0;
    const unsigned char frame[] = {0x0B, 0x00, 0x0A, 0x00};  // binary bytes pass unchanged
    ASSERT_EQ(F().write(s, frame, 4, &n), 0);
    EXPECT_EQ(ReadAll(master), std::string("\x0B\x00\x0A\x00", 4));

    // By default a read ends at the termination character.
    ViStatus status;
    ASSERT_EQ(write(master, "1\n2\n", 4), 4);
    EXPECT_EQ(Read(s, 100, status), "1\n");
    EXPECT_EQ(status, kSuccessTermChar);
    // With end of input set to none, only the count or the time-out end it.
    ASSERT_EQ(F().setAttribute(s, kAttrAsrlEndIn, kAsrlEndNone), 0);
    EXPECT_EQ(Read(s, 100, status), "2\n");
    EXPECT_EQ(status, kErrorTimeout);
    ASSERT_EQ(write(master, "\x0B\x00\x0A\x00\x05\x06", 6), 6);
    EXPECT_EQ(Read(s, 6, status), std::string("\x0B\x00\x0A\x00\x05\x06", 6));
    EXPECT_EQ(status, kSuccessMaxCount);

    // The read-buffer discard drops what has arrived.
    ASSERT_EQ(write(master, "stale", 5), 5);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(F().flush(s, kReadBufferDiscard), 0);
    Read(s, 100, status);
    EXPECT_EQ(status, kErrorTimeout);

    EXPECT_EQ(F().close(rm), 0);  // closing the manager closes the session
    EXPECT_EQ(F().flush(s, kReadBufferDiscard), kErrorInvalidObject);
    ASSERT_EQ(F().openDefaultRM(&rm), 0);
    close(master);
    EXPECT_EQ(F().open(rm, "ASRL/dev/nonexistent-tty::INSTR", 0, 0, &s), kErrorResourceNotFound);
    EXPECT_EQ(F().open(rm, "ASRL99::INSTR", 0, 0, &s), kErrorResourceNotFound);
    EXPECT_EQ(F().open(rm, "GPIB0::5::INSTR", 0, 0, &s), kErrorResourceNotFound);
    EXPECT_EQ(F().open(rm, "nonsense", 0, 0, &s), ErrorStatus(0xBFFF0012u));
}

TEST_F(Streams, ListsConfiguredResourcesMatchingTheExpression) {
    setenv("KELVOR_VISA_RESOURCES",
           " TCPIP0::127.0.0.1::inst0::INSTR;;TCPIP0::127.0.0.1::5025::SOCKET;GPIB0::3::INSTR ", 1);
    setenv("KELVOR_VISA_SERIAL", "off", 1);
    ViFindList list = 0;
    ViUInt32 count = 0;
    char desc[256];
    ASSERT_EQ(F().findRsrc(rm, "(GPIB|USB|ASRL|TCPIP)?*INSTR", &list, &count, desc), 0);
    EXPECT_EQ(count, 2u);
    EXPECT_STREQ(desc, "TCPIP0::127.0.0.1::inst0::INSTR");
    ASSERT_EQ(F().findNext(list, desc), 0);
    EXPECT_STREQ(desc, "GPIB0::3::INSTR");
    EXPECT_EQ(F().findNext(list, desc), kErrorResourceNotFound);
    EXPECT_EQ(F().findRsrc(rm, "USB?*", &list, &count, desc), kErrorResourceNotFound);
    EXPECT_EQ(F().findRsrc(rm, "(USB", &list, &count, desc), kErrorInvalidExpression);
    unsetenv("KELVOR_VISA_RESOURCES");
    unsetenv("KELVOR_VISA_SERIAL");
}

}  // namespace

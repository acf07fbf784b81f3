// The built-in VISA's byte-stream transports against a local TCP listener (Winsock on Windows)
// and, on POSIX systems, a pseudo-terminal.
#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "test_env.h"
#include "visa/builtin/vxi11_link.h"
#include "visa/visa_binding.h"

using namespace kelvor::visa;

namespace {

const Functions &F() { return BuiltInFunctions(); }

#if defined(_WIN32)
using Socket = SOCKET;
void CloseSocket(Socket s) { closesocket(s); }
bool Readable(Socket s, int waitMs) {
    fd_set set;
    FD_ZERO(&set);
    FD_SET(s, &set);
    timeval limit{waitMs / 1000, (waitMs % 1000) * 1000};
    return select(0, &set, nullptr, nullptr, &limit) == 1;
}
int ReadSome(Socket s, char *buffer, int size) { return recv(s, buffer, size, 0); }
#else
using Socket = int;
void CloseSocket(Socket s) { close(s); }
bool Readable(Socket s, int waitMs) {
    pollfd p{s, POLLIN, 0};
    return poll(&p, 1, waitMs) == 1;
}
// Sockets and pseudo-terminals alike.
int ReadSome(Socket s, char *buffer, int size) { return static_cast<int>(read(s, buffer, size)); }
#endif

bool SendText(Socket s, const std::string &text) {
    return send(s, text.data(), static_cast<int>(text.size()), 0) == static_cast<int>(text.size());
}

std::string ReadAll(Socket s, int waitMs = 500) {
    std::string out;
    char chunk[256];
    while (Readable(s, waitMs)) {
        int n = ReadSome(s, chunk, sizeof chunk);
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
#if defined(_WIN32)
    WSADATA wsa;
    ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &wsa), 0);
#endif
    Socket listener = socket(AF_INET, SOCK_STREAM, 0);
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
    Socket peer = accept(listener, nullptr, nullptr);
    ASSERT_NE(peer, static_cast<Socket>(-1));

    ViUInt32 n = 0;
    ASSERT_EQ(F().write(s, reinterpret_cast<const unsigned char *>("*IDN?\n"), 6, &n), 0);
    EXPECT_EQ(n, 6u);
    EXPECT_EQ(ReadAll(peer), "*IDN?\n");

    ASSERT_EQ(F().setAttribute(s, kAttrTimeout, 200), 0);
    ViStatus status;
    ASSERT_TRUE(SendText(peer, "VM,QL713B,1,1\nrest"));
    EXPECT_EQ(Read(s, 5, status), "VM,QL");
    EXPECT_EQ(status, kSuccessMaxCount);
    ASSERT_EQ(F().setAttribute(s, kAttrTermCharEnabled, 1), 0);
    EXPECT_EQ(Read(s, 100, status), "713B,1,1\n");
    EXPECT_EQ(status, kSuccessTermChar);
    EXPECT_EQ(Read(s, 100, status), "rest");  // no termination character: the time-out ends it
    EXPECT_EQ(status, kErrorTimeout);
    EXPECT_EQ(F().setAttribute(s, kAttrAsrlBaud, 9600), ErrorStatus(0xBFFF001Du));
    // A raw socket has no lock that keeps other connections off: viLock says so, and the
    // session is not counted as locked.
    EXPECT_EQ(F().lock(s, kExclusiveLock, 1000, nullptr, nullptr), kErrorNotSupported);
    EXPECT_EQ(F().unlock(s), kErrorSessionNotLocked);

    CloseSocket(peer);
    Read(s, 100, status);
    EXPECT_EQ(status, kErrorConnectionLost);
    // Writing to a peer that has gone reports the lost connection (and raises no SIGPIPE, which
    // would end this process).
    static unsigned char block[65536];
    status = kSuccess;
    for (int i = 0; i < 50 && status >= 0; ++i) {
        status = F().write(s, block, sizeof block, &n);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(status, kErrorConnectionLost);
    EXPECT_EQ(F().close(s), 0);
    EXPECT_EQ(F().write(s, reinterpret_cast<const unsigned char *>("x"), 1, &n), kErrorInvalidObject);
    CloseSocket(listener);

    EXPECT_EQ(F().open(rm, name.c_str(), 0, 0, &s), kErrorResourceNotFound);  // nobody listens
}

// Pseudo-terminals are a POSIX facility; on Windows serial lines are COM ports (the next test).
#if !defined(_WIN32)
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
}
#endif

#if !defined(_WIN32)
// Two sessions on one line stand for two programs: each open is a lock holder of its own.
TEST_F(Streams, SerialLockKeepsOtherSessionsOffTheLine) {
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    std::string name = std::string("ASRL") + ptsname(master) + "::INSTR";
    auto lock = [](ViSession s, uint32_t timeoutMs) {
        return F().lock(s, kExclusiveLock, timeoutMs, nullptr, nullptr);
    };
    auto write = [](ViSession s, const char *text) {
        ViUInt32 n = 0;
        return F().write(s, reinterpret_cast<const unsigned char *>(text),
                         static_cast<ViUInt32>(std::strlen(text)), &n);
    };
    auto since = [](std::chrono::steady_clock::time_point start) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - start);
    };

    ViSession holder = 0, other = 0;
    ASSERT_EQ(F().open(rm, name.c_str(), 0, 0, &holder), 0);
    ASSERT_EQ(F().open(rm, name.c_str(), 0, 0, &other), 0);
    ASSERT_EQ(F().setAttribute(other, kAttrTimeout, 300), 0);
    ASSERT_EQ(lock(holder, 0), kSuccess);
    EXPECT_EQ(lock(holder, 0), kSuccessNestedExclusive);

    // The other session is refused the lock, at once or at the end of its wait...
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(lock(other, 0), kErrorResourceLocked);
    EXPECT_LT(since(start), std::chrono::milliseconds(200));
    start = std::chrono::steady_clock::now();
    EXPECT_EQ(lock(other, 300), kErrorResourceLocked);
    EXPECT_GE(since(start), std::chrono::milliseconds(290));
    EXPECT_LT(since(start), std::chrono::milliseconds(2300));
    // ...and its I/O waits for the lock within its time-out, then gives up without touching the
    // line, while the holder's goes through.
    start = std::chrono::steady_clock::now();
    EXPECT_EQ(write(other, "other"), kErrorResourceLocked);
    EXPECT_GE(since(start), std::chrono::milliseconds(290));
    EXPECT_LT(since(start), std::chrono::milliseconds(2300));
    ASSERT_EQ(write(holder, "first,"), kSuccess);
    EXPECT_EQ(ReadAll(master), "first,");
    if (geteuid() != 0) {
        // Marked exclusive: nobody opens it meanwhile (the administrator could).
        ViSession third = 0;
        EXPECT_EQ(F().open(rm, name.c_str(), 0, 0, &third), kErrorResourceBusy);
    }

    // A write that waits gets the line once the last unlock releases it.
    ASSERT_EQ(F().setAttribute(other, kAttrTimeout, 3000), 0);
    EXPECT_EQ(F().unlock(holder), kSuccessNestedExclusive);
    std::thread release([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        write(holder, "second,");
        F().unlock(holder);
    });
    start = std::chrono::steady_clock::now();
    EXPECT_EQ(write(other, "third"), kSuccess);
    EXPECT_GE(since(start), std::chrono::milliseconds(350));
    release.join();
    EXPECT_EQ(ReadAll(master), "second,third");
    EXPECT_EQ(F().unlock(holder), kErrorSessionNotLocked);

    // Closing a session that holds the lock releases it.
    ASSERT_EQ(lock(other, 0), kSuccess);
    EXPECT_EQ(lock(holder, 0), kErrorResourceLocked);
    ASSERT_EQ(F().close(other), kSuccess);
    EXPECT_EQ(lock(holder, 0), kSuccess);
    EXPECT_EQ(F().unlock(holder), kSuccess);
    EXPECT_EQ(F().close(holder), kSuccess);
    close(master);
}
#endif

#if defined(_WIN32)
// COM ports. KELVOR_TEST_COM_PAIR="a,b" names two COM ports wired to each other; under wine,
// scripts/test-windows.sh makes them from two pseudo-terminals that socat joins.
TEST_F(Streams, SerialLineOverAComPortPair) {
    const char *pair = std::getenv("KELVOR_TEST_COM_PAIR");
    if (pair == nullptr || pair[0] == '\0') GTEST_SKIP() << "KELVOR_TEST_COM_PAIR not set";
    unsigned a = 0, b = 0;
    ASSERT_EQ(std::sscanf(pair, "%u,%u", &a, &b), 2) << pair;
    std::string nameA = "ASRL" + std::to_string(a) + "::INSTR";
    std::string nameB = "ASRL" + std::to_string(b) + "::INSTR";

    // Both are listed when the machine's serial ports are searched.
    testing_support::SetEnv("KELVOR_VISA_SERIAL", "on");
    ViFindList list = 0;
    ViUInt32 count = 0;
    char desc[256];
    std::string listed;
    if (F().findRsrc(rm, "ASRL?*INSTR", &list, &count, desc) >= 0) {
        listed = std::string(desc) + ";";
        while (F().findNext(list, desc) >= 0) listed += std::string(desc) + ";";
    }
    testing_support::SetEnv("KELVOR_VISA_SERIAL", "off");
    EXPECT_NE(listed.find(nameA + ";"), std::string::npos) << listed;
    EXPECT_NE(listed.find(nameB + ";"), std::string::npos) << listed;

    ViSession s = 0, peer = 0;
    ASSERT_EQ(F().open(rm, nameA.c_str(), 0, 0, &s), 0);
    ASSERT_EQ(F().open(rm, nameB.c_str(), 0, 0, &peer), 0);
    for (ViSession x : {s, peer}) {
        ASSERT_EQ(F().setAttribute(x, kAttrAsrlBaud, 115200), 0);
        ASSERT_EQ(F().setAttribute(x, kAttrTimeout, 300), 0);
    }
    EXPECT_EQ(F().setAttribute(s, kAttrAsrlBaud, 0), ErrorStatus(0xBFFF001Cu));

    // Binary bytes pass unchanged; the peer reads without a termination character.
    ViUInt32 n = 0;
    ViStatus status;
    const unsigned char frame[] = {0x0B, 0x00, 0x0A, 0x00};
    ASSERT_EQ(F().write(s, frame, 4, &n), 0);
    EXPECT_EQ(n, 4u);
    ASSERT_EQ(F().setAttribute(peer, kAttrAsrlEndIn, kAsrlEndNone), 0);
    EXPECT_EQ(Read(peer, 4, status), std::string("\x0B\x00\x0A\x00", 4));
    EXPECT_EQ(status, kSuccessMaxCount);

    // By default a read ends at the termination character; with end of input none, only the
    // count or the time-out end it.
    ASSERT_EQ(F().write(peer, reinterpret_cast<const unsigned char *>("1\n2\n"), 4, &n), 0);
    EXPECT_EQ(Read(s, 100, status), "1\n");
    EXPECT_EQ(status, kSuccessTermChar);
    ASSERT_EQ(F().setAttribute(s, kAttrAsrlEndIn, kAsrlEndNone), 0);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Read(s, 100, status), "2\n");
    EXPECT_EQ(status, kErrorTimeout);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(250));

    // A COM port is its session's alone from its opening (Windows refuses a second open; wine,
    // where this runs, does not, so that part is not checked here): a lock has nothing to add,
    // and nests and lets the I/O through all the same.
    EXPECT_EQ(F().lock(s, kExclusiveLock, 0, nullptr, nullptr), kSuccess);
    EXPECT_EQ(F().lock(s, kExclusiveLock, 0, nullptr, nullptr), kSuccessNestedExclusive);
    ASSERT_EQ(F().write(s, frame, 4, &n), 0);
    EXPECT_EQ(Read(peer, 4, status), std::string("\x0B\x00\x0A\x00", 4));
    EXPECT_EQ(F().unlock(s), kSuccessNestedExclusive);
    EXPECT_EQ(F().unlock(s), kSuccess);

    // The read-buffer discard drops what has arrived.
    ASSERT_EQ(F().write(peer, reinterpret_cast<const unsigned char *>("stale"), 5, &n), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_EQ(F().flush(s, kReadBufferDiscard), 0);
    EXPECT_EQ(Read(s, 100, status), "");
    EXPECT_EQ(status, kErrorTimeout);

    EXPECT_EQ(F().close(rm), 0);  // closing the manager closes both sessions
    EXPECT_EQ(F().flush(s, kReadBufferDiscard), kErrorInvalidObject);
    ASSERT_EQ(F().openDefaultRM(&rm), 0);
    ASSERT_EQ(F().open(rm, nameA.c_str(), 0, 0, &s), 0);  // the port was let go
}
#endif

TEST_F(Streams, UnreachableResourcesAreRefused) {
    ViSession s = 0;
    EXPECT_EQ(F().open(rm, "ASRL/dev/nonexistent-tty::INSTR", 0, 0, &s), kErrorResourceNotFound);
    EXPECT_EQ(F().open(rm, "ASRL99::INSTR", 0, 0, &s), kErrorResourceNotFound);
    EXPECT_EQ(F().open(rm, "GPIB0::5::INSTR", 0, 0, &s), kErrorResourceNotFound);
    EXPECT_EQ(F().open(rm, "nonsense", 0, 0, &s), ErrorStatus(0xBFFF0012u));
    EXPECT_EQ(s, 0u);
}

TEST_F(Streams, ListsConfiguredResourcesMatchingTheExpression) {
    testing_support::SetEnv(
        "KELVOR_VISA_RESOURCES",
        " TCPIP0::127.0.0.1::inst0::INSTR;;TCPIP0::127.0.0.1::5025::SOCKET;GPIB0::3::INSTR ");
    testing_support::SetEnv("KELVOR_VISA_SERIAL", "off");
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
    testing_support::UnsetEnv("KELVOR_VISA_RESOURCES");
    testing_support::UnsetEnv("KELVOR_VISA_SERIAL");
}

}  // namespace

// The built-in VISA over raw TCP sockets (TCPIP0::127.0.0.1::PORT::SOCKET) against kelvor-sim's
// raw ports (with_sim.sh --sim-arg --socket ...). A socket has no end of message: reads end at
// the count, at the termination character once it is enabled, or at the time-out.
#include <cstdio>
#include <string>

#include "e2e_support.h"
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

}  // namespace
}  // namespace e2e

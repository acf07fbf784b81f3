// Over byte streams: a reply that comes after its read timed out is dropped before the next
// exchange (the line's input is discarded) and never taken as the next query's answer.
#include <string>

#include "e2e_support.h"
#include "late_reply_support.h"
#include "stream_support.h"

namespace e2e {
namespace {

TEST(LateReplyStream, SerialLineQueryAfterALateAnswerGetsItsOwn) {
    const std::string name = "inst5";  // QL713B
    SimControl::Faults(name, "clear");
    ASSERT_EQ(KELVOR_SetDriverBaudRate(115200), 0);
    const uint32_t s = ConnectTo(StreamResource("KELVOR_SIM_SERIAL", name));
    ASSERT_NE(s, 0u);
    LateAnswerIsNeverTakenForTheNext(name, GpibAddressOf(s), IpAddressOf(s));
}

// Found by a search, as any instrument: its replies are 400-byte blocks read whole.
TEST(LateReplyStream, RawSocketFrameAfterALateAnswerGetsItsOwn) {
    const std::string name = "inst3";  // QL712
    SimControl::Faults(name, "clear");
    const uint32_t s = ConnectTo(StreamResource("KELVOR_SIM_SOCKET", name));
    ASSERT_NE(s, 0u);
    LateAnswerIsNeverTakenForTheNext(name, FirstSerialOf(s), MainBoardVersionOf(s));
}

// Line-ended text on a raw socket: each reply read up to its line end.
TEST(LateReplyStream, RawSocketQueryAfterALateAnswerGetsItsOwn) {
    const std::string name = "inst6";  // QL713H
    SimControl::Faults(name, "clear");
    const uint32_t s = ConnectTo(StreamResource("KELVOR_SIM_SOCKET", name));
    ASSERT_NE(s, 0u);
    LateAnswerIsNeverTakenForTheNext(name, GpibAddressOf(s), IpAddressOf(s));
}

}  // namespace
}  // namespace e2e

// Over VXI-11: a reply that comes after its read timed out is dropped (the library clears the
// device before its next write) and never taken as the next query's answer.
#include <cstdio>

#include "e2e_support.h"
#include "late_reply_support.h"

namespace e2e {
namespace {

class LateReply : public EndToEnd {};

TEST_F(LateReply, Vxi11ScpiQueryAfterALateAnswerGetsItsOwn) {
    const uint32_t s = Connect("QL713B");
    LateAnswerIsNeverTakenForTheNext(Find("QL713B").name, GpibAddressOf(s), IpAddressOf(s));
}

TEST_F(LateReply, Vxi11FrameAfterALateAnswerGetsItsOwn) {
    const uint32_t s = Ready("QL712");
    LateAnswerIsNeverTakenForTheNext(Find("QL712").name, FirstSerialOf(s), MainBoardVersionOf(s));
}

}  // namespace
}  // namespace e2e

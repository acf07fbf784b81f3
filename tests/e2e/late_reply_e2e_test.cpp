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
    LateAnswerIsNeverTakenForTheNext(
        Find("QL713B").name,
        [s] {
            int32_t address = -1;
            int32_t status = KELVOR_GetGPIBAddress(s, &address);
            return std::make_pair(status, std::to_string(address));
        },
        [s] {
            char text[1024] = {};
            int32_t status = KELVOR_GetCOMMIPAddr(s, text);
            return std::make_pair(status, std::string(text));
        });
}

TEST_F(LateReply, Vxi11FrameAfterALateAnswerGetsItsOwn) {
    const uint32_t s = Ready("QL712");
    LateAnswerIsNeverTakenForTheNext(
        Find("QL712").name,
        [s] {
            int32_t serials[22] = {};
            int32_t status = KELVOR_GetSN(s, serials, 22);
            return std::make_pair(status, std::to_string(serials[0]));
        },
        [s] {
            char versions[22 * 10] = {};
            int32_t status = KELVOR_GetHWVersion(s, versions);
            return std::make_pair(status, std::string(versions, 10));
        });
}

}  // namespace
}  // namespace e2e

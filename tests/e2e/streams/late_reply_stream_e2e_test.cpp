// Over byte streams: a reply that comes after its read timed out is dropped before the next
// exchange (the line's input is discarded) and never taken as the next query's answer.
#include <cstdlib>
#include <string>

#include "e2e_support.h"
#include "late_reply_support.h"
#include "models/catalogue.h"
#include "session/instrument_table.h"
#include "stream_support.h"
#include "visa/visa_binding.h"

namespace e2e {
namespace {

// Searches for `resource` alone (named in KELVOR_VISA_RESOURCES for the search) and connects.
uint32_t ConnectTo(const std::string &resource) {
    const char *configured = std::getenv("KELVOR_VISA_RESOURCES");
    std::string resources = configured ? configured : "";
    if (resources.find(resource) == std::string::npos) {
        resources += ";" + resource;
        setenv("KELVOR_VISA_RESOURCES", resources.c_str(), 1);
    }
    KELVOR_InstrumentListEntry list[32] = {};
    int32_t count = 0;
    EXPECT_EQ(KELVOR_FindRsrcEx(list, resource.c_str(), &count), 0);
    EXPECT_EQ(count, 1);
    uint32_t session = 0;
    EXPECT_EQ(KELVOR_Connect(resource.c_str(), &session), 0) << resource;
    return session;
}

TEST(LateReplyStream, SerialLineQueryAfterALateAnswerGetsItsOwn) {
    const std::string name = "inst5";  // QL713B
    SimControl::Faults(name, "clear");
    ASSERT_EQ(KELVOR_SetDriverBaudRate(115200), 0);
    const uint32_t s = ConnectTo(StreamResource("KELVOR_SIM_SERIAL", name));
    ASSERT_NE(s, 0u);
    LateAnswerIsNeverTakenForTheNext(name, GpibAddressOf(s), IpAddressOf(s));
}

TEST(LateReplyStream, RawSocketFrameAfterALateAnswerGetsItsOwn) {
    const std::string name = "inst3";  // QL712: binary replies fill the 400-byte read
    SimControl::Faults(name, "clear");
    // A search cannot identify an instrument on a raw socket (its "*IDN?" answer has no end the
    // socket can see), so the session is put in the table as a search would leave it.
    namespace visa = kelvor::visa;
    ViSession rm = 0, s = 0;
    ASSERT_EQ(visa::OpenDefaultRM(&rm), visa::kSuccess);
    ASSERT_EQ(
        visa::Open(rm, StreamResource("KELVOR_SIM_SOCKET", name).c_str(), visa::kNoLock, 0, &s),
        visa::kSuccess);
    kelvor::InstrumentRecord &record = kelvor::InstrumentTable[kelvor::kMaxInstruments - 1];
    record = kelvor::InstrumentRecord{};
    record.session = s;
    const kelvor::ModelRow *row = kelvor::FindModelRow("QL712");
    ASSERT_NE(row, nullptr);
    kelvor::ApplyModelRow(*row, record);
    kelvor::ResetCardStates(record);
    LateAnswerIsNeverTakenForTheNext(name, FirstSerialOf(s), MainBoardVersionOf(s));
    record = kelvor::InstrumentRecord{};
    visa::Close(rm);
}

}  // namespace
}  // namespace e2e

// Each fault the simulator can inject gives the status the library documents, and the next
// operation works again once the fault is gone.
#include <string>
#include <vector>

#include "e2e_support.h"

namespace e2e {
namespace {

// Gives the fault tests their own suite name; SetUp is inherited unchanged from EndToEnd.
class Faults : public EndToEnd {};

TEST_F(Faults, SilentInstrumentTimesOut) {
    uint32_t s = Connect("QL712");
    SimControl::Faults(Find("QL712").name, {{"noReply", true}});
    char version[16] = {};
    EXPECT_EQ(KELVOR_GetSWVersion(s, version, sizeof version), KELVOR_E_RECEIVE_FAIL);
    // With the fault cleared, the same session answers again without reconnecting, so the
    // timed-out call left it usable.
    SimControl::Faults(Find("QL712").name, "clear");
    EXPECT_EQ(KELVOR_GetSWVersion(s, version, sizeof version), 0);
    EXPECT_STREQ(version, "1.10");
}

TEST_F(Faults, AllOnesReplyIsAnAdapterFailure) {
    const std::string &name = Find("QL713").name;
    uint32_t s = Ready("QL713");
    SimControl::Faults(name, {{"ffReply", true}});
    // On a 12-column card (2, 2) is bit 13 of word 0.
    const std::vector<uint32_t> pattern = Pattern({{2, 2}}, 12, 3);
    EXPECT_EQ(KELVOR_OpMatrix(s, 0, pattern.data(), 3), KELVOR_E_ADAPTER);
    int32_t opened = -1;
    EXPECT_EQ(KELVOR_OpenSpecifiedCard(s, 0, &opened), KELVOR_E_ADAPTER);
    char text[64] = {};
    // The instrument's SCPI identity is text and stays readable.
    EXPECT_EQ(KELVOR_GetSWVersion(s, text, sizeof text), 0);
    SimControl::Faults(name, "clear");
    // A fresh Ready reopens card 0 and runs Init again, because the card open under the fault
    // failed.
    s = Ready("QL713");
    EXPECT_EQ(KELVOR_OpMatrix(s, 0, pattern.data(), 3), 0);
    EXPECT_EQ(ClosedPoints(name), (Points{{2, 2}}));
    EXPECT_EQ(KELVOR_Clear(s, 0), 0);
}

TEST_F(Faults, RefusedFirmwareBlockStopsTheUpdate) {
    const std::string &name = Find("QL710B").name;
    uint32_t s = Connect("QL710B");
    // At 128 bytes per block, 1000 bytes make 7 full blocks and one of 104 bytes, numbered 0 to 7.
    Image image = MakeImage(1000, 7);  // 8 blocks
    SimControl::Faults(name, {{"refuseBlock", 3}});
    Json before = SimControl::State(name)["firmwareUpdate"];
    EXPECT_EQ(KELVOR_OnlineUpdate(s, image.path.c_str()), KELVOR_E_UPDATE_CHECK);
    Json after = SimControl::State(name)["firmwareUpdate"];
    // transfers counts only completed updates, so it stays the same while refusedBlocks rises by
    // one.
    EXPECT_EQ(after["transfers"], before["transfers"]);
    EXPECT_EQ(after["refusedBlocks"], before["refusedBlocks"].get<int>() + 1);
    EXPECT_EQ(after["receiving"], false);  // blocks 4 to 7 were not sent

    SimControl::Faults(name, "clear");
    // The same file is used for the retry, so it is removed only at the end.
    EXPECT_EQ(KELVOR_OnlineUpdate(s, image.path.c_str()), 0);
    after = SimControl::State(name)["firmwareUpdate"];
    EXPECT_EQ(after["image"]["sha256"], image.sha256);
    EXPECT_EQ(after["image"]["blocks"], 8);
    RemoveImage(image);
}

TEST_F(Faults, InstrumentErrorAfterACommandIsReported) {
    const std::string &name = Find("QL713H").name;
    uint32_t s = Ready("QL713H");
    SimControl::Faults(name, {{"scpiErrorAfter", ":ROUTe:LIFEtime:RESEt"}});
    EXPECT_EQ(KELVOR_ResetAllRelayCount(s), KELVOR_E_INSTRUMENT_ERROR);
    char text[256] = {};
    // The text is the queued instrument error, quotes included.
    ASSERT_EQ(KELVOR_GetLastError(s, text, sizeof text), 0);
    EXPECT_STREQ(text, "\"Hardware error\"");

    // After a route command the pattern is then not kept.
    SimControl::Faults(name, {{"scpiErrorAfter", ":ROUTe:CLOSe (@"}});
    const std::vector<uint32_t> pattern = Pattern({{3, 3}}, 12, 3);
    EXPECT_EQ(KELVOR_OpMatrix(s, 0, pattern.data(), 3), KELVOR_E_INSTRUMENT_ERROR);
    ASSERT_EQ(KELVOR_GetLastError(s, text, sizeof text), 0);
    EXPECT_STREQ(text, "\"Hardware error\"");

    SimControl::Faults(name, "clear");
    EXPECT_EQ(KELVOR_ResetAllRelayCount(s), 0);
    // The last argument 1 closes (1, 1), as ClosedPoints confirms; after the following call the
    // error queue must be empty.
    EXPECT_EQ(KELVOR_OpSwitch(s, 0, 0, 1, 1, 1), 0);
    EXPECT_EQ(ClosedPoints(name), (Points{{1, 1}}));
    EXPECT_EQ(KELVOR_OpSwitch(s, 0, 0, 1, 1, 0), 0);
    EXPECT_EQ(SimControl::State(name)["errors"].size(), 0u);
}

TEST_F(Faults, SlowReplyWithinTheTimeOutStillArrives) {
    const std::string &name = Find("QL713B").name;
    uint32_t s = Connect("QL713B");
    // 300 ms stays below the 2000 ms I/O time-out, so the delayed reply is still read as this
    // query's answer.
    SimControl::Faults(name, {{"delayMs", 300}});
    int32_t serials[2] = {};
    ASSERT_EQ(KELVOR_GetSN(s, serials, 2), 0);
    EXPECT_EQ(std::to_string(serials[0]), SimControl::State(name)["serial"].get<std::string>());
}

TEST_F(Faults, DroppedConnectionFailsTheSendAndASearchReconnects) {
    const std::string &name = Find("QL713B").name;
    uint32_t s = Connect("QL713B");
    SimControl::Faults(name, {{"dropConnection", true}});
    char version[16] = {};
    // The dropped link fails at sending, not at receiving.
    EXPECT_EQ(KELVOR_GetSWVersion(s, version, sizeof version), KELVOR_E_SEND_FAIL);
    // The link is gone for good; a new search opens every instrument again.
    KELVOR_InstrumentListEntry list[32];
    int32_t count = 0;
    ASSERT_EQ(KELVOR_FindRsrc(list, &count), 0);
    EXPECT_EQ(count, static_cast<int32_t>(TheBench().instruments.size()));
    // The session is fetched again, since Connect hands out the session of the latest search.
    s = Connect("QL713B");
    EXPECT_EQ(KELVOR_GetSWVersion(s, version, sizeof version), 0);
    // The expected version is read from the simulator's state rather than fixed in the test.
    EXPECT_STREQ(version, SimControl::State(name)["firmware"].get<std::string>().c_str());
}

}  // namespace
}  // namespace e2e

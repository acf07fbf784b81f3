// Reaching instruments with nothing configured: by the name a user writes (in any of the
// spellings VISA accepts, a LAN/GPIB gateway's device name included) and by LAN discovery.
// The simulator serves reach_bench.json: inst0 (QL712), "gpib0,5" (QL713B, as behind a
// gateway), inst2 (QL711).
#include <string>
#include <vector>

#include "e2e_support.h"
#include "test_env.h"

namespace e2e {
namespace {

using testing_support::SetEnv;
using testing_support::UnsetEnv;

class Reach : public ::testing::Test {
protected:
    void SetUp() override {
        // Nothing configured: only what the caller names or discovery finds.
        UnsetEnv("KELVOR_VISA_RESOURCES");
        SetEnv("KELVOR_VISA_DISCOVERY", "off");
    }
    void TearDown() override { SetEnv("KELVOR_VISA_DISCOVERY", "127.255.255.255"); }

    static std::vector<KELVOR_InstrumentListEntry> Search(const char *expression) {
        KELVOR_InstrumentListEntry list[32] = {};
        int32_t count = -1;
        EXPECT_EQ(expression ? KELVOR_FindRsrcEx(list, expression, &count)
                             : KELVOR_FindRsrc(list, &count),
                  0);
        return {list, list + std::clamp(count, 0, 32)};
    }

    static std::string Serial(uint32_t session) {
        char model[16] = {}, vendor[16] = {}, serial[16] = {}, firmware[16] = {};
        EXPECT_EQ(KELVOR_GetDeviceInfo(session, model, vendor, serial, firmware, 16), 0);
        return serial;
    }
};

TEST_F(Reach, ByNameInEverySpellingWithNothingConfigured) {
    struct Case {
        const char *name;
        uint16_t modelCode;
        const char *serial;
    };
    const Case cases[] = {
        {"TCPIP0::127.0.0.1::gpib0,5::INSTR", 0x044B, "20000713"},
        {"tcpip0::127.0.0.1::GPIB0,5::instr", 0x044B, "20000713"},
        {"TCPIP::localhost::gpib0,5::INSTR", 0x044B, "20000713"},
        {"TCPIP0::127.0.0.1::inst2::INSTR", 0x042A, "20000711"},
        {"TCPIP::127.0.0.1::INSTR", 0x043A, "10000712"},  // inst0 by default
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A search for the name lists it as written...
        auto found = Search(c.name);
        ASSERT_EQ(found.size(), 1u);
        EXPECT_STREQ(found[0].resourceName, c.name);
        EXPECT_EQ(found[0].modelCode, c.modelCode);
        // ...and Connect finds it by the same text, although its own search (it searches again:
        // the literal search did not cover every bus) has no name configured.
        uint32_t session = 0;
        ASSERT_EQ(KELVOR_Connect(c.name, &session), 0);
        EXPECT_EQ(Serial(session), c.serial);  // each instrument of the bench has its own
    }
}

TEST_F(Reach, GatewayDeviceNameSwitchesLikeAnyOther) {
    const char *name = "TCPIP0::127.0.0.1::gpib0,5::INSTR";
    ASSERT_EQ(Search(name).size(), 1u);
    uint32_t s = 0;
    ASSERT_EQ(KELVOR_Connect(name, &s), 0);
    KELVOR_Init(s, 0);
    int32_t opened = -1;
    ASSERT_EQ(KELVOR_OpenSpecifiedCard(s, 0, &opened), 0);
    ASSERT_EQ(KELVOR_Init(s, 0), 0);
    const Points points{{1, 1}, {3, 7}, {10, 12}};
    std::vector<uint32_t> pattern = Pattern(points, 12, 4);
    ASSERT_EQ(KELVOR_OpMatrix(s, 0, pattern.data(), 4), 0);
    EXPECT_EQ(ClosedPoints("gpib0,5"), Sorted(points));
    EXPECT_EQ(SimControl::State("gpib0,5")["errors"].size(), 0u);
    uint32_t words[8] = {};
    int32_t count = 0;
    ASSERT_EQ(KELVOR_GetPointState(s, &count, words), 0);
    ASSERT_GE(count, 4);
    EXPECT_EQ(std::vector<uint32_t>(words, words + 4), pattern);
    ASSERT_EQ(KELVOR_Clear(s, 0), 0);
    EXPECT_EQ(ClosedPoints("gpib0,5"), Points{});
}

TEST_F(Reach, LiteralSearchListsTheNamesThatAnswerInTheirOrder) {
    auto found = Search(
        "(TCPIP0::127.0.0.1::inst2::INSTR|TCPIP0::127.0.0.1::inst99::INSTR|"
        "TCPIP0::127.0.0.1::gpib0,5::INSTR|TCPIP0::127.0.0.1::INST2::INSTR)");
    ASSERT_EQ(found.size(), 2u);
    EXPECT_STREQ(found[0].resourceName, "TCPIP0::127.0.0.1::inst2::INSTR");
    EXPECT_STREQ(found[1].resourceName, "TCPIP0::127.0.0.1::gpib0,5::INSTR");
}

// Run in a process of its own (a name opened before would be listed in its own spelling).
TEST_F(Reach, DiscoveryFindsTheLanInstrumentWithNothingConfigured) {
    SetEnv("KELVOR_VISA_DISCOVERY", "127.255.255.255");
    auto found = Search(nullptr);
    auto inst0 = std::find_if(found.begin(), found.end(), [](const auto &e) {
        return std::string(e.resourceName) == "TCPIP0::127.0.0.1::inst0::INSTR";
    });
    ASSERT_NE(inst0, found.end());
    EXPECT_EQ(inst0->modelCode, 0x043A);
    uint32_t session = 0;
    ASSERT_EQ(KELVOR_Connect("TCPIP0::127.0.0.1::inst0::INSTR", &session), 0);
    EXPECT_EQ(Serial(session), "10000712");
    // Listed once, also when a name for it is configured in another spelling: the configured
    // spelling is the one listed.
    SetEnv("KELVOR_VISA_RESOURCES", "TCPIP::127.0.0.1::INST0::INSTR");
    found = Search(nullptr);
    int listed = 0;
    for (const auto &e : found) {
        std::string n = e.resourceName;
        listed += n == "TCPIP0::127.0.0.1::inst0::INSTR" || n == "TCPIP::127.0.0.1::INST0::INSTR";
    }
    EXPECT_EQ(listed, 1);
}

}  // namespace
}  // namespace e2e

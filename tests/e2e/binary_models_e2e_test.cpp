// A user's whole path on each binary-frame model (QL710, QL710B, QL712, QL713), checked against
// what the simulated instrument holds afterwards.
#include <string>
#include <vector>

#include "e2e_support.h"

namespace e2e {
namespace {

struct Geometry {
    int rows;
    int columns;  // per row, over all boards
    size_t words;
};

class BinaryPath : public EndToEnd {
protected:
    // Sends `points` with KELVOR_OpMatrix and checks that exactly they are closed, with every
    // relay they share and nothing else.
    void SwitchPattern(uint32_t session, const std::string &model, const Geometry &g,
                       const Points &points) {
        std::vector<uint32_t> words = Pattern(points, g.columns, g.words);
        ASSERT_EQ(KELVOR_OpMatrix(session, 0, words.data(), static_cast<uint32_t>(words.size())),
                  0);
        Json state = SimControl::State(Find(model).name);
        EXPECT_EQ(ClosedPoints(Find(model).name), Sorted(points)) << model;
        EXPECT_EQ(state["relays"]["strayRelays"], 0) << model;
        EXPECT_EQ(state["relays"]["missingSharedRelays"], 0) << model;
    }

    // Closes one crosspoint with KELVOR_OpSwitch, then opens it again.
    void SwitchOne(uint32_t session, const std::string &model, int row, int column) {
        ASSERT_EQ(KELVOR_OpSwitch(session, 0, 0, row, column, 1), 0);
        EXPECT_EQ(ClosedPoints(Find(model).name), (Points{{row, column}})) << model;
        ASSERT_EQ(KELVOR_OpSwitch(session, 0, 0, row, column, 0), 0);
        EXPECT_EQ(ClosedPoints(Find(model).name), Points{}) << model;
    }

    // KELVOR_GetDeviceInfo, KELVOR_GetSN and KELVOR_GetHWVersion agree with the simulator.
    void CheckIdentity(uint32_t session, const std::string &model, const char *modelCode,
                       int slots) {
        Json state = SimControl::State(Find(model).name);
        char modelText[16] = {}, vendor[16] = {}, serial[16] = {}, firmware[16] = {};
        ASSERT_EQ(KELVOR_GetDeviceInfo(session, modelText, vendor, serial, firmware, 16), 0);
        EXPECT_STREQ(modelText, modelCode);
        EXPECT_STREQ(vendor, "VM");
        EXPECT_EQ(std::string(serial), std::to_string(state["serial"].get<uint32_t>()));
        EXPECT_EQ(std::string(firmware), state["firmware"].get<std::string>());

        std::vector<int32_t> serials(static_cast<size_t>(slots + 1), -1);
        ASSERT_EQ(KELVOR_GetSN(session, serials.data(), serials.size()), 0);
        EXPECT_EQ(serials[0], state["serial"].get<int32_t>());
        for (int k = 1; k <= slots; ++k)
            EXPECT_EQ(serials[static_cast<size_t>(k)],
                      state["slots"][k - 1]["serial"].get<int32_t>());

        std::vector<char> versions(static_cast<size_t>(10 * (slots + 1)), 'x');
        ASSERT_EQ(KELVOR_GetHWVersion(session, versions.data()), 0);
        auto text = [](int value) {
            return std::to_string(value / 10) + "." + std::to_string(value % 10);
        };
        EXPECT_STREQ(versions.data(), text(state["hardware"].get<int>()).c_str());
        for (int k = 1; k <= slots; ++k)
            EXPECT_STREQ(versions.data() + 10 * k,
                         text(state["slots"][k - 1]["hardware"].get<int>()).c_str());
    }

    // Writes the board's and a card's serial number and the address, and sees them arrive.
    void WriteSettings(uint32_t session, const std::string &model, int slot) {
        const std::string &name = Find(model).name;
        Json before = SimControl::State(name);
        ASSERT_EQ(KELVOR_SetSN(session, "12345678", "45"), 0);
        ASSERT_EQ(KELVOR_SetCardSN(session, "23456789", "17", static_cast<uint32_t>(slot)), 0);
        ASSERT_EQ(KELVOR_SetIPAddress(session, "192.168.1.42"), 0);
        Json after = SimControl::State(name);
        EXPECT_EQ(after["serial"], 12345678);
        EXPECT_EQ(after["hardware"], 45);
        EXPECT_EQ(after["slots"][slot - 1]["serial"], 23456789);
        EXPECT_EQ(after["slots"][slot - 1]["hardware"], 17);
        EXPECT_EQ(after["ipAddress"], "192.168.1.42");
        EXPECT_EQ(after["gateway"], "192.168.1.1");
        // Put the numbers back for the tests that follow.
        SimControl::Configure(name, {{"serial", before["serial"]},
                                     {"hardware", before["hardware"]},
                                     {"slots", before["slots"]}});
    }

    void SelfTestPasses(uint32_t session, int kind) {
        char text[64] = {};
        EXPECT_EQ(KELVOR_SelfTest(session, kind, text, sizeof text), 0) << "kind " << kind;
        EXPECT_STREQ(text, "SelfTest Success!\n");
    }
};

TEST_F(BinaryPath, Ql710) {
    const std::string model = "QL710";
    uint32_t s = Connect(model);
    // Before card open the clear finds no board; the version has been read all the same.
    EXPECT_EQ(KELVOR_Init(s, 0), KELVOR_E_NO_TYPE0_CARD);
    int32_t opened = -1;
    ASSERT_EQ(KELVOR_OpenSpecifiedCard(s, 0, &opened), 0);
    ASSERT_EQ(KELVOR_Init(s, 0), 0);
    EXPECT_GT(SimControl::State(Find(model).name)["frames"]["relayState"].get<int>(), 0);

    const Geometry g{12, 50, 32};
    SwitchPattern(s, model, g, {{1, 1}, {12, 50}, {6, 23}, {7, 11}, {1, 2}, {2, 1}});
    // Up to 400 relays may close at once: 100 crosspoints take at most 300.
    SwitchPattern(s, model, g, RandomPoints(12, 50, 100, 710));
    SwitchOne(s, model, 3, 37);
    ASSERT_EQ(KELVOR_Clear(s, 0), 0);
    EXPECT_EQ(SimControl::State(Find(model).name)["relays"]["closed"], 0);

    // The RF card (card 1) and the separate unit (card 2).
    char name[16] = {};
    ASSERT_EQ(KELVOR_OpenSpecifiedCard(s, 1, &opened), 0);
    EXPECT_EQ(opened, 1);
    ASSERT_EQ(KELVOR_GetCardType(s, 1, name), 0);
    EXPECT_STREQ(name, "KW5");
    ASSERT_EQ(KELVOR_OpenSpecifiedCard(s, 2, &opened), 0);
    EXPECT_EQ(opened, 2);
    ASSERT_EQ(KELVOR_GetCardType(s, 2, name), 0);
    EXPECT_STREQ(name, "M37");

    char version[16] = {};
    ASSERT_EQ(KELVOR_GetSWVersion(s, version, sizeof version), 0);
    EXPECT_STREQ(version, "3.06");
    CheckIdentity(s, model, "041A", 6);
    WriteSettings(s, model, 2);

    for (int kind : {0, 1, 2}) SelfTestPasses(s, kind);
    int32_t values[32] = {}, count = 0;
    ASSERT_EQ(KELVOR_SPILoopTestInfo(s, 0, values, &count), 0);
    EXPECT_EQ(count, 5);
    EXPECT_EQ(std::vector<int32_t>(values, values + 5), std::vector<int32_t>(5, 1));
    int32_t slots = 0;
    EXPECT_GT(KELVOR_BoardInPlaceInfo(s, values, &slots), 0);
    EXPECT_EQ(slots, 6);
    EXPECT_EQ(std::vector<int32_t>(values, values + 7),
              (std::vector<int32_t>{1, 1, 1, 1, 1, 1, 0}));

    // A failing board shows in the self test of the matrix card.
    SimControl::Configure(Find(model).name, {{"slots", {Json::object(), {{"loopBack", false}}}}});
    char text[64] = {};
    EXPECT_EQ(KELVOR_SelfTest(s, 0, text, sizeof text), KELVOR_E_SPI_LOOPBACK);
    EXPECT_STREQ(text, "Spi Loop Back Fail\n");
    ASSERT_EQ(KELVOR_SPILoopTestInfo(s, 0, values, &count), 0);
    EXPECT_EQ(std::vector<int32_t>(values, values + 5), (std::vector<int32_t>{1, 0, 1, 1, 1}));
    SimControl::Configure(Find(model).name, {{"slots", {Json::object(), {{"loopBack", true}}}}});

    // Features of the SCPI models are refused without a word on the wire.
    int32_t rate = 0;
    EXPECT_EQ(KELVOR_GetBaudRate(s, &rate), KELVOR_E_NOT_SUPPORTED);
    EXPECT_EQ(KELVOR_GetRelayCount(s, 0, &count, values), KELVOR_E_NOT_SUPPORTED);

    UpdateFirmware(s, model);
}

TEST_F(BinaryPath, Ql710FirmwareVersionDecidesTheCardGeometryAndTheFeatures) {
    const std::string model = "QL710";
    const std::string &name = Find(model).name;
    const Points points{{1, 1}, {12, 50}, {5, 17}};

    // 1.x: 13 driver words per board and 19 pattern words.
    SimControl::Configure(name, {{"firmware", "1.20"}});
    uint32_t s = Ready(model);
    EXPECT_EQ(SimControl::State(name)["wordsPerBoard"], 13);
    SwitchPattern(s, model, {12, 50, 19}, points);

    // 2.05: no loop-back test of the matrix boards; the self test passes without asking.
    SimControl::Configure(name, {{"firmware", "2.05"}, {"slots", {{{"loopBack", false}}}}});
    s = Ready(model);
    SwitchPattern(s, model, {12, 50, 32}, points);
    SelfTestPasses(s, 0);
    int32_t values[32] = {}, count = 0;
    EXPECT_EQ(KELVOR_SPILoopTestInfo(s, 0, values, &count), KELVOR_E_NOT_SUPPORTED);

    // 3.05: the short device information (a seven-digit serial number), no hardware versions.
    SimControl::Configure(
        name, {{"firmware", "3.05"}, {"serial", 1000710}, {"slots", {{{"loopBack", true}}}}});
    char modelText[16] = {}, vendor[16] = {}, serial[16] = {}, firmware[16] = {};
    ASSERT_EQ(KELVOR_GetDeviceInfo(s, modelText, vendor, serial, firmware, 16), 0);
    EXPECT_STREQ(modelText, "041A");
    EXPECT_STREQ(serial, " 1000710");
    EXPECT_STREQ(firmware, "3.05");
    char versions[70] = {};
    EXPECT_EQ(KELVOR_GetHWVersion(s, versions), KELVOR_E_NOT_SUPPORTED);
    int32_t serials[7] = {};
    EXPECT_EQ(KELVOR_GetSN(s, serials, 7), KELVOR_E_NOT_SUPPORTED);

    // The version in bytes 2 and 3, with zeros in bytes 4 and 5, is read as well.
    SimControl::Configure(
        name, {{"firmware", "3.06"}, {"serial", 10000710}, {"legacyVersionReply", true}});
    char version[16] = {};
    ASSERT_EQ(KELVOR_GetSWVersion(s, version, sizeof version), 0);
    EXPECT_STREQ(version, "3.06");
    SimControl::Configure(name, {{"legacyVersionReply", false}});
    s = Ready(model);
    ASSERT_EQ(KELVOR_Clear(s, 0), 0);
}

TEST_F(BinaryPath, Ql710B) {
    const std::string model = "QL710B";
    uint32_t s = Ready(model);
    SwitchPattern(s, model, {12, 50, 32}, {{2, 2}, {11, 49}, {6, 30}});
    SwitchOne(s, model, 12, 1);
    int32_t opened = -1;
    char name[16] = {};
    ASSERT_EQ(KELVOR_OpenSpecifiedCard(s, 2, &opened), 0);
    ASSERT_EQ(KELVOR_GetCardType(s, 2, name), 0);
    EXPECT_STREQ(name, "M31");
    CheckIdentity(s, model, "041B", 6);
    SelfTestPasses(s, 0);
    UpdateFirmware(s, model);
}

TEST_F(BinaryPath, Ql712) {
    const std::string model = "QL712";
    uint32_t s = Connect(model);
    EXPECT_EQ(KELVOR_Init(s, 2), KELVOR_E_NO_TYPE0_CARD);  // card 2 means card 0 here
    int32_t opened = -1;
    ASSERT_EQ(KELVOR_OpenSpecifiedCard(s, 2, &opened), 0);
    EXPECT_EQ(opened, 0);
    ASSERT_EQ(KELVOR_Init(s, 0), 0);

    // Rows of all four row groups, on the first, a middle and the last board.
    const Geometry g{16, 21 * 96, 1008};
    SwitchPattern(
        s, model, g,
        {{1, 1}, {4, 96}, {5, 97}, {8, 1000}, {9, 1001}, {13, 2016}, {16, 2016}, {16, 1}});
    SwitchPattern(s, model, g, RandomPoints(16, 21 * 96, 3000, 712));
    SwitchOne(s, model, 10, 1500);

    char version[16] = {};
    ASSERT_EQ(KELVOR_GetSWVersion(s, version, sizeof version), 0);
    EXPECT_STREQ(version, "1.10");
    CheckIdentity(s, model, "043A", 21);
    WriteSettings(s, model, 6);

    SelfTestPasses(s, 0);
    int32_t values[32] = {}, count = 0;
    ASSERT_EQ(KELVOR_SPILoopTestInfo(s, 0, values, &count), 0);
    EXPECT_EQ(count, 21);
    EXPECT_EQ(std::vector<int32_t>(values, values + 21), std::vector<int32_t>(21, 15));
    SimControl::Configure(Find(model).name, {{"fittedSlots", {1, 2, 3, 5}},
                                             {"slots",
                                              {Json::object(),
                                               Json::object(),
                                               Json::object(),
                                               Json::object(),
                                               {{"loopBack", false}}}}});
    int32_t slots = 0;
    EXPECT_GT(KELVOR_BoardInPlaceInfo(s, values, &slots), 0);
    EXPECT_EQ(slots, 21);
    EXPECT_EQ(std::vector<int32_t>(values, values + 6), (std::vector<int32_t>{1, 1, 1, 0, 1, 0}));
    char text[64] = {};
    EXPECT_EQ(KELVOR_SelfTest(s, 0, text, sizeof text), KELVOR_E_SPI_LOOPBACK);
    // The self test opened the card again: segment 4 now lies on the board in slot 5.
    SwitchPattern(s, model, g, {{1, 289}});
    std::vector<int> all(21);
    for (int i = 0; i < 21; ++i) all[static_cast<size_t>(i)] = i + 1;
    SimControl::Configure(
        Find(model).name,
        {{"fittedSlots", all},
         {"slots",
          {Json::object(), Json::object(), Json::object(), Json::object(), {{"loopBack", true}}}}});
    s = Ready(model);

    UpdateFirmware(s, model);
}

TEST_F(BinaryPath, Ql713) {
    const std::string model = "QL713";
    uint32_t s = Ready(model);
    // Rows 2-7 and 6-7 take the column-side relays as well.
    SwitchPattern(s, model, {8, 12, 3}, {{1, 1}, {1, 12}, {3, 6}, {7, 7}, {8, 12}});
    SwitchPattern(s, model, {8, 12, 3}, RandomPoints(8, 12, 40, 713));
    SwitchOne(s, model, 8, 1);
    EXPECT_EQ(KELVOR_OpSwitch(s, 0, 1, 1, 0, 1), KELVOR_E_NOT_SUPPORTED);  // no channels here

    char version[16] = {};
    ASSERT_EQ(KELVOR_GetSWVersion(s, version, sizeof version), 0);
    EXPECT_STREQ(version, "1.05");
    CheckIdentity(s, model, "044A", 1);
    WriteSettings(s, model, 1);
    SelfTestPasses(s, 0);
    UpdateFirmware(s, model);
}

}  // namespace
}  // namespace e2e

// A user's whole path on each SCPI model (QL711, QL713B, QL713H), checked against what the
// simulated instrument holds afterwards.
#include <string>
#include <vector>

#include "e2e_support.h"

namespace e2e {
namespace {

// Builds one 0/1 flag per relay from the simulator's closedRelays list, whose numbers are 1-based;
// numbers outside 1..count are dropped. For example, closedRelays [1, 3] with count 4 gives {1, 0,
// 1, 0}, which lines up with the library's relay-position array.
std::vector<int> ClosedRelayFlags(const std::string &instrument, size_t count) {
    std::vector<int> flags(count, 0);
    const Json state = SimControl::State(instrument);
    for (const Json &n : state["closedRelays"])
        if (n.get<size_t>() >= 1 && n.get<size_t>() <= count) flags[n.get<size_t>() - 1] = 1;
    return flags;
}

// Takes at most `count` counters, and fewer if the simulator holds fewer. A short simulator list
// then makes the comparison fail instead of reading past its end.
std::vector<int> Counters(const std::string &instrument, size_t count) {
    Json all = SimControl::State(instrument)["relayCounters"];
    std::vector<int> values;
    for (size_t i = 0; i < count && i < all.size(); ++i) values.push_back(all[i].get<int>());
    return values;
}

// Each helper acts through the library and then checks the simulated instrument's own state. The
// identity and communication checks put the instrument back as they found it, so later steps and
// tests see the bench's original values.
class ScpiPath : public EndToEnd {
protected:
    // Packs the points into `words` words of `columns` columns each and sends the whole pattern.
    // It then requires that exactly those crosspoints are closed and that the simulator logged no
    // error.
    void SwitchPattern(uint32_t session, const std::string &model, int columns, size_t words,
                       const Points &points) {
        std::vector<uint32_t> pattern = Pattern(points, columns, words);
        ASSERT_EQ(
            KELVOR_OpMatrix(session, 0, pattern.data(), static_cast<uint32_t>(pattern.size())), 0);
        EXPECT_EQ(ClosedPoints(Find(model).name), Sorted(points)) << model;
        EXPECT_EQ(SimControl::State(Find(model).name)["errors"].size(), 0u) << model;
    }

    // The last OpSwitch argument closes (1) or opens (0) the crosspoint. The exact-match checks
    // mean nothing else may be closed when this is called.
    void SwitchOne(uint32_t session, const std::string &model, int row, int column) {
        ASSERT_EQ(KELVOR_OpSwitch(session, 0, 0, row, column, 1), 0);
        EXPECT_EQ(ClosedPoints(Find(model).name), (Points{{row, column}})) << model;
        ASSERT_EQ(KELVOR_OpSwitch(session, 0, 0, row, column, 0), 0);
        EXPECT_EQ(ClosedPoints(Find(model).name), Points{}) << model;
    }

    // Identity, serial numbers and hardware versions against the simulator, then written.
    void CheckIdentity(uint32_t session, const std::string &model, const char *modelCode,
                       int slots) {
        // The state is read before anything is written, so the original serials and versions can
        // be restored once the writes have been checked.
        const std::string &name = Find(model).name;
        Json state = SimControl::State(name);
        char modelText[16] = {}, vendor[16] = {}, serial[16] = {}, firmware[16] = {};
        ASSERT_EQ(KELVOR_GetDeviceInfo(session, modelText, vendor, serial, firmware, 16), 0);
        EXPECT_STREQ(modelText, modelCode);
        EXPECT_STREQ(vendor, "VM");
        EXPECT_EQ(std::string(serial), state["serial"].get<std::string>());
        EXPECT_EQ(std::string(firmware), state["firmware"].get<std::string>());
        char version[16] = {};
        ASSERT_EQ(KELVOR_GetSWVersion(session, version, sizeof version), 0);
        EXPECT_EQ(std::string(version), state["firmware"].get<std::string>());

        // Index 0 is the main unit and 1..slots are the cards. The -1 fill shows any entry the
        // library left unwritten.
        std::vector<int32_t> serials(static_cast<size_t>(slots + 1), -1);
        ASSERT_EQ(KELVOR_GetSN(session, serials.data(), serials.size()), 0);
        EXPECT_EQ(std::to_string(serials[0]), state["serial"].get<std::string>());
        for (int k = 1; k <= slots; ++k)
            EXPECT_EQ(std::to_string(serials[static_cast<size_t>(k)]),
                      state["slots"][k - 1]["serial"].get<std::string>());

        // Each entry takes 10 bytes: the main board at offset 0 and slot k at 10 * k. Filling with
        // 'x' rather than zero means each comparison passes only if the library wrote that entry's
        // terminator.
        std::vector<char> versions(static_cast<size_t>(10 * (slots + 1)), 'x');
        ASSERT_EQ(KELVOR_GetHWVersion(session, versions.data()), 0);
        // Each reply is kept with its line end.
        EXPECT_EQ(std::string(versions.data()), state["hardware"].get<std::string>() + "\n");
        for (int k = 1; k <= slots; ++k)
            EXPECT_EQ(std::string(versions.data() + 10 * k),
                      state["slots"][k - 1]["hardware"].get<std::string>() + "\n");

        // The hardware argument "31" shows up as "3.1" in the simulator, and "12" as "1.2".
        // SetCardSN writes the last slot, which is checked at index slots - 1.
        ASSERT_EQ(KELVOR_SetSN(session, "20000799", "31"), 0);
        ASSERT_EQ(KELVOR_SetCardSN(session, "40001234", "12", static_cast<uint32_t>(slots)), 0);
        Json after = SimControl::State(name);
        EXPECT_EQ(after["serial"], "20000799");
        EXPECT_EQ(after["hardware"], "3.1");
        EXPECT_EQ(after["slots"][slots - 1]["serial"], "40001234");
        EXPECT_EQ(after["slots"][slots - 1]["hardware"], "1.2");
        // Restores serial, hardware and slots from the snapshot taken before the writes.
        SimControl::Configure(name, {{"serial", state["serial"]},
                                     {"hardware", state["hardware"]},
                                     {"slots", state["slots"]}});
    }

    // GPIB address, LAN mode and IP address, read and written.
    void CheckCommunication(uint32_t session, const std::string &model) {
        const std::string &name = Find(model).name;
        // Snapshot for the restore at the end of this check.
        Json before = SimControl::State(name);
        int32_t address = -1, mode = -1;
        ASSERT_EQ(KELVOR_GetGPIBAddress(session, &address), 0);
        EXPECT_EQ(address, before["gpibAddress"]);
        ASSERT_EQ(KELVOR_SetGPIBAddress(session, 22), 0);
        ASSERT_EQ(KELVOR_GetGPIBAddress(session, &address), 0);
        EXPECT_EQ(address, 22);

        ASSERT_EQ(KELVOR_GetLANMode(session, &mode), 0);
        EXPECT_EQ(mode, 0);
        // The simulator reports mode 1 as "auto".
        ASSERT_EQ(KELVOR_SetLANMode(session, 1), 0);
        ASSERT_EQ(KELVOR_GetLANMode(session, &mode), 0);
        EXPECT_EQ(mode, 1);

        ASSERT_EQ(KELVOR_SetIPAddress(session, "192.168.1.77"), 0);
        char reply[1024] = {};
        ASSERT_EQ(KELVOR_GetCOMMIPAddr(session, reply), 0);
        // The reply keeps the instrument's line end, unlike the value stored in the simulator.
        EXPECT_STREQ(reply, "192.168.1.77\n");

        Json after = SimControl::State(name);
        EXPECT_EQ(after["gpibAddress"], 22);
        EXPECT_EQ(after["lanMode"], "auto");
        EXPECT_EQ(after["ipAddress"], "192.168.1.77");
        EXPECT_EQ(after["errors"].size(), 0u);
        SimControl::Configure(name, {{"gpibAddress", before["gpibAddress"]},
                                     {"lanMode", before["lanMode"]},
                                     {"ipAddress", before["ipAddress"]}});
    }

    void SelfTestPasses(uint32_t session) {
        char text[64] = {};
        EXPECT_EQ(KELVOR_SelfTest(session, 0, text, sizeof text), 0);
        EXPECT_STREQ(text, "SelfTest Success!\n");
    }
};

TEST_F(ScpiPath, Ql711) {
    const std::string model = "QL711";
    const std::string &name = Find(model).name;
    // Starting from mode 0 lets the next Init be seen switching the instrument to mode 1.
    SimControl::Configure(name, {{"controlMode", 0}});
    uint32_t s = Connect(model);
    // Before card open the clear reports -1; the instrument has been put in control mode 1.
    EXPECT_EQ(KELVOR_Init(s, 0), -1);
    EXPECT_EQ(SimControl::State(name)["controlMode"], 1);
    int32_t mode = -1;
    ASSERT_EQ(KELVOR_GetControlMode(s, &mode), 0);
    EXPECT_EQ(mode, 1);
    // Asking for the mode already in force is reported as an error rather than as success.
    EXPECT_EQ(KELVOR_SetControlMode(s, 1), KELVOR_E_SAME_CONTROL_MODE);
    int32_t opened = -1;
    ASSERT_EQ(KELVOR_OpenSpecifiedCard(s, 0, &opened), 0);
    ASSERT_EQ(KELVOR_Init(s, 0), 0);

    // 10 rows of 4 x 12 columns.
    // A long list is cut at 1500 characters; 150 crosspoints still fit.
    SwitchPattern(s, model, 48, 15, RandomPoints(10, 48, 150, 711));
    // These points reach every 12-column group of the 48 columns: column 13 opens the second group
    // and 48 closes the last.
    SwitchPattern(s, model, 48, 15, {{1, 1}, {5, 13}, {2, 30}, {10, 48}, {10, 1}});
    // The reply of 712 relay positions takes more than one 1024-byte read; all of it arrives.
    uint8_t states[712] = {};
    int32_t count = 0;
    ASSERT_EQ(KELVOR_GetRelayPosition(s, 0, &count, states), 0);
    ASSERT_EQ(count, 712);
    // Compares all 712 positions with the simulator's closed relays, the last one included.
    EXPECT_EQ(std::vector<int>(states, states + 712), ClosedRelayFlags(name, 712));
    // Crosspoint (1, 1) from the pattern above is relay 1.
    EXPECT_EQ(states[0], 1);
    SwitchOne(s, model, 7, 40);

    // QL711 reports model code "042A" and has four slots.
    CheckIdentity(s, model, "042A", 4);
    CheckCommunication(s, model);
    int32_t rate = 0;
    ASSERT_EQ(KELVOR_GetBaudRate(s, &rate), 0);
    EXPECT_EQ(rate, 115200);
    ASSERT_EQ(KELVOR_SetBaudRate(s, 57600), 0);
    EXPECT_EQ(SimControl::State(name)["baudRate"], 57600);
    ASSERT_EQ(KELVOR_GetBaudRate(s, &rate), 0);
    EXPECT_EQ(rate, 57600);
    // Puts the rate back so later tests find the default 115200.
    ASSERT_EQ(KELVOR_SetBaudRate(s, 115200), 0);

    SelfTestPasses(s);
    int32_t values[712] = {};
    ASSERT_EQ(KELVOR_SPILoopTestInfo(s, 0, values, &count), 0);
    // Only the first four values are checked, one for each of the four slots reported below.
    EXPECT_EQ(std::vector<int32_t>(values, values + 4), std::vector<int32_t>(4, 1));
    int32_t slots = 0;
    ASSERT_EQ(KELVOR_BoardInPlaceInfo(s, values, &slots), 0);
    EXPECT_EQ(slots, 4);
    EXPECT_EQ(std::vector<int32_t>(values, values + 4), std::vector<int32_t>(4, 1));

    // Relay life counters: reset, close a crosspoint twice, reset one relay.
    ASSERT_EQ(KELVOR_ResetAllRelayCount(s), 0);
    // A single crosspoint, (1, 1), in the 15-word QL711 layout.
    const std::vector<uint32_t> one = Pattern({{1, 1}}, 48, 15);
    ASSERT_EQ(KELVOR_OpMatrix(s, 0, one.data(), 15), 0);
    ASSERT_EQ(KELVOR_Clear(s, 0), 0);
    // Closed, cleared and closed again: relay 1 has counted two closings, as values[0] shows
    // below.
    ASSERT_EQ(KELVOR_OpMatrix(s, 0, one.data(), 15), 0);
    ASSERT_EQ(KELVOR_GetRelayCount(s, 0, &count, values), 0);
    ASSERT_EQ(count, 712);  // several reads as well
    std::vector<int> expected = Counters(name, 712);
    EXPECT_EQ(std::vector<int32_t>(values, values + 712),
              std::vector<int32_t>(expected.begin(), expected.end()));
    EXPECT_EQ(values[0], 2);
    // Slot 1, relay 1: the simulator's first counter drops to 0.
    ASSERT_EQ(KELVOR_ResetSpecifeidRelayCount(s, 1, 1), 0);
    EXPECT_EQ(Counters(name, 1)[0], 0);
    // A relay the slot lacks: the instrument's complaint comes back.
    EXPECT_EQ(KELVOR_ResetSpecifeidRelayCount(s, 1, 179), KELVOR_E_INSTRUMENT_ERROR);
    char text[256] = {};
    ASSERT_EQ(KELVOR_GetLastError(s, text, sizeof text), 0);
    // The error text keeps the instrument's quotation marks.
    EXPECT_STREQ(text, "\"Data out of range\"");
    // Nothing is left closed before the firmware update.
    ASSERT_EQ(KELVOR_Clear(s, 0), 0);

    UpdateFirmware(s, model);
}

TEST_F(ScpiPath, Ql711InLocalModeRefusesToSwitch) {
    const std::string model = "QL711";
    uint32_t s = Ready(model);
    // In control mode 0 the instrument refuses switching commands.
    ASSERT_EQ(KELVOR_SetControlMode(s, 0), 0);
    EXPECT_EQ(SimControl::State(Find(model).name)["controlMode"], 0);
    const std::vector<uint32_t> one = Pattern({{1, 1}}, 48, 15);
    EXPECT_EQ(KELVOR_OpMatrix(s, 0, one.data(), 15), KELVOR_E_INSTRUMENT_ERROR);
    char text[256] = {};
    ASSERT_EQ(KELVOR_GetLastError(s, text, sizeof text), 0);
    EXPECT_STREQ(text, "\"Settings conflict\"");
    // The refused pattern closed nothing.
    EXPECT_EQ(ClosedPoints(Find(model).name), Points{});
    // Init puts it back in remote mode.
    ASSERT_EQ(KELVOR_Init(s, 0), 0);
    EXPECT_EQ(KELVOR_OpMatrix(s, 0, one.data(), 15), 0);
    ASSERT_EQ(KELVOR_Clear(s, 0), 0);
}

TEST_F(ScpiPath, Ql713B) {
    const std::string model = "QL713B";
    const std::string &name = Find(model).name;
    uint32_t s = Connect(model);
    // As on the QL711, Init before a card is opened reports -1.
    EXPECT_EQ(KELVOR_Init(s, 0), -1);
    int32_t opened = -1;
    ASSERT_EQ(KELVOR_OpenSpecifiedCard(s, 0, &opened), 0);
    ASSERT_EQ(KELVOR_Init(s, 0), 0);

    SwitchPattern(s, model, 12, 4, RandomPoints(10, 12, 60, 7132));
    const Points points{{1, 1}, {2, 2}, {10, 12}, {5, 7}};
    SwitchPattern(s, model, 12, 4, points);
    uint32_t words[8] = {};
    int32_t count = 0;
    ASSERT_EQ(KELVOR_GetPointState(s, &count, words), 0);
    // QL713B patterns are 4 words of 12 columns.
    ASSERT_EQ(count, 4);
    EXPECT_EQ(std::vector<uint32_t>(words, words + 4), Pattern(points, 12, 4));
    uint8_t states[712] = {};
    ASSERT_EQ(KELVOR_GetRelayPosition(s, 0, &count, states), 0);
    EXPECT_EQ(count, 151);  // one less than the 152 values stored
    // The comparison covers all 152 stored values, one more than the count reported.
    EXPECT_EQ(std::vector<int>(states, states + 152), ClosedRelayFlags(name, 152));
    // KELVOR_OpMatrix stored its pattern; KELVOR_OpSwitch sends it with the new crosspoint.
    ASSERT_EQ(KELVOR_OpSwitch(s, 0, 0, 4, 9, 1), 0);
    EXPECT_EQ(ClosedPoints(name), Sorted({{1, 1}, {2, 2}, {10, 12}, {5, 7}, {4, 9}}));
    // An all-zero pattern opens everything and replaces the stored pattern, so SwitchOne sees only
    // (4, 9).
    ASSERT_EQ(KELVOR_OpMatrix(s, 0, std::vector<uint32_t>(4, 0).data(), 4), 0);
    SwitchOne(s, model, 4, 9);

    // QL713B reports "044B" and has one slot.
    CheckIdentity(s, model, "044B", 1);
    CheckCommunication(s, model);
    SelfTestPasses(s);

    int32_t values[KELVOR_MAX_RELAY_COUNTERS] = {};
    ASSERT_EQ(KELVOR_ResetAllRelayCount(s), 0);
    ASSERT_EQ(KELVOR_OpSwitch(s, 0, 0, 3, 3, 1), 0);
    ASSERT_EQ(KELVOR_OpSwitch(s, 0, 0, 3, 3, 0), 0);
    // Close, open and close again: crosspoint (3, 3) has two closings, at counter index (3 - 1) *
    // 12 + (3 - 1) = 26.
    ASSERT_EQ(KELVOR_OpSwitch(s, 0, 0, 3, 3, 1), 0);
    ASSERT_EQ(KELVOR_GetRelayCount(s, 0, &count, values), 0);
    EXPECT_EQ(count, 151);
    std::vector<int> expected = Counters(name, 152);
    EXPECT_EQ(std::vector<int32_t>(values, values + 152),
              std::vector<int32_t>(expected.begin(), expected.end()));
    EXPECT_EQ(values[2 * 12 + 2], 2);
    // The relay number is 1-based: 2 * 12 + 3 = 27 resets the counter at index 26.
    ASSERT_EQ(KELVOR_ResetSpecifeidRelayCount(s, 0, 2 * 12 + 3), 0);
    EXPECT_EQ(Counters(name, 152)[2 * 12 + 2], 0);
    // Opens (3, 3) so nothing is closed before the update.
    ASSERT_EQ(KELVOR_OpSwitch(s, 0, 0, 3, 3, 0), 0);

    UpdateFirmware(s, model);
}

TEST_F(ScpiPath, Ql713H) {
    const std::string model = "QL713H";
    const std::string &name = Find(model).name;
    uint32_t s = Ready(model);

    const Points points{{1, 12}, {8, 1}, {4, 4}};
    // QL713H patterns are 3 words of 12 columns.
    SwitchPattern(s, model, 12, 3, points);
    // An auxiliary channel travels with the stored pattern (which OpMatrix stored here).
    ASSERT_EQ(KELVOR_OpSwitch(s, 0, 1, 2, 0, 1), 0);
    Json state = SimControl::State(name);
    // Only channel 2 is on, and the crosspoints stay as the pattern left them.
    EXPECT_EQ(state["switches"], Json::parse("[2]"));
    EXPECT_EQ(ClosedPoints(name), Sorted(points));
    uint32_t words[8] = {};
    int32_t count = 0;
    ASSERT_EQ(KELVOR_GetPointState(s, &count, words), 0);
    // The point state comes back in the same 3-word layout.
    ASSERT_EQ(count, 3);
    EXPECT_EQ(std::vector<uint32_t>(words, words + 3), Pattern(points, 12, 3));
    uint8_t states[712] = {};
    ASSERT_EQ(KELVOR_GetRelayPosition(s, 0, &count, states), 0);
    // As with the QL713B, the reported count is one less than the 132 values compared.
    EXPECT_EQ(count, 131);
    EXPECT_EQ(std::vector<int>(states, states + 132), ClosedRelayFlags(name, 132));
    // The channels come after the first 96 entries, so channel 2 sits at index 96 + 1 = 97.
    EXPECT_EQ(states[96 + 1], 1);  // channel 2
    // Clear opens the channels too.
    ASSERT_EQ(KELVOR_Clear(s, 0), 0);
    state = SimControl::State(name);
    EXPECT_EQ(state["switches"], Json::array());
    EXPECT_EQ(state["closed"], Json::array());
    // Words 1 and up of the stored pattern survive the clear: open those crosspoints again.
    ASSERT_EQ(KELVOR_OpMatrix(s, 0, std::vector<uint32_t>(3, 0).data(), 3), 0);
    // With the stored pattern zeroed, (8, 12) is the only crosspoint closed.
    SwitchOne(s, model, 8, 12);

    // QL713H reports "044F" and has one slot.
    CheckIdentity(s, model, "044F", 1);
    CheckCommunication(s, model);
    SelfTestPasses(s);
    int32_t values[KELVOR_MAX_RELAY_COUNTERS] = {};
    ASSERT_EQ(KELVOR_GetRelayCount(s, 0, &count, values), 0);
    // The count is again one short of the 132 counters compared.
    EXPECT_EQ(count, 131);
    std::vector<int> expected = Counters(name, 132);
    EXPECT_EQ(std::vector<int32_t>(values, values + 132),
              std::vector<int32_t>(expected.begin(), expected.end()));

    // The firmware update runs last, after every other check on this instrument.
    UpdateFirmware(s, model);
}

}  // namespace
}  // namespace e2e

// KELVOR_Init's order and outcomes, and the control mode of the QL711.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kelvor.h"
#include "switching_fixtures.h"

using namespace kelvor;
using namespace switching_test;
using testing_support::Bytes;

namespace {

// Request frames share RelayFrame's layout: a two-byte code and a two-byte length, low byte first.
// SetMode appends the two mode bytes, low first.
const std::string kReadVersion = Bytes({0x0B, 0, 0, 0});
const std::string kReadMode = Bytes({0x05, 0, 0, 0});
std::string SetMode(int low, int high) { return Bytes({0x06, 0, 0, 0, low, high}); }
// The full message a text model gets to open every relay: reset the relay state, open all, then
// the *OPC? and error-count queries whose replies AnswerRoutes scripts.
const std::string kOpenAllMessage = std::string(kOpenAll) + kRouteSuffix;

class Init : public SwitchingTest {};

// Init on a card that was never opened. The QL710 models read the firmware version first; QL712
// and QL713 report the missing card without any exchange. A QL711 reporting mode 0 reads the mode
// again and sets mode 1; modes 1 and 2 need only the one read.
TEST_F(Init, BeforeCardOpen) {
    struct Case {
        const char *what;
        const char *model;
        int32_t card;
        int mode;  // QL711's reported control mode
        int32_t expected;
        std::vector<std::string> writes;
    };
    const Case cases[] = {
        {"QL710 card 0", "QL710", 0, 0, KELVOR_E_NO_TYPE0_CARD, {kReadVersion}},
        {"QL710 card 2 is card 2", "QL710", 2, 0, KELVOR_E_NO_TYPE2_CARD, {kReadVersion}},
        {"QL710B card 1", "QL710B", 1, 0, KELVOR_E_NO_TYPE1_CARD, {kReadVersion}},
        {"QL712 card 2 is card 0", "QL712", 2, 0, KELVOR_E_NO_TYPE0_CARD, {}},
        {"QL713", "QL713", 0, 0, KELVOR_E_NO_TYPE0_CARD, {}},
        {"QL713B", "QL713B", 1, 0, -1, {}},
        {"QL713H", "QL713H", 0, 0, -1, {}},
        {"QL711 in mode 0", "QL711", 0, 0, -1, {kReadMode, kReadMode, SetMode(1, 0)}},
        {"QL711 in mode 1", "QL711", 0, 1, -1, {kReadMode}},
        {"QL711 in mode 2", "QL711", 0, 2, -1, {kReadMode}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Add(c.model);
        // Replies are scripted for every model, but Writes only lists what the model actually
        // sent, so unused replies change nothing.
        visa.OnWrite(kRes, kReadVersion, Bytes({0x0B, 0, 2, 1, 0, 0}));
        visa.OnWrite(kRes, kReadMode, Bytes({0x05, 0, c.mode}));
        visa.OnWrite(kRes, SetMode(1, 0), Bytes({0x06, 0}));
        EXPECT_EQ(KELVOR_Init(session, c.card), c.expected);
        EXPECT_EQ(Writes(), c.writes);
        visa.Reset();
    }
}

// Each expected version follows reply bytes 4 and 5, unless both are zero. Then bytes 2 and 3 are
// used, as in the second case, which gives 2.9.
TEST_F(Init, ReadsTheFirmwareVersionOfQl710) {
    struct Case {
        std::string reply;
        uint16_t major, minor;
    };
    const Case cases[] = {
        {Bytes({0x0B, 0, 1, 2, 3, 6}), 3, 6},
        {Bytes({0x0B, 0, 2, 9, 0, 0}), 2, 9},
        {Bytes({0x0B, 0, 2, 9, 0, 1}), 0, 1},
    };
    for (const Case &c : cases) {
        InstrumentRecord &r = Add("QL710B");
        visa.OnWrite(kRes, kReadVersion, c.reply);
        // No card was opened, so Init still fails, yet the version it read has already been stored
        // in the record.
        EXPECT_EQ(KELVOR_Init(session, 0), KELVOR_E_NO_TYPE0_CARD);
        EXPECT_EQ(r.firmwareMajor, c.major);
        EXPECT_EQ(r.firmwareMinor, c.minor);
        visa.Reset();
    }
}

// Once card 0 is open, Init sends the all-open state. The version reply 1,0,0,0 gives major 1, so
// the QL710 uses 13 words per board: 5 x 13 = 65 payload words. The QL712 sends four group frames
// of 21 x 49 = 1029 words. The QL711 reads its mode first; the reply is 1, so no set follows.
TEST_F(Init, AfterCardOpenClearsTheCard) {
    struct Case {
        const char *model;
        std::vector<std::string> writes;
    };
    const Case cases[] = {
        {"QL710", {kReadVersion, RelayFrame(0x0013, 5 * 13)}},
        {"QL713", {RelayFrame(0x0013, 10)}},
        {"QL712",
         {RelayFrame(0x0013, 1029), RelayFrame(0x0113, 1029), RelayFrame(0x0213, 1029),
          RelayFrame(0x0313, 1029)}},
        {"QL713B", {kOpenAllMessage}},
        {"QL711", {kReadMode, kOpenAllMessage}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.model);
        // Firmware major 0 is stored here, but Init's own version read replaces it.
        Open(c.model, 0x1F, 0);
        visa.OnWrite(kRes, kReadVersion, Bytes({0x0B, 0, 1, 0, 0, 0}));
        visa.OnWrite(kRes, kReadMode, Bytes({0x05, 0, 1}));
        // Every relay frame starts with byte 0x13, so this one prefix acknowledges all of them.
        visa.OnWritePrefix(kRes, Bytes({0x13}), Bytes({0x13, 0}));
        AnswerRoutes();
        EXPECT_EQ(KELVOR_Init(session, 0), 0);
        EXPECT_EQ(Writes(), c.writes);
        visa.Reset();
    }
}

// A write with no scripted reply receives nothing and gives KELVOR_E_RECEIVE_FAIL, and nothing
// after it is sent. Only whether failAfter is empty matters.
TEST_F(Init, FailingStepsEndIt) {
    struct Case {
        const char *what;
        const char *model;
        std::string failAfter;  // writes that get an answer before the silent one
        int32_t expected;
        std::vector<std::string> writes;
    };
    const Case cases[] = {
        {"version query", "QL710", "", KELVOR_E_RECEIVE_FAIL, {kReadVersion}},
        {"mode read", "QL711", "", KELVOR_E_RECEIVE_FAIL, {kReadMode}},
        {"mode set", "QL711", "set", KELVOR_E_RECEIVE_FAIL,
         {kReadMode, kReadMode, SetMode(1, 0)}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Add(c.model);
        // Answering the mode read with 0 makes Init go on to SetMode(1, 0), which is left without
        // a reply.
        if (!c.failAfter.empty()) visa.OnWrite(kRes, kReadMode, Bytes({0x05, 0, 0}));
        EXPECT_EQ(KELVOR_Init(session, 0), c.expected);
        EXPECT_EQ(Writes(), c.writes);
        visa.Reset();
    }
    EXPECT_EQ(KELVOR_Init(12345, 0), KELVOR_E_HANDLE);
}

// Every set reads the mode first and compares only the low 8 bits. So 257 (low byte 1) matches the
// reported 1, and 0x100 sends mode 0. 255 sends 0xFF, 0xFF, the high byte coming from sign
// extension.
TEST_F(Init, ControlMode) {
    Add("QL711");
    visa.OnWrite(kRes, kReadMode, Bytes({0x05, 0, 1}));
    visa.OnWrite(kRes, SetMode(0, 0), Bytes({0x06, 0}));
    visa.OnWrite(kRes, SetMode(0xFF, 0xFF), Bytes({0x06, 0}));

    int32_t mode = -1;
    EXPECT_EQ(KELVOR_GetControlMode(session, &mode), 0);
    EXPECT_EQ(mode, 1);
    EXPECT_EQ(KELVOR_SetControlMode(session, 257), KELVOR_E_SAME_CONTROL_MODE);  // low 8 bits: 1
    EXPECT_EQ(KELVOR_SetControlMode(session, 0x100), 0);
    EXPECT_EQ(KELVOR_SetControlMode(session, 255), 0);  // sign-extended into the frame
    EXPECT_EQ(Writes(), (std::vector<std::string>{kReadMode, kReadMode, kReadMode, SetMode(0, 0),
                                                  kReadMode, SetMode(0xFF, 0xFF)}));

    // The requested mode equals a reported 255 as well.
    visa.Reset();
    // -1 has low byte 0xFF, the same as the reported 255.
    Add("QL711");
    visa.OnWrite(kRes, kReadMode, Bytes({0x05, 0, 0xFF}));
    EXPECT_EQ(KELVOR_SetControlMode(session, -1), KELVOR_E_SAME_CONTROL_MODE);
    EXPECT_EQ(KELVOR_GetControlMode(session, &mode), 0);
    EXPECT_EQ(mode, 255);
}

// Unsupported models and bad arguments are rejected before any exchange, and the output mode is
// left untouched.
TEST_F(Init, ControlModeErrors) {
    Add("QL712");
    int32_t mode = -1;
    EXPECT_EQ(KELVOR_GetControlMode(session, &mode), KELVOR_E_NOT_SUPPORTED);
    EXPECT_EQ(KELVOR_SetControlMode(session, 1), KELVOR_E_NOT_SUPPORTED);
    EXPECT_EQ(KELVOR_GetControlMode(session, nullptr), KELVOR_E_PARAMETER);
    EXPECT_EQ(KELVOR_GetControlMode(999, &mode), KELVOR_E_HANDLE);
    EXPECT_EQ(KELVOR_SetControlMode(999, 1), KELVOR_E_HANDLE);
    EXPECT_TRUE(visa.CallsFor(kRes).empty());
    EXPECT_EQ(mode, -1);

    // A failing mode read ends the set with its status; nothing is set.
    visa.Reset();
    Add("QL711");
    EXPECT_EQ(KELVOR_SetControlMode(session, 1), KELVOR_E_RECEIVE_FAIL);
    EXPECT_EQ(Writes(), std::vector<std::string>{kReadMode});
    visa.ClearCalls();
    // A reply that is not a mode answer gives KELVOR_E_ADAPTER for both get and set.
    visa.OnWrite(kRes, kReadMode, Bytes({0xFF, 0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(KELVOR_SetControlMode(session, 1), KELVOR_E_ADAPTER);
    EXPECT_EQ(KELVOR_GetControlMode(session, &mode), KELVOR_E_ADAPTER);
    EXPECT_EQ(mode, -1);
    EXPECT_EQ(Writes(), (std::vector<std::string>{kReadMode, kReadMode}));
}

}  // namespace

// Card open on every model: slot masks and flags, geometry rows, the RF card and the unit of
// QL710 / QL710B, and every error.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kelvor.h"
#include "switching_fixtures.h"

using namespace kelvor;
using namespace switching_test;
using testing_support::Bytes;

namespace {

// Request frames for the card open exchanges; replies are scripted against these exact bytes.
const std::string kReadCard2 = Bytes({0x0C, 0x04, 0, 0});
const std::string kReadCard1Type = Bytes({0x11, 0, 0, 0});
const std::string kReadDeviceInfo = Bytes({0x08, 0, 0, 0});

// Board-mask reply carrying the low three bytes of the mask, low byte first. For example, 0x100100
// gives 00 01 10, which marks slots 8 and 20.
std::string BoardMask(uint32_t mask) {
    return Bytes({0x0A, 0, int(mask & 0xFF), int((mask >> 8) & 0xFF), int((mask >> 16) & 0xFF)});
}

// A device-information reply of 76 bytes: the hardware byte of slot 6 (byte 74) and the
// model code at bytes 10/11 (extended layout) or 6/7 (short layout), high byte first.
std::string DeviceInfo(uint8_t slot6Hardware, uint16_t model, bool extended) {
    std::string reply(76, '\0');
    reply[74] = static_cast<char>(slot6Hardware);
    // For model 0x041A, the extended layout puts 0x04 at byte 10 and 0x1A at byte 11.
    size_t high = extended ? 10 : 6;
    reply[high] = static_cast<char>(model >> 8);
    reply[high + 1] = static_cast<char>(model & 0xFF);
    return reply;
}

// The nine geometry fields of a card, compared in one EXPECT_EQ through the defaulted memberwise
// ==.
struct Geometry {
    uint16_t patternWords, rows, columns, segmentsPerRow, frameBoards, wordsPerBoard, pointCount,
        switchCount;
    uint32_t relayCount;
    bool operator==(const Geometry &) const = default;
};

// Fills the fields in Geometry's declaration order, so the aggregate rows in the tables read in
// that same order.
Geometry GeometryOf(const CardState &c) {
    return {c.patternWords, c.rows,        c.columns,     c.segmentsPerRow, c.frameBoards,
            c.wordsPerBoard, c.pointCount, c.switchCount, c.relayCount};
}

// Widens the 21 int8_t entries to int so a failed comparison prints numbers, not characters.
std::vector<int> Bytes21(const int8_t (&values)[21]) { return {values, values + 21}; }

// Expected 21-slot array: the listed values first, then fill. Slots({}) is all -1 and Slots({}, 1)
// is all 1.
std::vector<int> Slots(std::initializer_list<int> first, int fill = -1) {
    std::vector<int> out(first);
    out.resize(21, fill);
    return out;
}

class CardOpen : public SwitchingTest {};

TEST_F(CardOpen, FrameModelsReadTheSlotMaskAndStoreTheGeometry) {
    // Geometry cells the table leaves alone are pre-set to 77 to show they are not written.
    struct Case {
        const char *what;
        const char *model;
        uint16_t firmwareMajor;
        uint32_t mask;
        std::vector<int> present, order;
        Geometry geometry;
    };
    // Bit k of the mask marks slot k present, and slotOrder lists the present slots packed from
    // the front with -1 after them. On QL710B, 0x3F sets bit 5, yet only five slots are recorded
    // for card 0, and QL712 records 21 slots from 24 mask bits. The 77s show the fields left
    // untouched for each model: QL713 writes a switchCount of 2 but no relayCount.
    const Case cases[] = {
        {"QL710 firmware 1, slots 0 and 2", "QL710", 1, 0x05, Slots({1, -1, 1}), Slots({0, 2}),
         {19, 12, 10, 5, 5, 13, 600, 77, 77}},
        {"QL710B firmware 2, all five", "QL710B", 2, 0x3F, Slots({1, 1, 1, 1, 1}),
         Slots({0, 1, 2, 3, 4}), {32, 12, 10, 5, 5, 12, 600, 77, 77}},
        {"QL710 firmware 0", "QL710", 0, 0x10, Slots({-1, -1, -1, -1, 1}), Slots({4}),
         {19, 12, 10, 5, 5, 13, 600, 77, 77}},
        {"QL712 all 21", "QL712", 3, 0xFFFFFF, Slots({}, 1),
         Slots({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20}),
         {1008, 16, 96, 21, 21, 49, 32256, 77, 77}},
        {"QL712 slots 8 and 20", "QL712", 3, 0x100100,
         Slots({-1, -1, -1, -1, -1, -1, -1, -1, 1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 1}),
         Slots({8, 20}), {1008, 16, 96, 21, 21, 49, 32256, 77, 77}},
        {"QL713", "QL713", 3, 0x01, Slots({1}), Slots({0}), {3, 8, 12, 1, 1, 10, 96, 2, 77}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        InstrumentRecord &r = Add(c.model);
        r.firmwareMajor = c.firmwareMajor;
        r.cards[0].switchCount = 77;
        r.cards[0].relayCount = 77;
        visa.OnWrite(kRes, kReadBoards, BoardMask(c.mask));
        int32_t opened = -1;
        EXPECT_EQ(KELVOR_OpenSpecifiedCard(session, 0, &opened), 0);
        EXPECT_EQ(opened, 0);
        EXPECT_EQ(Writes(), std::vector<std::string>{kReadBoards});
        EXPECT_EQ(Bytes21(r.cards[0].slotPresent), c.present);
        EXPECT_EQ(Bytes21(r.cards[0].slotOrder), c.order);
        EXPECT_EQ(GeometryOf(r.cards[0]), c.geometry);
        visa.Reset();
    }
}

TEST_F(CardOpen, FrameModelWithoutBoardsForgetsTheOldOnes) {
    struct Case {
        const char *model;
        uint32_t mask;  // bits outside card 0's slots only
    };
    // Each mask sets bits only outside card 0's slots: bit 5 on QL710, every bit but 0 on QL713,
    // and none on QL712.
    for (const Case &c : {Case{"QL710", 0x20}, Case{"QL713", 0xFFFFFE}, Case{"QL712", 0}}) {
        SCOPED_TRACE(c.model);
        Open(c.model);
        visa.OnWrite(kRes, kReadBoards, BoardMask(c.mask));
        int32_t opened = -1;
        EXPECT_EQ(KELVOR_OpenSpecifiedCard(session, 0, &opened), KELVOR_E_NO_TYPE0_CARD);
        EXPECT_EQ(opened, -1);
        // Both slot arrays end all -1, clearing what the earlier open had stored.
        EXPECT_EQ(Bytes21(record->cards[0].slotPresent), Slots({}));
        EXPECT_EQ(Bytes21(record->cards[0].slotOrder), Slots({}));
        visa.Reset();
    }
}

TEST_F(CardOpen, TextModelsReadBoardFlags) {
    struct Case {
        const char *what;
        const char *model;
        std::string reply;
        int32_t expected;
        std::vector<int> present;
        Geometry geometry;
    };
    // A 0 flag fails the open, but a short reply does not: "1,1" opens with two slots. Reading
    // stops at the failing flag, so only slot 0 is recorded for "1,0,1,1". Every failure leaves
    // the geometry zeroed except segmentsPerRow, and QL713H ignores the text after its first flag.
    const Case cases[] = {
        {"QL711 four slots", "QL711", "1,1,1,1\n", 0, Slots({1, 1, 1, 1}),
         {15, 10, 12, 4, 4, 13, 480, 0, 712}},
        {"QL711 slot 1 missing", "QL711", "1,0,1,1\n", KELVOR_E_NO_TYPE0_CARD, Slots({1}),
         {0, 0, 0, 4, 0, 0, 0, 0, 0}},
        {"QL711 short reply", "QL711", "1,1", 0, Slots({1, 1}),
         {15, 10, 12, 4, 4, 13, 480, 0, 712}},
        {"QL711 empty reply", "QL711", "", KELVOR_E_NO_TYPE0_CARD, Slots({}),
         {0, 0, 0, 4, 0, 0, 0, 0, 0}},
        {"QL713B", "QL713B", "1\n", 0, Slots({1}), {4, 10, 12, 1, 1, 11, 120, 0, 152}},
        {"QL713H", "QL713H", "1,ok\n", 0, Slots({1}), {3, 8, 12, 1, 1, 0, 96, 2, 132}},
        {"QL713H no board", "QL713H", "0\n", KELVOR_E_NO_TYPE0_CARD, Slots({}),
         {0, 0, 0, 1, 0, 0, 0, 0, 0}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        InstrumentRecord &r = Add(c.model);
        visa.OnWrite(kRes, kBoardPresenceQuery, c.reply);
        int32_t opened = -1;
        // On text models, asking for card 2 opens card 0, so opened is set to 0.
        EXPECT_EQ(KELVOR_OpenSpecifiedCard(session, 2, &opened), c.expected);
        EXPECT_EQ(opened, c.expected == 0 ? 0 : -1);
        EXPECT_EQ(Writes(), std::vector<std::string>{kBoardPresenceQuery});
        EXPECT_EQ(Bytes21(r.cards[0].slotPresent), c.present);
        EXPECT_EQ(GeometryOf(r.cards[0]), c.geometry);
        visa.Reset();
    }
}

TEST_F(CardOpen, RfCardCodes) {
    struct Case {
        uint8_t code;
        int32_t expected;
        uint32_t type;
    };
    // Each accepted code maps to a card type. Codes 5 and 2 are refused and leave the pre-set 99
    // in place, although opened is still set to 1.
    const Case cases[] = {{0, 0, 9},  {1, 0, 13}, {3, 0, 8},
                          {9, 0, 12}, {11, 0, 11}, {12, 0, 7},
                          {5, KELVOR_E_RF_DEVICE_TYPE, 99}, {2, KELVOR_E_RF_DEVICE_TYPE, 99}};
    for (const Case &c : cases) {
        SCOPED_TRACE(int(c.code));
        InstrumentRecord &r = Add("QL710");
        r.cards[1].cardType = 99;
        visa.OnWrite(kRes, kReadBoards, BoardMask(0x3F));
        // Slot 6 hardware byte 10 passes the RF check.
        visa.OnWrite(kRes, kReadDeviceInfo, DeviceInfo(10, 0x041A, true));
        visa.OnWrite(kRes, kReadCard1Type, Bytes({0x11, 0, c.code}));
        int32_t opened = -1;
        EXPECT_EQ(KELVOR_OpenSpecifiedCard(session, 1, &opened), c.expected);
        EXPECT_EQ(opened, 1);
        EXPECT_EQ(r.cards[1].cardType, c.type);
        EXPECT_EQ(Writes(),
                  (std::vector<std::string>{kReadBoards, kReadDeviceInfo, kReadCard1Type}));
        // The RF card records a single slot at index 0, and card 0's arrays are not changed.
        EXPECT_EQ(Bytes21(r.cards[1].slotPresent), Slots({1}));
        EXPECT_EQ(Bytes21(r.cards[1].slotOrder), Slots({0}));
        EXPECT_EQ(Bytes21(r.cards[0].slotPresent), Slots({}));  // card 0 untouched
        visa.Reset();
    }
}

TEST_F(CardOpen, RfCardErrors) {
    struct Case {
        const char *what;
        uint32_t mask;
        std::string deviceInfo;  // empty: the exchange times out
        bool typeAnswers;
        int32_t expected;
        std::vector<std::string> writes;
    };
    // Without mask bit 5, the open stops after the board query. A hardware byte of 9 is refused
    // and 25 accepted, and a failed device-information read is reported as NOT_SUPPORTED instead
    // of as a receive failure.
    const Case cases[] = {
        {"no board in the sixth slot", 0x1F, DeviceInfo(10, 0, true), true,
         KELVOR_E_NO_TYPE1_CARD, {kReadBoards}},
        {"slot hardware 0.9", 0x20, DeviceInfo(9, 0, true), true, KELVOR_E_NOT_SUPPORTED,
         {kReadBoards, kReadDeviceInfo}},
        {"device information fails", 0x20, "", true, KELVOR_E_NOT_SUPPORTED,
         {kReadBoards, kReadDeviceInfo}},
        {"type query fails", 0x20, DeviceInfo(25, 0, true), false, KELVOR_E_RECEIVE_FAIL,
         {kReadBoards, kReadDeviceInfo, kReadCard1Type}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Add("QL710B");
        visa.OnWrite(kRes, kReadBoards, BoardMask(c.mask));
        if (!c.deviceInfo.empty()) visa.OnWrite(kRes, kReadDeviceInfo, c.deviceInfo);
        if (c.typeAnswers) visa.OnWrite(kRes, kReadCard1Type, Bytes({0x11, 0, 0}));
        int32_t opened = -1;
        EXPECT_EQ(KELVOR_OpenSpecifiedCard(session, 1, &opened), c.expected);
        EXPECT_EQ(Writes(), c.writes);
        visa.Reset();
    }
}

TEST_F(CardOpen, UnitCardDeviceCodes) {
    struct Case {
        const char *what;
        uint16_t firmwareMajor, firmwareMinor;
        std::string deviceInfo;
        int32_t expected;
        uint32_t type;
        uint16_t points;
    };
    // Firmware 3.6 and 4.0 read the model code from bytes 10 and 11, while 3.5 and 2.9 read bytes
    // 6 and 7. That is why the 2.9 case finds zeros there and refuses. 0x041A gives type 14 with
    // 112 points, and 0x041B gives type 15 with 100.
    const Case cases[] = {
        {"041A, extended layout", 3, 6, DeviceInfo(0, 0x041A, true), 0, 14, 112},
        {"041B, extended layout", 4, 0, DeviceInfo(0, 0x041B, true), 0, 15, 100},
        {"041B, short layout", 3, 5, DeviceInfo(0, 0x041B, false), 0, 15, 100},
        {"short layout ignores bytes 10/11", 2, 9, DeviceInfo(0, 0x041A, true),
         KELVOR_E_DEVICE_TYPE2, 77, 0},
        {"041C", 3, 6, DeviceInfo(0, 0x041C, true), KELVOR_E_DEVICE_TYPE2, 77, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        InstrumentRecord &r = Add("QL710");
        r.firmwareMajor = c.firmwareMajor;
        r.firmwareMinor = c.firmwareMinor;
        r.cards[2].cardType = 77;
        // Third byte 0x01 marks the unit present; the next test shows that 0x02 is refused with
        // NO_TYPE2_CARD.
        visa.OnWrite(kRes, kReadCard2, Bytes({0x0C, 0x04, 0x01}));
        visa.OnWrite(kRes, kReadDeviceInfo, c.deviceInfo);
        int32_t opened = -1;
        EXPECT_EQ(KELVOR_OpenSpecifiedCard(session, 2, &opened), c.expected);
        EXPECT_EQ(opened, 2);
        EXPECT_EQ(Writes(), (std::vector<std::string>{kReadCard2, kReadDeviceInfo}));
        const CardState &unit = r.cards[2];
        // Slots are all marked present even when the device code is refused.
        EXPECT_EQ(Bytes21(unit.slotPresent), Slots({}, 1));
        EXPECT_EQ(unit.cardType, c.type);
        EXPECT_EQ(unit.pointCount, c.points);
        if (c.expected == 0) {
            EXPECT_EQ(unit.patternWords, 4);
            EXPECT_EQ(unit.segmentsPerRow, 1);
            EXPECT_EQ(unit.wordsPerBoard, 8);
        }
        visa.Reset();
    }
}

TEST_F(CardOpen, ErrorsBeforeAndDuringTheExchange) {
    struct Case {
        const char *what;
        const char *model;
        int32_t card;
        std::string reply;  // to the first request; empty: none
        bool failWrite;
        int32_t expected;
        std::vector<std::string> writes;
    };
    // Bad card numbers and a card 1 request on a model without that card are refused before any
    // write. A write failure reported as a timeout still gives SEND_FAIL, and the failed write is
    // still recorded.
    const Case cases[] = {
        {"card 3", "QL710", 3, "", false, KELVOR_E_PARAMETER, {}},
        {"card -1", "QL710B", -1, "", false, KELVOR_E_PARAMETER, {}},
        {"no unit", "QL710", 2, Bytes({0x0C, 0x04, 0x02}), false, KELVOR_E_NO_TYPE2_CARD,
         {kReadCard2}},
        {"card 1 of a model without one", "QL721-CVIV", 1, "", false,
         KELVOR_E_UNKNOWN_CARD_TYPE, {}},
        {"QL712 card 2 opens card 0", "QL712", 2, BoardMask(1), false, 0, {kReadBoards}},
        {"slot query times out", "QL710", 0, "", false, KELVOR_E_RECEIVE_FAIL, {kReadBoards}},
        {"adapter failure", "QL713", 0, Bytes({0xFF, 0xFF, 0xFF, 0xFF}), false, KELVOR_E_ADAPTER,
         {kReadBoards}},
        {"write fails", "QL712", 0, "", true, KELVOR_E_SEND_FAIL, {kReadBoards}},
        {"text query fails", "QL713B", 0, "", true, KELVOR_E_SEND_FAIL, {kBoardPresenceQuery}},
        {"text query silent", "QL711", 0, "", false, KELVOR_E_RECEIVE_FAIL,
         {kBoardPresenceQuery}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Add(c.model);
        if (!c.reply.empty()) visa.QueueReply(kRes, c.reply);
        if (c.failWrite) visa.Fail("viWrite", visa::kErrorTimeout, kRes);
        int32_t opened = -1;
        EXPECT_EQ(KELVOR_OpenSpecifiedCard(session, c.card, &opened), c.expected);
        EXPECT_EQ(Writes(), c.writes);
        visa.Reset();
    }
}

TEST_F(CardOpen, RejectsUnknownSessionAndNullOutput) {
    Add("QL710");
    int32_t opened = -1;
    EXPECT_EQ(KELVOR_OpenSpecifiedCard(session + 7, 0, &opened), KELVOR_E_HANDLE);
    EXPECT_EQ(KELVOR_OpenSpecifiedCard(0, 0, &opened), KELVOR_E_HANDLE);
    EXPECT_EQ(KELVOR_OpenSpecifiedCard(session, 0, nullptr), KELVOR_E_PARAMETER);
    // A bad handle or a null output ends the call before any VISA call on the resource.
    EXPECT_TRUE(visa.CallsFor(kRes).empty());
}

}  // namespace

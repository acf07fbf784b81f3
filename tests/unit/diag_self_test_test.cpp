/*
 * Exercises the diagnostic calls KELVOR_SelfTest, KELVOR_SPILoopTestInfo and
 * KELVOR_BoardInPlaceInfo for the binary-frame models (QL710, QL710B, QL712, QL713, QL751-PGU) and
 * the SCPI models (QL711, QL713B, QL713H). Frame models are scripted as ordered frame/reply pairs
 * with Script, each reply answering its frame once. A test can therefore fix the whole exchange: a
 * board or version read, optional device-information and card-type reads, then the loop-back
 * frame. Each test compares the status, the text or values the call filled, and the exact sequence
 * of frames written. Text and value buffers are pre-filled with '#' or a sentinel so that writes
 * past the expected end show.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "fixtures.h"
#include "kelvor.h"
#include "visa/visa_types.h"

using namespace kelvor;
using testing_support::Bytes;
using testing_support::ExchangeLockIsFree;

namespace {

constexpr char kRes[] = "USB0::0x1AB1::0x0E11::ST1::INSTR";
const std::string kReadBoards = Bytes({0x0A, 0, 0, 0});
const std::string kReadVersion = Bytes({0x0B, 0, 0, 0});
const std::string kReadDeviceInfo = Bytes({0x08, 0, 0, 0});
const std::string kReadCard1Type = Bytes({0x11, 0, 0, 0});
const std::string kLoopCards = Bytes({0x0C, 0x01, 0, 0});
const std::string kLoopRf = Bytes({0x0C, 0x02, 0, 0});
const std::string kLoopAdapter = Bytes({0x0C, 0x04, 0, 0});  // also card 2's presence query
const std::string kStateQuery = ":DIAGnostic:TEST:CARD:STATe?\n";
const std::string kSpiLoopQuery = ":DIAGnostic:TEST:CARD:SPILOOP?\n";
const std::string kBoardsQuery = ":DIAGnostic:TEST:CARD:BIP?\n";
const std::string kSuccess = "SelfTest Success!\n";
// Sentinel placed in every value entry before a call; an entry still holding it was never written.
constexpr int32_t kUntouched = -7;

// A reply frame: two code bytes, then `data` from byte 2 on.
std::string Reply(std::initializer_list<int> data) { return Bytes({0x0C, 0}) + Bytes(data); }

std::string SlotMask(uint32_t mask) {
    // Bytes 2-4 carry a 24-bit slot mask, low byte first, so bit j set marks slot j (counted from
    // 0) as fitted.
    return Bytes({0x0A, 0, int(mask & 0xFF), int((mask >> 8) & 0xFF), int(mask >> 16)});
}

// A device-information reply (extended layout) with the model code at bytes 10-11 and the
// hardware version of slot 6 at byte 74.
std::string DeviceInfo(uint16_t modelCode, int slot6Hardware) {
    // Zero-filled, so every field other than the two set below reads as 0.
    std::string r(76, '\0');
    // Stored high byte first: 0x041A gives byte 10 = 0x04 and byte 11 = 0x1A.
    r[10] = char(modelCode >> 8), r[11] = char(modelCode & 0xFF);
    r[74] = char(slot6Hardware);
    return r;
}

using Exchange = std::pair<std::string, std::string>;  // frame written, reply

class SelfTestBase : public testing_support::InstrumentTest {
protected:
    InstrumentRecord &Instrument(const char *model, int major = 3, int minor = 6) {
        InstrumentRecord &record = Install(kRes, model);
        // Firmware defaults to 3.6. The QL710 cases show 2.05 skipping the loop-back step while
        // 3.6 runs it.
        record.firmwareMajor = static_cast<uint16_t>(major);
        record.firmwareMinor = static_cast<uint16_t>(minor);
        return record;
    }
    // Each exchange answers its frame once, in order.
    void Script(const std::vector<Exchange> &exchanges) {
        // Count 1 per reply, so a frame listed twice, like the adapter frame, gets its replies in
        // the listed order.
        for (const auto &[frame, reply] : exchanges) visa.OnWrite(kRes, frame, reply, 1);
    }
    std::vector<std::string> FramesOf(const std::vector<Exchange> &exchanges) {
        // The expected write sequence is the script's frames in order, so an unsent or extra frame
        // fails the comparison.
        std::vector<std::string> frames;
        for (const auto &e : exchanges) frames.push_back(e.first);
        return frames;
    }
    char text[600];
    // Filling with '#' rather than zeros makes both the written terminator and any byte beyond it
    // visible.
    void ClearText() { std::memset(text, '#', sizeof text); }
};

// ---------------------------------------------------------------------------------------------
// KELVOR_SelfTest, frame models

class SelfTest : public SelfTestBase {};

TEST_F(SelfTest, MatrixBoardsPassWhenEveryFittedBoardLoopsBack) {
    struct Case {
        const char *name;
        const char *model;
        int major, minor;
        int32_t testKind;
        std::vector<Exchange> exchanges;
        int32_t status;
        std::string text;
    };
    const std::string fail = "Spi Loop Back Fail\n";
    // A fitted slot fails when its loop-back bit is 0, and bits of empty slots are ignored. Mask
    // 0b00101 with reply 0b00001 fails on slot 2, while mask 0b00001 with the same reply passes.
    // QL713 ignores the test kind, so kind 2 takes the board path. On QL712 each slot has a nibble
    // at byte 2 + j / 2, low for even j and high for odd, and all four bits must be set. Slot 20
    // with 0xE in byte 12's low nibble fails.
    const Case cases[] = {
        {"QL710 slots 0 and 2 good",
         "QL710",
         3,
         6,
         0,
         {{kReadBoards, SlotMask(0b00101)}, {kLoopCards, Reply({0b00101})}},
         0,
         kSuccess},
        {"QL710 slot 2 bad",
         "QL710",
         3,
         6,
         0,
         {{kReadBoards, SlotMask(0b00101)}, {kLoopCards, Reply({0b00001})}},
         KELVOR_E_SPI_LOOPBACK,
         fail},
        {"QL710 bad line of an empty slot",
         "QL710",
         3,
         6,
         0,
         {{kReadBoards, SlotMask(0b00001)}, {kLoopCards, Reply({0b00001})}},
         0,
         kSuccess},
        {"QL710B slot 4 bad",
         "QL710B",
         2,
         7,
         0,
         {{kReadBoards, SlotMask(0b10000)}, {kLoopCards, Reply({0b01111})}},
         KELVOR_E_SPI_LOOPBACK,
         fail},
        {"QL710 firmware 2.05 has no loop-back",
         "QL710",
         2,
         5,
         0,
         {{kReadBoards, SlotMask(0b00001)}},
         0,
         kSuccess},
        {"QL710B firmware 2.00 has no loop-back",
         "QL710B",
         2,
         0,
         0,
         {{kReadBoards, SlotMask(0b00001)}},
         0,
         kSuccess},
        {"QL713 good",
         "QL713",
         1,
         0,
         0,
         {{kReadBoards, SlotMask(1)}, {kLoopCards, Reply({1})}},
         0,
         kSuccess},
        {"QL713 bad, kind 2 taken as 0",
         "QL713",
         1,
         0,
         2,
         {{kReadBoards, SlotMask(1)}, {kLoopCards, Reply({0xFE})}},
         KELVOR_E_SPI_LOOPBACK,
         fail},
        // QL712: result j is a nibble; slot 3 is the high nibble of byte 3.
        {"QL712 slot 3 good",
         "QL712",
         2,
         0,
         0,
         {{kReadBoards, SlotMask(1u << 3)}, {kLoopCards, Reply({0x00, 0xF0})}},
         0,
         kSuccess},
        {"QL712 slot 3 bad",
         "QL712",
         2,
         0,
         1,
         {{kReadBoards, SlotMask(1u << 3)}, {kLoopCards, Reply({0xFF, 0x0F})}},
         KELVOR_E_SPI_LOOPBACK,
         fail},
        {"QL712 slots 0 and 20 good",
         "QL712",
         2,
         0,
         0,
         {{kReadBoards, SlotMask(1u | 1u << 20)},
          {kLoopCards, Reply({0x0F, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x0F})}},
         0,
         kSuccess},
        {"QL712 slot 20 bad (low nibble of byte 12)",
         "QL712",
         2,
         0,
         0,
         {{kReadBoards, SlotMask(1u << 20)},
          {kLoopCards, Reply({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE})}},
         KELVOR_E_SPI_LOOPBACK,
         fail},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        InstrumentRecord &record = Instrument(c.model, c.major, c.minor);
        Script(c.exchanges);
        ClearText();
        // The status and the message must agree: KELVOR_E_SPI_LOOPBACK always comes with the
        // loop-back failure text.
        EXPECT_EQ(KELVOR_SelfTest(record.session, c.testKind, text, sizeof text), c.status);
        EXPECT_EQ(std::string(text), c.text);
        // Cases for old firmware script no loop-back reply, and this exact comparison proves the
        // loop-back frame was never sent.
        EXPECT_EQ(visa.Writes(kRes), FramesOf(c.exchanges));
        EXPECT_TRUE(ExchangeLockIsFree());
    }
}

TEST_F(SelfTest, RfCardPassesWhenItsLinesLoopBack) {
    struct Case {
        int rfCode;  // card 1 type: 3 -> 8 (2 lines), 0 -> 9 (4 lines), 12 -> 7 (4 lines)
        int loop;
        int32_t status;
        std::string text;
    };
    const std::string fail = "RF Board Spi Loop Back Fail\n";
    // The 2-line card passes on bits 0-1 (0x03). 4-line cards need bits 0-3, and 0x07 and 0xF7
    // each lack one of them.
    const Case cases[] = {
        {3, 0x03, 0, kSuccess},
        {3, 0x01, KELVOR_E_SPI_LOOPBACK, fail},
        {0, 0x07, KELVOR_E_SPI_LOOPBACK, fail},
        {0, 0x0F, 0, kSuccess},
        {12, 0xF7, KELVOR_E_SPI_LOOPBACK, fail},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("RF code " + std::to_string(c.rfCode) + ", loop " + std::to_string(c.loop));
        SetUp();
        InstrumentRecord &record = Instrument("QL710");
        // The RF path reads the boards, then device information with hardware version 10 at byte
        // 74, then card 1's type, and only then loops the RF lines.
        const std::vector<Exchange> exchanges = {
            {kReadBoards, SlotMask(1u << 5)},  // slot 6 (counted from 1) holds the RF card
            {kReadDeviceInfo, DeviceInfo(0x041A, 10)},
            {kReadCard1Type, Reply({c.rfCode})},
            {kLoopRf, Reply({c.loop})},
        };
        Script(exchanges);
        ClearText();
        EXPECT_EQ(KELVOR_SelfTest(record.session, 1, text, sizeof text), c.status);
        EXPECT_EQ(std::string(text), c.text);
        EXPECT_EQ(visa.Writes(kRes), FramesOf(exchanges));
    }
}

TEST_F(SelfTest, AdapterPlatePassesOnBit0) {
    // Only bit 0 of the loop-back reply decides: 0x01 and 0xFF pass, 0x00 and 0xFE fail.
    for (int loop : {0x01, 0xFF, 0x00, 0xFE}) {
        SCOPED_TRACE(loop);
        SetUp();
        InstrumentRecord &record = Instrument("QL710B");
        // The adapter frame goes out twice, first as the presence query answered with 1, then as
        // the loop-back itself.
        const std::vector<Exchange> exchanges = {
            {kLoopAdapter, Reply({1})},  // card 2 present
            {kReadDeviceInfo, DeviceInfo(0x041B, 0)},
            {kLoopAdapter, Reply({loop})},
        };
        Script(exchanges);
        ClearText();
        const bool good = loop & 1;
        EXPECT_EQ(KELVOR_SelfTest(record.session, 2, text, sizeof text),
                  good ? 0 : KELVOR_E_SPI_LOOPBACK);
        EXPECT_EQ(std::string(text), good ? kSuccess : "Adapter Plate Spi Loop Back Fail\n");
        EXPECT_EQ(visa.Writes(kRes), FramesOf(exchanges));
    }
}

TEST_F(SelfTest, AFailedLoopBackExchangeIsANetworkFailure) {
    struct Case {
        int32_t testKind;
        const char *function;  // "" for a reply FF FF FF FF
    };
    const Case cases[] = {{0, "viRead"}, {0, "viWrite"}, {0, ""}, {1, "viRead"}, {2, "viWrite"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.testKind) + " " + c.function);
        SetUp();
        InstrumentRecord &record = Instrument("QL710");
        std::vector<Exchange> exchanges;
        std::string loop;
        if (c.testKind == 0) {
            exchanges = {{kReadBoards, SlotMask(1)}};
            loop = kLoopCards;
        } else if (c.testKind == 1) {
            exchanges = {{kReadBoards, SlotMask(1u << 5)},
                         {kReadDeviceInfo, DeviceInfo(0x041A, 12)},
                         {kReadCard1Type, Reply({9})}};
            loop = kLoopRf;
        } else {
            exchanges = {{kLoopAdapter, Reply({1})}, {kReadDeviceInfo, DeviceInfo(0x041A, 0)}};
            loop = kLoopAdapter;
        }
        Script(exchanges);
        // The loop-back is the exchange right after the scripted ones, so failing the function
        // after `before` calls hits only the loop-back's write or read.
        const int before = static_cast<int>(exchanges.size());
        if (*c.function)
            visa.Fail(c.function, visa::kErrorIo, kRes, 1, before);
        else
            visa.OnWrite(kRes, loop, Bytes({0xFF, 0xFF, 0xFF, 0xFF}), 1);
        ClearText();
        EXPECT_EQ(KELVOR_SelfTest(record.session, c.testKind, text, sizeof text),
                  KELVOR_E_RECEIVE_FAIL);
        // Every kind reports the same network message, unlike the card-open failures below.
        EXPECT_EQ(std::string(text), "Network Communicate Fail!\n");
        EXPECT_TRUE(ExchangeLockIsFree());
    }
}

TEST_F(SelfTest, CardOpenFailuresComeBackWithTheirMessage) {
    struct Case {
        const char *name;
        const char *model;
        int32_t testKind;
        std::vector<Exchange> exchanges;
        const char *failing;  // VISA function that fails on the first call, or ""
        int32_t status;
        std::string text;
    };
    // Mask 0b11111 leaves the RF slot's bit 5 clear. Hardware 9 at byte 74 is refused where 10 is
    // accepted. An all-0xFF board reply, RF code 5 and device code 0x041C each return their own
    // error with an empty text, and kinds 3 and -1 are rejected before any exchange.
    const Case cases[] = {
        {"no board",
         "QL710",
         0,
         {{kReadBoards, SlotMask(0)}},
         "",
         KELVOR_E_NO_TYPE0_CARD,
         "No Card In Specified Slot!\n"},
        {"no RF board",
         "QL710",
         1,
         {{kReadBoards, SlotMask(0b11111)}},
         "",
         KELVOR_E_NO_TYPE1_CARD,
         "No Card In KW5 Slot!\n"},
        {"no adapter plate",
         "QL710B",
         2,
         {{kLoopAdapter, Reply({0})}},
         "",
         KELVOR_E_NO_TYPE2_CARD,
         "No Card In Adapter Board Slot!\n"},
        {"old RF hardware",
         "QL710",
         1,
         {{kReadBoards, SlotMask(1u << 5)}, {kReadDeviceInfo, DeviceInfo(0x041A, 9)}},
         "",
         KELVOR_E_NOT_SUPPORTED,
         "HardWare Version is not supported! please update MCU software!\n"},
        {"RF card on a model without one",
         "QL751-PGU",
         1,
         {},
         "",
         KELVOR_E_UNKNOWN_CARD_TYPE,
         "Card Type Error!\n"},
        {"write fails", "QL713", 0, {}, "viWrite", KELVOR_E_SEND_FAIL, "Communicate Fail!\n"},
        {"read fails", "QL712", 0, {}, "viRead", KELVOR_E_RECEIVE_FAIL, "Communicate Fail!\n"},
        {"adapter reply",
         "QL710",
         0,
         {{kReadBoards, Bytes({0xFF, 0xFF, 0xFF, 0xFF})}},
         "",
         KELVOR_E_ADAPTER,
         ""},
        {"unknown RF code",
         "QL710",
         1,
         {{kReadBoards, SlotMask(1u << 5)},
          {kReadDeviceInfo, DeviceInfo(0x041A, 10)},
          {kReadCard1Type, Reply({5})}},
         "",
         KELVOR_E_RF_DEVICE_TYPE,
         ""},
        {"unknown card 2 device",
         "QL710",
         2,
         {{kLoopAdapter, Reply({1})}, {kReadDeviceInfo, DeviceInfo(0x041C, 0)}},
         "",
         KELVOR_E_DEVICE_TYPE2,
         ""},
        {"kind 3", "QL710", 3, {}, "", KELVOR_E_PARAMETER, ""},
        {"kind -1", "QL710B", -1, {}, "", KELVOR_E_PARAMETER, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        InstrumentRecord &record = Instrument(c.model);
        Script(c.exchanges);
        if (*c.failing) visa.Fail(c.failing, visa::kErrorIo, kRes);
        ClearText();
        EXPECT_EQ(KELVOR_SelfTest(record.session, c.testKind, text, sizeof text), c.status);
        EXPECT_EQ(std::string(text), c.text);
        // No loop-back frame follows a failed card open.
        for (const std::string &frame : visa.Writes(kRes)) {
            EXPECT_NE(frame, kLoopCards);
            EXPECT_NE(frame, kLoopRf);
        }
        EXPECT_TRUE(ExchangeLockIsFree());
    }
}

TEST_F(SelfTest, TheTextIsCutToTheCallersSize) {
    struct Case {
        uint32_t size;
        std::string expected;  // then a NUL, then the '#' fill
    };
    // The success message is 18 characters. Size 19 fits it with its NUL, 18 drops the newline, 10
    // keeps 9 characters and 1 writes only the NUL.
    const Case cases[] = {
        {600, kSuccess}, {19, kSuccess}, {18, "SelfTest Success!"}, {10, "SelfTest "}, {1, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.size);
        SetUp();
        InstrumentRecord &record = Instrument("QL713");
        Script({{kReadBoards, SlotMask(1)}, {kLoopCards, Reply({1})}});
        ClearText();
        ASSERT_EQ(KELVOR_SelfTest(record.session, 0, text, c.size), 0);
        EXPECT_EQ(std::string(text), c.expected);
        // The byte after the NUL keeps its fill, so nothing beyond the terminator is written.
        EXPECT_EQ(text[c.expected.size() + 1], '#');
    }

    // Size 0 and a NULL text: the test runs, nothing is written.
    SetUp();
    InstrumentRecord &record = Instrument("QL713");
    // Scripted without a count, these replies answer both runs below, which fail on the zero
    // loop-back reply.
    visa.OnWrite(kRes, kReadBoards, SlotMask(1));
    visa.OnWrite(kRes, kLoopCards, Reply({0}));
    ClearText();
    EXPECT_EQ(KELVOR_SelfTest(record.session, 0, text, 0), KELVOR_E_SPI_LOOPBACK);
    EXPECT_EQ(text[0], '#');
    EXPECT_EQ(KELVOR_SelfTest(record.session, 0, nullptr, 512), KELVOR_E_SPI_LOOPBACK);
    // Two frames per run: both runs did the full exchange even with no text to fill.
    EXPECT_EQ(visa.Writes(kRes).size(), 4u);
}

TEST_F(SelfTest, UnknownSessionWritesNothing) {
    InstrumentRecord &record = Instrument("QL710");
    ClearText();
    EXPECT_EQ(KELVOR_SelfTest(0, 0, text, sizeof text), KELVOR_E_HANDLE);
    EXPECT_EQ(KELVOR_SelfTest(record.session + 1, 0, text, sizeof text), KELVOR_E_HANDLE);
    // A bad handle returns before the text is touched or anything is sent.
    EXPECT_EQ(text[0], '#');
    EXPECT_TRUE(visa.Writes(kRes).empty());
}

// ---------------------------------------------------------------------------------------------
// KELVOR_SelfTest, SCPI models

TEST_F(SelfTest, ScpiModelsHandBackTheInstrumentsReply) {
    for (const char *model : {"QL711", "QL713B", "QL713H"}) {
        SCOPED_TRACE(model);
        SetUp();
        InstrumentRecord &record = Instrument(model);
        visa.OnWrite(kRes, kStateQuery, "0,FAIL slot 2\r\n");
        ClearText();
        // The reply is not judged: the status is the query's.
        EXPECT_EQ(KELVOR_SelfTest(record.session, 2, text, sizeof text), 0);
        // The reply is copied byte for byte, its line ending included.
        EXPECT_EQ(std::string(text), "0,FAIL slot 2\r\n");
        // SCPI models send the state query whatever the test kind.
        EXPECT_EQ(visa.Writes(kRes), std::vector<std::string>{kStateQuery});
    }
}

TEST_F(SelfTest, ScpiRepliesStayWithinTheCallersSize) {
    InstrumentRecord &record = Instrument("QL713B");
    // Count 3 answers the three calls below.
    visa.OnWrite(kRes, kStateQuery, "PASS\n", 3);
    ClearText();
    ASSERT_EQ(KELVOR_SelfTest(record.session, 0, text, 4), 0);
    // Size 4 holds three characters and the NUL; text[4] shows nothing was written past it.
    EXPECT_EQ(std::string(text), "PAS");
    EXPECT_EQ(text[4], '#');
    ClearText();
    ASSERT_EQ(KELVOR_SelfTest(record.session, 0, text, 0), 0);
    EXPECT_EQ(text[0], '#');
    ASSERT_EQ(KELVOR_SelfTest(record.session, 0, nullptr, 100), 0);

    // A reply longer than one read arrives whole and terminated.
    visa.OnWrite(kRes, kStateQuery, std::string(1500, 'x'));
    char big[2048];
    std::memset(big, '#', sizeof big);
    ASSERT_EQ(KELVOR_SelfTest(record.session, 0, big, sizeof big), 0);
    EXPECT_EQ(std::string(big), std::string(1500, 'x'));
}

TEST_F(SelfTest, AFailedScpiQueryLeavesAnEmptyText) {
    for (const char *function : {"viWrite", "viRead"}) {
        SCOPED_TRACE(function);
        SetUp();
        InstrumentRecord &record = Instrument("QL711");
        visa.OnWrite(kRes, kStateQuery, "PASS\n");
        visa.Fail(function, visa::kErrorTimeout, kRes);
        ClearText();
        EXPECT_EQ(KELVOR_SelfTest(record.session, 0, text, sizeof text),
                  std::string(function) == "viWrite" ? KELVOR_E_SEND_FAIL : KELVOR_E_RECEIVE_FAIL);
        // The text is emptied even when the query fails.
        EXPECT_EQ(std::string(text), "");
    }
}

// ---------------------------------------------------------------------------------------------
// KELVOR_SPILoopTestInfo

class LoopTestInfo : public SelfTestBase {
protected:
    // 32 entries leave room for the 21 QL712 positions plus an untouched entry after them.
    int32_t values[32];
    int32_t positions = kUntouched;
    void ClearValues() {
        for (int32_t &v : values) v = kUntouched;
        positions = kUntouched;
    }
    // Copies the first n values for comparison with a case's expected list.
    std::vector<int32_t> First(size_t n) const { return {values, values + n}; }
};

TEST_F(LoopTestInfo, FrameModelsReportEachPosition) {
    struct Case {
        const char *name;
        const char *model;
        int32_t testKind;
        std::string versionReply;
        std::string loopFrame, loopReply;
        std::vector<int32_t> expected;  // the values, then an untouched entry
        int32_t positions;
    };
    // Instrument(model, 0, 0) clears the cached firmware version, so the version frame's reply
    // decides. Each position gets one value: QL710 five loop bits, with 0b10110 giving 0,1,1,0,1,
    // and the adapter and QL713 one bit. QL712 gets twenty-one nibbles read low then high from
    // byte 2, so 0x10 gives 0 then 1 and 0x65 gives only its low 5.
    const Case cases[] = {
        {"QL710 boards",
         "QL710",
         0,
         Bytes({0x0B, 0, 0, 0, 3, 6}),
         kLoopCards,
         Reply({0b10110}),
         {0, 1, 1, 0, 1},
         5},
        {"QL710B adapter",
         "QL710B",
         2,
         Bytes({0x0B, 0, 0, 0, 2, 5}),
         kLoopAdapter,
         Reply({0xFF}),
         {1},
         1},
        {"QL713 board", "QL713", 0, Bytes({0x0B, 0, 1, 2}), kLoopCards, Reply({0xFF}), {1}, 1},
        {"QL712 nibbles",
         "QL712",
         0,
         Bytes({0x0B, 0, 2, 0}),
         kLoopCards,
         Reply({0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE, 0x21, 0x43, 0x65}),
         {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 1, 2, 3, 4, 5},
         21},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        InstrumentRecord &record = Instrument(c.model, 0, 0);
        Script({{kReadVersion, c.versionReply}, {c.loopFrame, c.loopReply}});
        ClearValues();
        ASSERT_EQ(KELVOR_SPILoopTestInfo(record.session, c.testKind, values, &positions), 0);
        EXPECT_EQ(First(c.expected.size()), c.expected);
        EXPECT_EQ(values[c.expected.size()], kUntouched);
        EXPECT_EQ(positions, c.positions);
        // One version read, then one loop-back frame; the board read of KELVOR_SelfTest is not
        // part of this call.
        EXPECT_EQ(visa.Writes(kRes), (std::vector<std::string>{kReadVersion, c.loopFrame}));
    }
}

TEST_F(LoopTestInfo, RfCardGivesOneVerdictByItsLineCount) {
    struct Case {
        uint32_t cardType;
        int loop;
        int32_t status, verdict;
    };
    // Types 8 and 10 pass on 0x03, and 8 fails on 0x02. Types 7 and 9 fail with one of the four
    // low bits clear. Types 6 and 14 return an RF device-type error and store no verdict.
    const Case cases[] = {
        {10, 0x03, 0, 1},
        {8, 0x02, 0, 0},
        {11, 0xFF, 0, 1},
        {9, 0x07, 0, 0},
        {13, 0x0F, 0, 1},
        {7, 0x0E, 0, 0},
        {12, 0x0F, 0, 1},
        {6, 0xFF, KELVOR_E_RF_DEVICE_TYPE, kUntouched},
        {14, 0xFF, KELVOR_E_RF_DEVICE_TYPE, kUntouched},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("type " + std::to_string(c.cardType) + " loop " + std::to_string(c.loop));
        SetUp();
        InstrumentRecord &record = Instrument("QL710");
        record.cards[1].cardType = c.cardType;  // as card open left it
        Script({{kReadVersion, Bytes({0x0B, 0, 0, 0, 3, 6})}, {kLoopRf, Reply({c.loop})}});
        ClearValues();
        EXPECT_EQ(KELVOR_SPILoopTestInfo(record.session, 1, values, &positions), c.status);
        EXPECT_EQ(values[0], c.verdict);
        EXPECT_EQ(values[1], kUntouched);
        // positionCount is 1 even when the card type is rejected.
        EXPECT_EQ(positions, 1);
        EXPECT_EQ(visa.Writes(kRes), (std::vector<std::string>{kReadVersion, kLoopRf}));
    }
}

TEST_F(LoopTestInfo, TestsTheModelOrFirmwareLacks) {
    struct Case {
        const char *name;
        const char *model;
        int32_t testKind;
        std::string versionReply;
        std::vector<std::string> frames;  // written
        int32_t status;
        int32_t positions;
    };
    const std::string v306 = Bytes({0x0B, 0, 0, 0, 3, 6});
    // Every case writes the version frame first. Old firmware and models without the requested
    // card return KELVOR_E_NOT_SUPPORTED: QL710 and QL710B still report 5 positions, the other
    // cases 0. The adapter on QL713 and the boards of QL751-PGU still send their loop-back frame
    // before failing. Kinds outside 0..2 return a slot-number error and leave positionCount
    // untouched.
    const Case cases[] = {
        {"QL710 firmware 2.05",
         "QL710",
         0,
         Bytes({0x0B, 0, 0, 0, 2, 5}),
         {kReadVersion},
         KELVOR_E_NOT_SUPPORTED,
         5},
        {"QL710B firmware 2.06",
         "QL710B",
         0,
         Bytes({0x0B, 0, 2, 6, 0, 0}),
         {kReadVersion},
         KELVOR_E_NOT_SUPPORTED,
         5},
        {"RF card on QL712", "QL712", 1, v306, {kReadVersion}, KELVOR_E_NOT_SUPPORTED, 0},
        {"adapter on QL713",
         "QL713",
         2,
         v306,
         {kReadVersion, kLoopAdapter},
         KELVOR_E_NOT_SUPPORTED,
         0},
        {"boards of an unknown model",
         "QL751-PGU",
         0,
         v306,
         {kReadVersion, kLoopCards},
         KELVOR_E_NOT_SUPPORTED,
         0},
        {"kind 3", "QL710", 3, v306, {kReadVersion}, KELVOR_E_SLOT_NUMBER, kUntouched},
        {"kind -1", "QL712", -1, v306, {kReadVersion}, KELVOR_E_SLOT_NUMBER, kUntouched},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        InstrumentRecord &record = Instrument(c.model, 0, 0);
        // All three replies are scripted, so a frame missing from c.frames was not sent rather
        // than left unanswered.
        Script({{kReadVersion, c.versionReply},
                {kLoopCards, Reply({0xFF})},
                {kLoopAdapter, Reply({0xFF})}});
        ClearValues();
        EXPECT_EQ(KELVOR_SPILoopTestInfo(record.session, c.testKind, values, &positions), c.status);
        // In no case here is a value stored, even when a loop-back reply arrived.
        EXPECT_EQ(values[0], kUntouched);
        EXPECT_EQ(positions, c.positions);
        EXPECT_EQ(visa.Writes(kRes), c.frames);
    }
}

TEST_F(LoopTestInfo, ScpiModelsReadTheLoopBackQuery) {
    struct Case {
        const char *model;
        std::string reply;
        std::vector<int32_t> expected;
        int32_t positions;
    };
    // Replies are parsed as comma-separated integers. Leading spaces and trailing text are
    // ignored, and text with no number gives 0, so " -12abc" gives -12 and "x" gives 0. QL711
    // reports 4 positions and QL713B/QL713H 1 whatever the reply holds, even when it is empty.
    const Case cases[] = {
        {"QL713B", " -12abc\n", {-12}, 1}, {"QL713H", "x", {0}, 1},
        {"QL713H", "255\n", {255}, 1},     {"QL711", "1,0,1,1\n", {1, 0, 1, 1}, 4},
        {"QL711", "1,0", {1, 0}, 4},       {"QL711", "", {}, 4},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.model) + " '" + c.reply + "'");
        SetUp();
        InstrumentRecord &record = Instrument(c.model);
        visa.OnWrite(kRes, kSpiLoopQuery, c.reply);
        ClearValues();
        ASSERT_EQ(KELVOR_SPILoopTestInfo(record.session, 0, values, &positions), 0);
        EXPECT_EQ(First(c.expected.size()), c.expected);
        EXPECT_EQ(values[c.expected.size()], kUntouched);
        EXPECT_EQ(positions, c.positions);
        EXPECT_EQ(visa.Writes(kRes), std::vector<std::string>{kSpiLoopQuery});
    }
}

TEST_F(LoopTestInfo, FailuresAreReturnedWithNothingStored) {
    struct Case {
        const char *model;
        const char *function;
        int after;
        int32_t status;
    };
    const Case cases[] = {
        {"QL710", "viRead", 0, KELVOR_E_RECEIVE_FAIL},   // version read
        {"QL710", "viWrite", 1, KELVOR_E_SEND_FAIL},     // loop-back
        {"QL713B", "viRead", 0, KELVOR_E_RECEIVE_FAIL},  // query
        {"QL711", "viWrite", 0, KELVOR_E_SEND_FAIL},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.model) + " " + c.function);
        SetUp();
        InstrumentRecord &record = Instrument(c.model, 0, 0);
        // Frame replies and the SCPI query reply are both scripted, so each model reaches its own
        // failing exchange.
        Script({{kReadVersion, Bytes({0x0B, 0, 0, 0, 3, 6})}, {kLoopCards, Reply({0xFF})}});
        visa.OnWrite(kRes, kSpiLoopQuery, "1,1,1,1");
        visa.Fail(c.function, visa::kErrorIo, kRes, 1, c.after);
        ClearValues();
        EXPECT_EQ(KELVOR_SPILoopTestInfo(record.session, 0, values, &positions), c.status);
        // No value is stored when any exchange fails.
        EXPECT_EQ(values[0], kUntouched);
        EXPECT_TRUE(ExchangeLockIsFree());
    }

    SetUp();
    InstrumentRecord &record = Instrument("QL710");
    ClearValues();
    EXPECT_EQ(KELVOR_SPILoopTestInfo(0, 0, values, &positions), KELVOR_E_HANDLE);
    EXPECT_EQ(KELVOR_SPILoopTestInfo(record.session, 0, nullptr, &positions), KELVOR_E_PARAMETER);
    // A bad handle or null values array returns before positionCount is written or any frame is
    // sent.
    EXPECT_EQ(positions, kUntouched);
    EXPECT_TRUE(visa.Writes(kRes).empty());
    // positionCount may be left out.
    Script({{kReadVersion, Bytes({0x0B, 0, 0, 0, 3, 6})}, {kLoopAdapter, Reply({1})}});
    EXPECT_EQ(KELVOR_SPILoopTestInfo(record.session, 2, values, nullptr), 0);
    // Bit 0 of the adapter reply 1 gives the single value 1.
    EXPECT_EQ(values[0], 1);
}

// ---------------------------------------------------------------------------------------------
// KELVOR_BoardInPlaceInfo

class BoardsInPlace : public LoopTestInfo {};

TEST_F(BoardsInPlace, FrameModelsGiveOneValuePerSlotAndOneMore) {
    struct Case {
        const char *model;
        std::string reply;
        std::vector<int32_t> expected;
        int32_t slots;
    };
    // Frame models store one bit per slot, plus one more, from the mask at bytes 2-4, low byte
    // first. QL710 reads bits 0-6 of 0b1000101 as 1,0,1,0,0,0,1, and QL710B's 0x80 sets only bit
    // 7, so it gets all zeros. QL712 puts 0x80 at bit 15 and 0x20 at bit 21. Bytes past the mask
    // are ignored, and QL751-PGU stores byte 2 whole (0x5A) and reports 0 slots.
    const Case cases[] = {
        {"QL710", Bytes({0x0A, 0, 0b1000101, 0xFF}), {1, 0, 1, 0, 0, 0, 1}, 6},
        {"QL710B", Bytes({0x0A, 0, 0x80}), {0, 0, 0, 0, 0, 0, 0}, 6},
        {"QL713", Bytes({0x0A, 0, 0x03, 0, 0}), {1, 1}, 1},
        {"QL712",
         Bytes({0x0A, 0, 0x01, 0x80, 0x20, 0xFF}),
         {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1},
         21},
        {"QL751-PGU", Bytes({0x0A, 0, 0x5A, 1}), {0x5A}, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.model);
        SetUp();
        InstrumentRecord &record = Instrument(c.model);
        visa.OnWrite(kRes, kReadBoards, c.reply);
        ClearValues();
        // The result is the number of reply bytes.
        EXPECT_EQ(KELVOR_BoardInPlaceInfo(record.session, values, &positions),
                  static_cast<int32_t>(c.reply.size()));
        EXPECT_EQ(First(c.expected.size()), c.expected);
        EXPECT_EQ(values[c.expected.size()], kUntouched);
        EXPECT_EQ(positions, c.slots);
        EXPECT_EQ(visa.Writes(kRes), std::vector<std::string>{kReadBoards});
    }
}

TEST_F(BoardsInPlace, AFailedExchangeStillFillsTheValuesWithZeros) {
    struct Case {
        const char *function;  // "" for a reply FF FF FF FF
        int32_t status;
    };
    const Case cases[] = {
        {"viWrite", KELVOR_E_SEND_FAIL}, {"viRead", KELVOR_E_RECEIVE_FAIL}, {"", KELVOR_E_ADAPTER}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.function);
        SetUp();
        InstrumentRecord &record = Instrument("QL710");
        if (*c.function) {
            visa.OnWrite(kRes, kReadBoards, SlotMask(0xFF));
            visa.Fail(c.function, visa::kErrorIo, kRes);
        } else {
            visa.OnWrite(kRes, kReadBoards, Bytes({0xFF, 0xFF, 0xFF, 0xFF}));
        }
        ClearValues();
        EXPECT_EQ(KELVOR_BoardInPlaceInfo(record.session, values, &positions), c.status);
        // On every failure, an all-0xFF reply included, the seven QL710 values are zeroed and 6
        // slots reported; the eighth entry stays untouched.
        EXPECT_EQ(First(8), (std::vector<int32_t>{0, 0, 0, 0, 0, 0, 0, kUntouched}));
        EXPECT_EQ(positions, 6);
    }
}

TEST_F(BoardsInPlace, ScpiModelsReadTheBoardQuery) {
    struct Case {
        const char *model;
        std::string reply;
        std::vector<int32_t> expected;
        int32_t slots;
    };
    // QL711 always reports 4 slots and QL713B/QL713H 1, however many values the reply holds.
    const Case cases[] = {
        {"QL711", "1,1,0,1\n", {1, 1, 0, 1}, 4},
        {"QL711", "1,1", {1, 1}, 4},
        {"QL713B", "1\n", {1}, 1},
        {"QL713H", "0", {0}, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.model) + " '" + c.reply + "'");
        SetUp();
        InstrumentRecord &record = Instrument(c.model);
        visa.OnWrite(kRes, kBoardsQuery, c.reply);
        ClearValues();
        // SCPI queries return 0 on success rather than a byte count.
        ASSERT_EQ(KELVOR_BoardInPlaceInfo(record.session, values, &positions), 0);
        EXPECT_EQ(First(c.expected.size()), c.expected);
        EXPECT_EQ(values[c.expected.size()], kUntouched);
        EXPECT_EQ(positions, c.slots);
        EXPECT_EQ(visa.Writes(kRes), std::vector<std::string>{kBoardsQuery});
    }

    SetUp();
    InstrumentRecord &record = Instrument("QL713B");
    visa.Fail("viRead", visa::kErrorTimeout, kRes);
    visa.OnWrite(kRes, kBoardsQuery, "1\n");
    ClearValues();
    EXPECT_EQ(KELVOR_BoardInPlaceInfo(record.session, values, &positions), KELVOR_E_RECEIVE_FAIL);
    // Unlike the frame path, a failed SCPI query leaves the values untouched.
    EXPECT_EQ(values[0], kUntouched);
}

TEST_F(BoardsInPlace, BadArguments) {
    InstrumentRecord &record = Instrument("QL713");
    ClearValues();
    EXPECT_EQ(KELVOR_BoardInPlaceInfo(0, values, &positions), KELVOR_E_HANDLE);
    EXPECT_EQ(KELVOR_BoardInPlaceInfo(record.session + 1, values, &positions), KELVOR_E_HANDLE);
    EXPECT_EQ(KELVOR_BoardInPlaceInfo(record.session, nullptr, &positions), KELVOR_E_PARAMETER);
    // Argument errors return before positionCount is written or any frame is sent.
    EXPECT_EQ(positions, kUntouched);
    EXPECT_TRUE(visa.Writes(kRes).empty());
    visa.OnWrite(kRes, kReadBoards, SlotMask(1));
    // A null positionCount is allowed; the result is still the positive reply length.
    EXPECT_GT(KELVOR_BoardInPlaceInfo(record.session, values, nullptr), 0);
    EXPECT_EQ(values[0], 1);
}

}  // namespace

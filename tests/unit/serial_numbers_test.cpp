/*
 * Tests the text helpers that parse and format serial and hardware texts, and the exports that
 * write and read board and card serial numbers, against a scripted VISA session that records every
 * write and answers by exact or prefix match. Each export test reinstalls one instrument with
 * Fresh, scripts the replies it needs, calls one export, then compares the whole list of writes,
 * so both the order of exchanges and what is not sent are checked. QL710, QL710B, QL712 and QL713
 * exchange binary frames, while QL711, QL713B and QL713H send text commands. Several cases also
 * check that the exchange lock is released after success and after failure.
 */
#include <climits>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/config_text.h"
#include "fixtures.h"
#include "kelvor.h"
#include "visa/visa_types.h"

using namespace kelvor;
using testing_support::Bytes;
using testing_support::ExchangeLockIsFree;

namespace {

// Resource string of the single instrument that Fresh installs; every scripted reply and every
// write list is keyed on it.
constexpr char kRes[] = "USB0::0x1AB1::0x0E11::SN1::INSTR";
// Request frames the binary exports send; replies are scripted against these exact bytes, so a
// changed request goes unanswered and the read times out.
const std::string kReadVersion = Bytes({0x0B, 0, 0, 0});
const std::string kReadDeviceInfo = Bytes({0x08, 0, 0, 0});
// Text commands matched byte for byte, trailing newline included.
const std::string kOpc = "*OPC?\n";
const std::string kErrorCount = ":SYSTem:ERRor:COUNt?\n";
const std::string kErrorNext = ":SYSTem:ERRor:Next?\n";
const std::string kBoardSn = ":SYSTem:IDENtify:BOARd:SN?\n";
// Output arrays are pre-filled with this value, which GetSN never stores, so any element still
// holding it afterwards was not written.
constexpr int32_t kUntouched = -7;

// The serial-number frame as the instrument must receive it: code, 0, the four serial bytes and
// the hardware byte one per word, then zeros up to `length`.
std::string SerialFrame(int code, uint32_t serial, int hardware, size_t length) {
    // Worked example: code 0x02, serial 12345678 (0x00BC614E) and hardware 23 give 02 00 00 00,
    // then 00 00 BC 00 61 00 4E 00 17 00, matching the literal frame the SetSN test expects.
    std::string frame = Bytes({code & 0xFF, code >> 8, 0, 0, int(serial >> 24) & 0xFF, 0,
                               int(serial >> 16) & 0xFF, 0, int(serial >> 8) & 0xFF, 0,
                               int(serial) & 0xFF, 0, hardware, 0});
    // The frame holds 14 bytes before padding; SetSN frames are padded to 24 and SetCardSN frames
    // to 20, and a length below 14 would cut the hardware byte off.
    frame.resize(length, '\0');
    return frame;
}

// An extended device-information reply: board serial at 0, 2, 4, 6, card k's at 16 + 10(k-1).
std::string DeviceInfoReply(uint32_t board, const std::vector<uint32_t> &cards) {
    // Four cards give 56 bytes, and 21 cards give 226.
    std::string reply(16 + 10 * cards.size(), '\0');
    // Writes only the even offsets at, at+2, at+4 and at+6, high byte first, and leaves the odd
    // bytes zero; char() keeps the low eight bits of each shifted value.
    auto put = [&](size_t at, uint32_t v) {
        reply[at] = char(v >> 24), reply[at + 2] = char(v >> 16), reply[at + 4] = char(v >> 8),
        reply[at + 6] = char(v);
    };
    put(0, board);
    for (size_t k = 0; k < cards.size(); ++k) put(16 + 10 * k, cards[k]);
    return reply;
}

// A ReadVersion reply; QL710 and QL710B take bytes 4 and 5 when either is non-zero.
std::string VersionReply(int major, int minor) { return Bytes({0x0B, 0, major, minor, 0, 0}); }

// ---------------------------------------------------------------------------------------------
// Text helpers

TEST(ConfigText, IsDigitText) {
    struct Case {
        const char *text;
        bool expected;
    };
    // An empty text counts as digits and a null text does not; a sign, a dot or surrounding
    // whitespace each make the text fail.
    const Case cases[] = {
        {"", true},          {"0", true},     {"0123456789", true}, {"12a", false},
        {"-1", false},       {"+1", false},   {"1.2", false},       {" 1", false},
        {"1 ", false},       {"\n", false},   {nullptr, false},
    };
    for (const Case &c : cases) {
        // A null pointer cannot be streamed into the trace, so it is labelled instead.
        SCOPED_TRACE(c.text ? c.text : "(null)");
        EXPECT_EQ(IsDigitText(c.text), c.expected);
    }
}

TEST(ConfigText, ParseDottedNumber) {
    struct Case {
        const char *text;
        std::optional<int32_t> expected;
    };
    const Case cases[] = {
        {"12345678", 12345678},
        {"192.168.1.20", int32_t(0xC0A80114u)},  // the four bytes of the address
        {"1.2", 0x0102},
        {"1..2", 0x0102},                 // empty parts are skipped
        {".5.", 5},
        {"", 0},
        {"...", 0},
        {"abc", 0},                       // a part without digits counts 0
        {"12x", 12},
        {" 7", 7},
        {"-3", -3},
        {"1.2.3.4.5", 0x02030405},        // the fold wraps modulo 2^32
        {"99999999999", INT32_MAX},       // a part beyond the range saturates
        {"0000000000012345678", 12345678},  // 19 characters: the largest that fits
        {"00000000000012345678", std::nullopt},  // 20 characters: refused, never cut
        {nullptr, std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text ? c.text : "(null)");
        EXPECT_EQ(ParseDottedNumber(c.text), c.expected);
    }
}

TEST(ConfigText, FormatHardwareText) {
    struct Case {
        const char *text;
        bool ok;
        const char *expected;
    };
    // A dot is inserted after the first character once the text has two or more characters, so the
    // output is one longer than the input; failure leaves an empty, zeroed buffer.
    const Case cases[] = {
        {"", true, ""},
        {"5", true, "5"},
        {"23", true, "2.3"},
        {"123", true, "1.23"},
        {"ab", true, "a.b"},
        {"12345678901234", true, "1.2345678901234"},  // 14 characters give 15
        {"123456789012345", false, ""},               // 16 would not fit
        {nullptr, false, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text ? c.text : "(null)");
        char out[kHardwareTextSize];
        // The '#' fill lets the loop below prove that every byte behind the text was written with
        // zero, including on failure.
        std::memset(out, '#', sizeof out);
        EXPECT_EQ(FormatHardwareText(c.text, out), c.ok);
        EXPECT_STREQ(out, c.expected);
        // The whole area is zero-filled behind the text.
        for (size_t i = std::strlen(c.expected); i < sizeof out; ++i) EXPECT_EQ(out[i], '\0');
    }
}

// ---------------------------------------------------------------------------------------------
// Exports

class SerialNumbers : public testing_support::InstrumentTest {
protected:
    // Clears the recorded writes and scripted replies, empties the instrument table, and installs
    // a new instrument, so each case starts from no exchanges; the returned record holds the
    // session handle the exports take.
    InstrumentRecord &Fresh(const char *model) {
        visa.Reset();
        ResetInstrumentTableForTesting();
        return Install(kRes, model);
    }
    // Every write of a binary frame is acknowledged with a short reply.
    void AcknowledgeFrames() {
        // Covers the SetSN frame code and the six SetCardSN slot codes. A write starting with the
        // code and three zeros is answered with those same four bytes, which the binary path
        // treats as success, unlike the 0xFF reply used for the adapter case.
        for (int code : {0x02, 0x20, 0x21, 0x22, 0x23, 0x24, 0x25})
            visa.OnWritePrefix(kRes, Bytes({code, 0, 0, 0}), Bytes({code, 0, 0, 0}));
    }
    // SCPI writes: "*OPC?\n" answered, an empty error queue.
    void QuietScpi() {
        // With "*OPC?" answered 1 and an error count of 0, every text write passes its
        // confirmation and its error-queue check.
        visa.OnWrite(kRes, kOpc, "1\n");
        visa.OnWrite(kRes, kErrorCount, "0\n");
    }
};

TEST_F(SerialNumbers, SetSNBinarySendsOne24ByteFrame) {
    // Serial 12345678 goes in as 00 BC 61 4E, one byte per word, followed by hardware 23 as 0x17,
    // then zeros up to 24 bytes.
    const std::string expected =
        Bytes({0x02, 0, 0, 0, 0, 0, 0xBC, 0, 0x61, 0, 0x4E, 0, 0x17, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
               0});
    // All four binary models build the same frame, and SetSN reads no firmware version on any of
    // them.
    for (const char *model : {"QL710", "QL710B", "QL712", "QL713"}) {
        SCOPED_TRACE(model);
        InstrumentRecord &record = Fresh(model);
        AcknowledgeFrames();
        EXPECT_EQ(KELVOR_SetSN(record.session, "12345678", "23"), 0);
        // No firmware query: the frame is the only write.
        EXPECT_EQ(visa.Writes(kRes), std::vector<std::string>{expected});
        EXPECT_TRUE(ExchangeLockIsFree());
    }
}

TEST_F(SerialNumbers, SetSNBinaryFrameValues) {
    struct Case {
        const char *serial, *hardware;
        uint32_t value;
        int hardwareByte;
    };
    // 10000000 and 99999999 are the range limits. The third serial has 19 characters and parses to
    // 87654321, and an empty hardware text parses to 0. Hardware 300 sends only its low byte, 300
    // & 0xFF = 44.
    const Case cases[] = {
        {"10000000", "0", 10000000, 0},
        {"99999999", "99", 99999999, 99},
        {"0000000000087654321", "", 87654321, 0},  // leading zeros; empty hardware is 0
        {"12345678", "300", 12345678, 300 & 0xFF},  // the hardware value's low byte
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.serial) + " / " + c.hardware);
        InstrumentRecord &record = Fresh("QL712");
        AcknowledgeFrames();
        EXPECT_EQ(KELVOR_SetSN(record.session, c.serial, c.hardware), 0);
        EXPECT_EQ(visa.Writes(kRes),
                  std::vector<std::string>{SerialFrame(0x02, c.value, c.hardwareByte, 24)});
    }
}

TEST_F(SerialNumbers, SetCardSNBinaryReadsVersionThenSends20Bytes) {
    struct Case {
        uint32_t slot;
        int code;
    };
    // Slot k uses frame code 0x1F + k, so slot 1 gives 0x20 and slot 6 gives 0x25.
    for (const Case &c : {Case{1, 0x20}, Case{3, 0x22}, Case{6, 0x25}}) {
        SCOPED_TRACE(c.slot);
        InstrumentRecord &record = Fresh("QL712");
        AcknowledgeFrames();
        // SetCardSN reads the version before its frame on every model; on QL712 any version
        // passes.
        visa.OnWrite(kRes, kReadVersion, VersionReply(2, 0x10));
        EXPECT_EQ(KELVOR_SetCardSN(record.session, "12345678", "23", c.slot), 0);
        EXPECT_EQ(visa.Writes(kRes), (std::vector<std::string>{
                                         kReadVersion, SerialFrame(c.code, 12345678, 0x17, 20)}));
    }
    // The slot 3 frame byte for byte.
    EXPECT_EQ(SerialFrame(0x22, 12345678, 0x17, 20),
              Bytes({0x22, 0, 0, 0, 0, 0, 0xBC, 0, 0x61, 0, 0x4E, 0, 0x17, 0, 0, 0, 0, 0, 0, 0}));
}

// Texts the binary branches refuse before any exchange, for both writes.
TEST_F(SerialNumbers, BinaryWritesRefuseBadTextsBeforeAnyExchange) {
    struct Case {
        const char *serial, *hardware;
        int32_t expected;
    };
    // Binary hardware texts must be digits as well, so "2.3" is refused here even though the text
    // path accepts it. A serial of 20 characters fails the 19-character limit of the parse, and
    // when both texts are bad the serial error wins.
    const Case cases[] = {
        {"1234567a", "23", KELVOR_E_SN_INPUT},
        {"-1234567", "23", KELVOR_E_SN_INPUT},
        {"1234.5678", "23", KELVOR_E_SN_INPUT},
        {" 12345678", "23", KELVOR_E_SN_INPUT},
        {nullptr, "23", KELVOR_E_SN_INPUT},
        {"00000000000012345678", "23", KELVOR_E_SN_INPUT},  // longer than 19 characters
        {"12345678", "2.3", KELVOR_E_HARDWARE_NUMBER},
        {"12345678", "x", KELVOR_E_HARDWARE_NUMBER},
        {"12345678", nullptr, KELVOR_E_HARDWARE_NUMBER},
        {"12345678", "00000000000000000023", KELVOR_E_HARDWARE_NUMBER},
        {"12a", "2.3", KELVOR_E_SN_INPUT},  // the serial text is judged first
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.serial ? c.serial : "(null)") + " / " +
                     (c.hardware ? c.hardware : "(null)"));
        InstrumentRecord &record = Fresh("QL710");
        AcknowledgeFrames();
        // Version 3.6 would pass the QL710 firmware rule, so only the texts can cause the
        // refusals.
        visa.OnWrite(kRes, kReadVersion, VersionReply(3, 6));
        EXPECT_EQ(KELVOR_SetSN(record.session, c.serial, c.hardware), c.expected);
        EXPECT_EQ(KELVOR_SetCardSN(record.session, c.serial, c.hardware, 1), c.expected);
        // Not even the version query is sent, so both text checks run before SetCardSN touches the
        // instrument.
        EXPECT_TRUE(visa.Writes(kRes).empty());
    }
}

// Serial values outside 10000000..99999999: SetSN sends nothing, SetCardSN only its version query.
TEST_F(SerialNumbers, BinaryWritesRefuseSerialsOutsideEightDigits) {
    // "00000000" and "" parse to 0, and the 19-digit text saturates to INT32_MAX; all of them fall
    // outside the eight-digit range.
    for (const char *serial : {"1234567", "123456789", "00000000", "", "9999999999999999999"}) {
        SCOPED_TRACE(serial);
        InstrumentRecord &record = Fresh("QL713");
        AcknowledgeFrames();
        visa.OnWrite(kRes, kReadVersion, VersionReply(1, 0));
        EXPECT_EQ(KELVOR_SetSN(record.session, serial, "23"), KELVOR_E_SN_INPUT);
        EXPECT_TRUE(visa.Writes(kRes).empty());
        EXPECT_EQ(KELVOR_SetCardSN(record.session, serial, "23", 1), KELVOR_E_SN_INPUT);
        // The range check in SetCardSN comes after its version query, whereas the digit checks
        // come before it.
        EXPECT_EQ(visa.Writes(kRes), std::vector<std::string>{kReadVersion});
    }
}

TEST_F(SerialNumbers, SetCardSNBinarySlotMustBe1To6) {
    for (uint32_t slot : {0u, 7u, 21u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(slot);
        // No replies are scripted, so any exchange would fail; none takes place.
        InstrumentRecord &record = Fresh("QL712");  // 21 slots, still limited to 6
        EXPECT_EQ(KELVOR_SetCardSN(record.session, "12345678", "23", slot), KELVOR_E_SLOT_NUMBER);
        // With a bad hardware text, the hardware error is returned instead of the slot error, so
        // the texts are judged before the slot.
        EXPECT_EQ(KELVOR_SetCardSN(record.session, "12345678", "2.3", slot),
                  KELVOR_E_HARDWARE_NUMBER);
        EXPECT_TRUE(visa.Writes(kRes).empty());
    }
}

TEST_F(SerialNumbers, SetCardSNNeedsFirmwareAbove305OnQl710Family) {
    struct Case {
        const char *model;
        std::string version;
        int32_t expected;
    };
    // QL710 takes bytes 4 and 5 here because they are non-zero: 3/5 is refused and 3/6 accepted.
    // QL710B with zero bytes 4 and 5 falls back to bytes 2 and 3: 3/5 is refused and 4/0 accepted.
    const Case cases[] = {
        {"QL710", Bytes({0x0B, 0, 9, 9, 3, 5}), KELVOR_E_NOT_SUPPORTED},
        {"QL710", Bytes({0x0B, 0, 9, 9, 3, 6}), 0},
        {"QL710B", Bytes({0x0B, 0, 3, 5, 0, 0}), KELVOR_E_NOT_SUPPORTED},  // bytes 2, 3 then
        {"QL710B", Bytes({0x0B, 0, 4, 0, 0, 0}), 0},
        {"QL712", Bytes({0x0B, 0, 1, 0, 0, 0}), 0},  // other models: no firmware rule
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.model) + " " + std::to_string(c.expected));
        InstrumentRecord &record = Fresh(c.model);
        AcknowledgeFrames();
        visa.OnWrite(kRes, kReadVersion, c.version);
        EXPECT_EQ(KELVOR_SetCardSN(record.session, "12345678", "23", 2), c.expected);
        std::vector<std::string> expected{kReadVersion};
        // A refused call has already sent the version query but sends no frame; slot 2 uses code
        // 0x21.
        if (c.expected == 0) expected.push_back(SerialFrame(0x21, 12345678, 0x17, 20));
        EXPECT_EQ(visa.Writes(kRes), expected);
    }
}

TEST_F(SerialNumbers, BinaryWriteTransportFailures) {
    struct Case {
        const char *what;
        bool failWrite;
        std::string reply;  // empty: nothing answers, the read times out
        int32_t expected;
    };
    const Case cases[] = {
        {"write fails", true, "x", KELVOR_E_SEND_FAIL},
        {"no reply", false, "", KELVOR_E_RECEIVE_FAIL},
        {"adapter", false, Bytes({0xFF, 0xFF, 0xFF, 0xFF}), KELVOR_E_ADAPTER},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        InstrumentRecord &record = Fresh("QL712");
        if (c.failWrite) visa.Fail("viWrite", visa::kErrorIo, kRes);
        // The two-byte prefix matches the SetSN frame, so only that write gets the scripted reply.
        if (!c.reply.empty()) visa.OnWritePrefix(kRes, Bytes({0x02, 0}), c.reply);
        EXPECT_EQ(KELVOR_SetSN(record.session, "12345678", "23"), c.expected);
        // The lock is released on each of the three failure paths.
        EXPECT_TRUE(ExchangeLockIsFree());
    }
    // A failed version query stops SetCardSN before its frame.
    InstrumentRecord &record = Fresh("QL712");
    // No version reply is scripted, so the query times out and the frame is never sent.
    EXPECT_EQ(KELVOR_SetCardSN(record.session, "12345678", "23", 1), KELVOR_E_RECEIVE_FAIL);
    EXPECT_EQ(visa.Writes(kRes), std::vector<std::string>{kReadVersion});
}

TEST_F(SerialNumbers, SetSNScpiSendsSerialThenHardwareText) {
    // The hardware text "23" is sent as "2.3", formatted the same way as by FormatHardwareText.
    const std::string sn = ":SYSTem:IDENtify:BOARd:SN 12345678\n";
    const std::string hard = ":SYSTem:IDENtify:BOARd:HARDversion 2.3\n";
    struct Case {
        const char *model;
        std::vector<std::string> writes;
    };
    const Case cases[] = {
        // QL711 and QL713H check the error queue after each write, QL713B only confirms.
        {"QL711", {sn, kOpc, kErrorCount, hard, kOpc, kErrorCount}},
        {"QL713H", {sn, kOpc, kErrorCount, hard, kOpc, kErrorCount}},
        {"QL713B", {sn, kOpc, hard, kOpc}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.model);
        InstrumentRecord &record = Fresh(c.model);
        QuietScpi();
        EXPECT_EQ(KELVOR_SetSN(record.session, "12345678", "23"), 0);
        EXPECT_EQ(visa.Writes(kRes), c.writes);
        EXPECT_TRUE(ExchangeLockIsFree());
    }
}

TEST_F(SerialNumbers, ScpiWritesPassTextsUnchecked) {
    struct Case {
        const char *serial, *hardware;
        const char *serialSent, *hardwareSent;
    };
    // The text path neither checks digits nor the eight-digit range, and it formats hardware only
    // by inserting a dot after the first character, so an empty text is sent empty.
    const Case cases[] = {
        {"12345678", "5", "12345678", "5"},
        {"12345678", "123", "12345678", "1.23"},
        {"1234567", "", "1234567", ""},    // no range check, empty version text
        {"SN-1.x", "ab", "SN-1.x", "a.b"},  // no digit check
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.serial) + " / " + c.hardware);
        InstrumentRecord &record = Fresh("QL713B");
        QuietScpi();
        EXPECT_EQ(KELVOR_SetSN(record.session, c.serial, c.hardware), 0);
        EXPECT_EQ(visa.Writes(kRes),
                  (std::vector<std::string>{
                      std::string(":SYSTem:IDENtify:BOARd:SN ") + c.serialSent + "\n", kOpc,
                      std::string(":SYSTem:IDENtify:BOARd:HARDversion ") + c.hardwareSent + "\n",
                      kOpc}));
    }
}

TEST_F(SerialNumbers, SetCardSNScpiSendsTheSlotAsGiven) {
    struct Case {
        const char *model;
        uint32_t slot;
        std::vector<std::string> writes;
    };
    // The slot number goes into the command unchanged, so 0 and 7 are sent although the binary
    // path refuses them.
    const Case cases[] = {
        {"QL711",
         2,
         {":SYSTem:IDENtify:MODule:SLOT2:SN 12345678\n", kOpc, kErrorCount,
          ":SYSTem:IDENtify:MODule:SLOT2:HARDversion 2.3\n", kOpc, kErrorCount}},
        {"QL713B",
         7,
         {":SYSTem:IDENtify:MODule:SLOT7:SN 12345678\n", kOpc,
          ":SYSTem:IDENtify:MODule:SLOT7:HARDversion 2.3\n", kOpc}},
        {"QL713H",
         0,
         {":SYSTem:IDENtify:MODule:SLOT0:SN 12345678\n", kOpc, kErrorCount,
          ":SYSTem:IDENtify:MODule:SLOT0:HARDversion 2.3\n", kOpc, kErrorCount}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.model);
        InstrumentRecord &record = Fresh(c.model);
        QuietScpi();
        EXPECT_EQ(KELVOR_SetCardSN(record.session, "12345678", "23", c.slot), 0);
        EXPECT_EQ(visa.Writes(kRes), c.writes);
    }
}

TEST_F(SerialNumbers, ScpiInstrumentErrorsAreReported) {
    const std::string sn = ":SYSTem:IDENtify:BOARd:SN 1\n";
    const std::string hard = ":SYSTem:IDENtify:BOARd:HARDversion 2.3\n";
    // An error after the serial write stops before the hardware write.
    InstrumentRecord &record = Fresh("QL711");
    // An error count of 1 makes the export fetch one entry with ERRor:Next?. The stored text is
    // the part after the comma, quotes kept and the trailing CR LF removed.
    visa.OnWrite(kRes, kOpc, "1\n");
    visa.OnWrite(kRes, kErrorCount, "1\n");
    visa.OnWrite(kRes, kErrorNext, "-222,\"Data out of range\"\r\n");
    EXPECT_EQ(KELVOR_SetSN(record.session, "1", "23"), KELVOR_E_INSTRUMENT_ERROR);
    EXPECT_STREQ(record.lastErrorText, "\"Data out of range\"");
    // The hardware command is never written after the failing serial write.
    EXPECT_EQ(visa.Writes(kRes), (std::vector<std::string>{sn, kOpc, kErrorCount, kErrorNext}));

    // An error after the hardware write is reported after both writes.
    InstrumentRecord &second = Fresh("QL713H");
    visa.OnWrite(kRes, kOpc, "1\n");
    // The first error-count query reads 0 and the later one reads 1, so only the hardware write
    // reports an error.
    visa.OnWrite(kRes, kErrorCount, "0\n", 1);
    visa.OnWrite(kRes, kErrorCount, "1\n");
    visa.OnWrite(kRes, kErrorNext, "-113,\"Undefined header\"\n");
    EXPECT_EQ(KELVOR_SetSN(second.session, "1", "23"), KELVOR_E_INSTRUMENT_ERROR);
    EXPECT_STREQ(second.lastErrorText, "\"Undefined header\"");
    EXPECT_EQ(visa.Writes(kRes), (std::vector<std::string>{sn, kOpc, kErrorCount, hard, kOpc,
                                                           kErrorCount, kErrorNext}));
    EXPECT_TRUE(ExchangeLockIsFree());
}

TEST_F(SerialNumbers, ScpiTransportFailureStopsBeforeHardwareWrite) {
    // Without QuietScpi, "*OPC?" goes unanswered, and the call stops after the serial write's
    // confirmation.
    InstrumentRecord &record = Fresh("QL713B");
    // The "*OPC?\n" of the serial write goes unanswered.
    EXPECT_EQ(KELVOR_SetSN(record.session, "12345678", "23"), KELVOR_E_RECEIVE_FAIL);
    EXPECT_EQ(visa.Writes(kRes),
              (std::vector<std::string>{":SYSTem:IDENtify:BOARd:SN 12345678\n", kOpc}));

    InstrumentRecord &second = Fresh("QL711");
    visa.Fail("viWrite", visa::kErrorIo, kRes);
    EXPECT_EQ(KELVOR_SetCardSN(second.session, "12345678", "23", 1), KELVOR_E_SEND_FAIL);
    // The failed write is still recorded, and nothing follows it.
    EXPECT_EQ(visa.Writes(kRes).size(), 1u);
    EXPECT_TRUE(ExchangeLockIsFree());
}

// Texts that do not fit the command area or the hardware text are refused before any write.
TEST_F(SerialNumbers, ScpiRefusesTextsThatDoNotFit) {
    const std::string prefix = ":SYSTem:IDENtify:BOARd:SN ";
    // The prefix has 26 characters, so fits holds 4068 and prefix plus serial plus newline is 4095
    // bytes; tooLong adds one character and makes 4096.
    const std::string fits(4095 - prefix.size() - 1, '7');  // the command fills 4095 bytes
    const std::string tooLong = fits + "7";
    struct Case {
        const char *what;
        const char *serial, *hardware;
        int32_t expected;
    };
    // A 15-character hardware text fails formatting. With both texts null, the serial error wins,
    // as on the binary path.
    const Case cases[] = {
        {"long serial", tooLong.c_str(), "23", KELVOR_E_SN_INPUT},
        {"null serial", nullptr, "23", KELVOR_E_SN_INPUT},
        {"long hardware", "12345678", "123456789012345", KELVOR_E_HARDWARE_NUMBER},
        {"null hardware", "12345678", nullptr, KELVOR_E_HARDWARE_NUMBER},
        {"both bad", nullptr, nullptr, KELVOR_E_SN_INPUT},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        for (const char *model : {"QL711", "QL713B"}) {
            InstrumentRecord &record = Fresh(model);
            QuietScpi();
            EXPECT_EQ(KELVOR_SetSN(record.session, c.serial, c.hardware), c.expected);
            EXPECT_EQ(KELVOR_SetCardSN(record.session, c.serial, c.hardware, 1), c.expected);
            // Neither export writes anything for these texts on either text model.
            EXPECT_TRUE(visa.Writes(kRes).empty());
        }
    }
    // The longest serial that fits is sent whole.
    InstrumentRecord &record = Fresh("QL713B");
    QuietScpi();
    EXPECT_EQ(KELVOR_SetSN(record.session, fits.c_str(), "23"), 0);
    ASSERT_FALSE(visa.Writes(kRes).empty());
    EXPECT_EQ(visa.Writes(kRes)[0], prefix + fits + "\n");
}

TEST_F(SerialNumbers, GetSNBinaryReadsEveryCardBlock) {
    std::vector<uint32_t> cards(21);
    // Card k gets 10000000 + 1111k. The overrides below test an empty block and the values just
    // outside the eight-digit range at both ends.
    for (size_t k = 0; k < cards.size(); ++k) cards[k] = 10000000 + 1111 * uint32_t(k + 1);
    cards[4] = 0;          // slot 5: empty block
    cards[5] = 100000000;  // slot 6: nine digits
    cards[6] = 9999999;    // slot 7: seven digits
    cards[20] = 99999999;  // slot 21: the largest eight-digit number
    InstrumentRecord &record = Fresh("QL712");
    visa.OnWrite(kRes, kReadVersion, VersionReply(2, 0));
    visa.OnWrite(kRes, kReadDeviceInfo, DeviceInfoReply(12345678, cards));

    // QL712 has 21 slots: element 0 receives the board serial, elements 1 to 21 the card serials,
    // and the rest are zeroed.
    int32_t serials[30];
    std::fill(std::begin(serials), std::end(serials), kUntouched);
    ASSERT_EQ(KELVOR_GetSN(record.session, serials, 30), 0);
    EXPECT_EQ(serials[0], 12345678);
    for (size_t k = 1; k <= 21; ++k) {
        SCOPED_TRACE(k);
        uint32_t v = cards[k - 1];
        // A block value outside 10000000..99999999 is delivered as 0, not as the raw number.
        EXPECT_EQ(serials[k], (v >= 10000000 && v <= 99999999) ? int32_t(v) : 0);
    }
    for (size_t k = 22; k < 30; ++k) EXPECT_EQ(serials[k], 0);  // past the model's slots
    EXPECT_EQ(visa.Writes(kRes), (std::vector<std::string>{kReadVersion, kReadDeviceInfo}));
}

TEST_F(SerialNumbers, GetSNBinaryDeliversCountElementsAndAtMost30) {
    const std::vector<uint32_t> cards = {11111111, 0, 33333333, 44444444, 55555555, 66666666};
    const int32_t values[7] = {87654321, 11111111, 0, 33333333, 44444444, 55555555, 66666666};
    // min(count, 30) elements are stored. A count of 0 stores nothing and still succeeds, and a
    // count of 40 stops at 30.
    for (uint64_t count : {0ull, 1ull, 7ull, 30ull, 40ull}) {
        SCOPED_TRACE(count);
        InstrumentRecord &record = Fresh("QL710");
        // Bytes 4 and 5 give 3/6, which passes the QL710 rule.
        visa.OnWrite(kRes, kReadVersion, Bytes({0x0B, 0, 1, 0, 3, 6}));
        visa.OnWrite(kRes, kReadDeviceInfo, DeviceInfoReply(87654321, cards));
        int32_t serials[45];
        std::fill(std::begin(serials), std::end(serials), kUntouched);
        ASSERT_EQ(KELVOR_GetSN(record.session, serials, count), 0);
        for (uint64_t i = 0; i < 45; ++i) {
            SCOPED_TRACE(i);
            if (i >= std::min<uint64_t>(count, 30))
                EXPECT_EQ(serials[i], kUntouched);
            else
                EXPECT_EQ(serials[i], i < 7 ? values[i] : 0);
        }
    }
}

TEST_F(SerialNumbers, GetSNBinaryFailures) {
    struct Case {
        const char *what;
        const char *model;
        std::string version, info;  // empty: no reply
        int32_t expected;
        std::vector<std::string> writes;
    };
    const std::string info = DeviceInfoReply(12345678, {22222222});
    // The firmware rule is applied only after the device information has been read, so both
    // queries are sent before NOT_SUPPORTED. The QL710B reply of four bytes yields 2/0x99 from
    // bytes 2 and 3.
    const Case cases[] = {
        {"QL710 firmware 3.05", "QL710", Bytes({0x0B, 0, 1, 0, 3, 5}), info,
         KELVOR_E_NOT_SUPPORTED, {kReadVersion, kReadDeviceInfo}},
        {"QL710B firmware 2.99", "QL710B", Bytes({0x0B, 0, 2, 0x99}), info,
         KELVOR_E_NOT_SUPPORTED, {kReadVersion, kReadDeviceInfo}},
        {"version unanswered", "QL713", "", info, KELVOR_E_RECEIVE_FAIL, {kReadVersion}},
        {"information unanswered", "QL713", VersionReply(1, 0), "", KELVOR_E_RECEIVE_FAIL,
         {kReadVersion, kReadDeviceInfo}},
        {"adapter", "QL713", VersionReply(1, 0), Bytes({0xFF, 0xFF, 0xFF, 0xFF}),
         KELVOR_E_ADAPTER, {kReadVersion, kReadDeviceInfo}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        InstrumentRecord &record = Fresh(c.model);
        if (!c.version.empty()) visa.OnWrite(kRes, kReadVersion, c.version);
        if (!c.info.empty()) visa.OnWrite(kRes, kReadDeviceInfo, c.info);
        int32_t serials[30];
        std::fill(std::begin(serials), std::end(serials), kUntouched);
        EXPECT_EQ(KELVOR_GetSN(record.session, serials, 30), c.expected);
        EXPECT_EQ(visa.Writes(kRes), c.writes);
        // On every failure the array is left completely unwritten.
        for (int32_t s : serials) EXPECT_EQ(s, kUntouched);
    }
}

TEST_F(SerialNumbers, GetSNScpiQueriesBoardAndSlots) {
    struct Case {
        const char *model;
        std::vector<std::pair<std::string, std::string>> exchanges;  // query, reply
        std::vector<int32_t> expected;
    };
    // The expected values show replies read after leading spaces and up to a trailing CR LF or the
    // end of text. "none" gives 0, "123" is kept without a range check, and QL711 queries four
    // slots while QL713B and QL713H query one.
    const Case cases[] = {
        {"QL711",
         {{kBoardSn, "12345678\n"},
          {":SYSTem:IDENtify:MODule:SLOT1:SN?\n", " 87654321\r\n"},
          {":SYSTem:IDENtify:MODule:SLOT2:SN?\n", "none\n"},
          {":SYSTem:IDENtify:MODule:SLOT3:SN?\n", "123\n"},
          {":SYSTem:IDENtify:MODule:SLOT4:SN?\n", "44444444"}},
         {12345678, 87654321, 0, 123, 44444444}},
        {"QL713B",
         {{kBoardSn, "1\n"}, {":SYSTem:IDENtify:MODule:SLOT1:SN?\n", "2\n"}},
         {1, 2}},
        {"QL713H",
         {{kBoardSn, "55555555\n"}, {":SYSTem:IDENtify:MODule:SLOT1:SN?\n", "66666666\n"}},
         {55555555, 66666666}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.model);
        InstrumentRecord &record = Fresh(c.model);
        std::vector<std::string> queries;
        for (const auto &[query, reply] : c.exchanges) {
            visa.OnWrite(kRes, query, reply);
            queries.push_back(query);
        }
        int32_t serials[8];
        std::fill(std::begin(serials), std::end(serials), kUntouched);
        ASSERT_EQ(KELVOR_GetSN(record.session, serials, 8), 0);
        EXPECT_EQ(visa.Writes(kRes), queries);
        // Unlike the binary path, elements past the board and slots are not zeroed.
        for (size_t i = 0; i < 8; ++i)
            EXPECT_EQ(serials[i], i < c.expected.size() ? c.expected[i] : kUntouched) << i;
    }
}

TEST_F(SerialNumbers, GetSNScpiStoresAtMostCountElements) {
    InstrumentRecord &record = Fresh("QL711");
    // The prefix reply answers the board query and every slot query with the same serial.
    visa.OnWritePrefix(kRes, ":SYSTem:IDENtify:", "12345678\n");
    int32_t serials[5];
    std::fill(std::begin(serials), std::end(serials), kUntouched);
    ASSERT_EQ(KELVOR_GetSN(record.session, serials, 2), 0);
    // The count limits only what is stored; all five queries (board plus four slots) are still
    // sent.
    EXPECT_EQ(visa.Writes(kRes).size(), 5u);  // the instrument is still asked for every slot
    EXPECT_EQ(serials[0], 12345678);
    EXPECT_EQ(serials[1], 12345678);
    for (size_t i = 2; i < 5; ++i) EXPECT_EQ(serials[i], kUntouched);
}

TEST_F(SerialNumbers, GetSNScpiFailedQueryReturnsAtOnce) {
    InstrumentRecord &record = Fresh("QL711");
    visa.OnWrite(kRes, kBoardSn, "11111111\n");
    visa.OnWrite(kRes, ":SYSTem:IDENtify:MODule:SLOT1:SN?\n", "22222222\n");
    // SLOT2 goes unanswered.
    int32_t serials[5];
    std::fill(std::begin(serials), std::end(serials), kUntouched);
    // The unanswered SLOT2 query ends the call at once; values stored before it stay in the array.
    EXPECT_EQ(KELVOR_GetSN(record.session, serials, 5), KELVOR_E_RECEIVE_FAIL);
    EXPECT_EQ(visa.Writes(kRes).size(), 3u);
    EXPECT_EQ(serials[0], 11111111);
    EXPECT_EQ(serials[1], 22222222);
    EXPECT_EQ(serials[2], kUntouched);
    EXPECT_TRUE(ExchangeLockIsFree());
}

TEST_F(SerialNumbers, UnknownSessionAndNullArray) {
    InstrumentRecord &record = Fresh("QL712");
    int32_t serials[30];
    // Session 0 and a handle one past the installed one are both unknown.
    for (uint32_t session : {0u, record.session + 1}) {
        SCOPED_TRACE(session);
        EXPECT_EQ(KELVOR_GetSN(session, serials, 30), KELVOR_E_HANDLE);
        EXPECT_EQ(KELVOR_SetSN(session, "12345678", "23"), KELVOR_E_HANDLE);
        // The session is looked up before the texts are judged.
        EXPECT_EQ(KELVOR_SetSN(session, "bad", "bad"), KELVOR_E_HANDLE);
        // Slot 9 would be refused on a binary model, but the handle error comes first.
        EXPECT_EQ(KELVOR_SetCardSN(session, "12345678", "23", 9), KELVOR_E_HANDLE);
    }
    for (const char *model : {"QL712", "QL711"}) {
        InstrumentRecord &r = Fresh(model);
        // A null array is refused before any exchange on both a binary and a text model.
        EXPECT_EQ(KELVOR_GetSN(r.session, nullptr, 30), KELVOR_E_PARAMETER);
    }
    EXPECT_TRUE(visa.Writes(kRes).empty());
}

}  // namespace

/*
 * Unit tests for the exports that read and change an instrument's baud rate, GPIB address, LAN
 * mode and IP address. Each case calls Fresh, which clears the scripted VISA layer and the
 * instrument table before installing one record, so the call logs hold only that case's traffic.
 * OnWrite and OnWritePrefix script the reply to a written command, and Fail forces a VISA function
 * to error. Writes and CallsFor read back what the driver sent. Models split into text-command
 * ones (kScpiModels) and binary-frame ones (kBinaryModels), and each export is checked for the
 * bytes it writes, how it parses the reply, what it refuses before any I/O, and that the exchange
 * lock is free afterwards.
 */
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/config_text.h"
#include "fixtures.h"
#include "kelvor.h"
#include "session/instrument_table.h"
#include "visa/visa_types.h"

using namespace kelvor;
using testing_support::Bytes;
using testing_support::ExchangeLockIsFree;

namespace {

constexpr char kUsb[] = "USB0::0x1AB1::0x0E11::CS1::INSTR";
constexpr char kSerial[] = "ASRL3::INSTR";
// Session number that no record installed by Fresh carries, used to reach the handle error.
constexpr uint32_t kNoSession = 4242;
// Sentinel preset into output arguments, so a failing call that writes its output is caught.
constexpr int32_t kUntouched = -7;
// Query frame for the baud rate; a scripted reply to it starts with the same 0x17, 0 pair.
const std::string kReadBaudRate = Bytes({0x17, 0, 0, 0});
const std::string kLanModeQuery = ":SYSTem:COMMunication:LAN:DHCP:MODE?\n";
const std::string kIpQuery = ":SYSTem:COMMunication:LAN:IP:ADDRess?\n";

// Models addressed by text commands; kBinaryModels lists those addressed by binary frames, which
// refuse the text-only exports.
const char *const kScpiModels[] = {"QL711", "QL713B", "QL713H"};
const char *const kBinaryModels[] = {"QL710", "QL710B", "QL712", "QL713"};

class CommSettings : public testing_support::InstrumentTest {
protected:
    // Resetting both the VISA script and the instrument table first means the returned reference
    // is the only record. It also means empty CallsFor results really show that no I/O happened.
    InstrumentRecord &Fresh(const char *model, const char *resource = kUsb) {
        visa.Reset();
        ResetInstrumentTableForTesting();
        return Install(resource, model);
    }
    // Reduces one resource's VISA call log to function names so the order of calls can be compared
    // as a list.
    std::vector<std::string> CallNames(const char *resource) {
        std::vector<std::string> names;
        for (const scripted::Call &c : visa.CallsFor(resource)) names.push_back(c.function);
        return names;
    }
};

// ---------------------------------------------------------------------------------------------
// IP texts

TEST(ConfigText, IsValidIpText) {
    struct Case {
        const char *text;
        bool expected;
    };
    // Only 192.168.1.x is accepted, with x from 0 to 254 in plain decimal. Leading zeros ("010",
    // "00"), 255 and above, signs, whitespace, missing or extra parts, empty text and null are all
    // refused.
    const Case cases[] = {
        {"192.168.1.10", true},   {"192.168.1.0", true},     {"192.168.1.254", true},
        {"192.168.1.1", true},    {"192.168.1.255", false},  {"192.168.2.10", false},
        {"10.0.0.1", false},      {"192.168.1.010", false},  {"192.168.01.1", false},
        {"192.168.1.00", false},  {"192.168.1", false},      {"192.168.1.1.1", false},
        {"192.168..1", false},    {"192.168.1.a", false},    {"192.168.1.", false},
        {".192.168.1.1", false},  {"192.168.1.1 ", false},   {" 192.168.1.1", false},
        {"192.168.1.256", false}, {"192.168.1.1000", false}, {"192.168.1.-1", false},
        {"192.168.1.+1", false},  {"192168110", false},      {"", false},
        {nullptr, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text ? c.text : "(null)");
        EXPECT_EQ(IsValidIpText(c.text), c.expected);
    }
}

// ---------------------------------------------------------------------------------------------
// Baud rates

TEST_F(CommSettings, GetBaudRateReadsFourLittleEndianBytes) {
    struct Case {
        std::string reply;
        int32_t expected;
    };
    // The reply echoes 0x17, 0, then holds the rate as four little-endian bytes. For example, 0x00
    // 0xC2 0x01 0x00 reads as 0x0001C200 = 115200, and 0x80 0x25 reads as 0x2580 = 9600.
    const Case cases[] = {
        {Bytes({0x17, 0, 0x00, 0xC2, 0x01, 0x00}), 115200},
        {Bytes({0x17, 0, 0x80, 0x25, 0x00, 0x00}), 9600},
        {Bytes({0x17, 0, 0x78, 0x56, 0x34, 0x12}), 0x12345678},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.expected);
        InstrumentRecord &record = Fresh("QL711");
        visa.OnWrite(kUsb, kReadBaudRate, c.reply);
        int32_t rate = kUntouched;
        EXPECT_EQ(KELVOR_GetBaudRate(record.session, &rate), 0);
        EXPECT_EQ(rate, c.expected);
        EXPECT_EQ(visa.Writes(kUsb), std::vector<std::string>{kReadBaudRate});
    }
}

TEST_F(CommSettings, GetBaudRateFailures) {
    // Only QL711 supports this query; even the text models QL713B and QL713H are refused before
    // any VISA call, leaving the rate at the sentinel.
    for (const char *model : {"QL713B", "QL713H", "QL710", "QL712"}) {
        SCOPED_TRACE(model);
        InstrumentRecord &record = Fresh(model);
        int32_t rate = kUntouched;
        EXPECT_EQ(KELVOR_GetBaudRate(record.session, &rate), KELVOR_E_NOT_SUPPORTED);
        EXPECT_EQ(rate, kUntouched);
        EXPECT_TRUE(visa.CallsFor(kUsb).empty());
    }
    InstrumentRecord &record = Fresh("QL711");
    int32_t rate = kUntouched;
    EXPECT_EQ(KELVOR_GetBaudRate(kNoSession, &rate), KELVOR_E_HANDLE);
    // The unknown-session and null-pointer cases both fail without touching VISA.
    EXPECT_EQ(KELVOR_GetBaudRate(record.session, nullptr), KELVOR_E_PARAMETER);
    EXPECT_TRUE(visa.CallsFor(kUsb).empty());
    // Unanswered: the status, the rate untouched.
    EXPECT_EQ(KELVOR_GetBaudRate(record.session, &rate), KELVOR_E_RECEIVE_FAIL);
    EXPECT_EQ(rate, kUntouched);
}

TEST_F(CommSettings, SetBaudRateSendsFrameThenChangesTheSession) {
    struct Case {
        uint32_t rate;
        std::string frame;
    };
    // The frame is 0x15 and three zero bytes, then the rate as four little-endian bytes; 57600 =
    // 0xE100 gives 0x00 0xE1 0 0. The device acknowledges with 0x15 0 0 0.
    const Case cases[] = {
        {9600, Bytes({0x15, 0, 0, 0, 0x80, 0x25, 0, 0})},
        {19200, Bytes({0x15, 0, 0, 0, 0x00, 0x4B, 0, 0})},
        {38400, Bytes({0x15, 0, 0, 0, 0x00, 0x96, 0, 0})},
        {57600, Bytes({0x15, 0, 0, 0, 0x00, 0xE1, 0, 0})},
        {115200, Bytes({0x15, 0, 0, 0, 0x00, 0xC2, 0x01, 0})},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.rate);
        InstrumentRecord &record = Fresh("QL711", kSerial);
        visa.OnWrite(kSerial, c.frame, Bytes({0x15, 0, 0, 0}));
        EXPECT_EQ(KELVOR_SetBaudRate(record.session, c.rate), 0);
        EXPECT_EQ(visa.Writes(kSerial), std::vector<std::string>{c.frame});
        auto calls = visa.CallsFor(kSerial);
        // The session's own baud attribute is changed only after the frame is written and the
        // acknowledgement read, and it is set to the same rate as the frame.
        ASSERT_EQ(CallNames(kSerial),
                  (std::vector<std::string>{"viWrite", "viRead", "viSetAttribute"}));
        EXPECT_EQ(calls[2].session, record.session);
        EXPECT_EQ(calls[2].attribute, visa::kAttrAsrlBaud);
        EXPECT_EQ(calls[2].value, c.rate);
        EXPECT_TRUE(ExchangeLockIsFree());
    }
}

TEST_F(CommSettings, SetBaudRateRefusesOtherRatesBeforeTheSession) {
    // Only the five listed rates pass. The check runs before the session lookup, so an unknown
    // session also reports KELVOR_E_BAUD_RATE, and no VISA call is made.
    for (uint32_t rate : {0u, 4800u, 9601u, 115201u, 230400u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(rate);
        InstrumentRecord &record = Fresh("QL711", kSerial);
        EXPECT_EQ(KELVOR_SetBaudRate(record.session, rate), KELVOR_E_BAUD_RATE);
        EXPECT_EQ(KELVOR_SetBaudRate(kNoSession, rate), KELVOR_E_BAUD_RATE);
        EXPECT_TRUE(visa.CallsFor(kSerial).empty());
        EXPECT_TRUE(ExchangeLockIsFree());
    }
}

TEST_F(CommSettings, SetBaudRateFailuresLeaveTheSessionRateAndTheLock) {
    struct Case {
        const char *what;
        const char *model;
        bool knownSession;
        bool failWrite;
        std::string reply;  // empty: unanswered
        int32_t expected;
    };
    const std::string ack = Bytes({0x15, 0, 0, 0});
    // An empty reply leaves the frame unscripted, so the read gets no answer. An all-0xFF reply is
    // reported as KELVOR_E_ADAPTER. In every case viSetAttribute is never reached.
    const Case cases[] = {
        {"unknown session", "QL711", false, false, ack, KELVOR_E_HANDLE},
        {"QL713B", "QL713B", true, false, ack, KELVOR_E_NOT_SUPPORTED},
        {"QL712", "QL712", true, false, ack, KELVOR_E_NOT_SUPPORTED},
        {"write fails", "QL711", true, true, ack, KELVOR_E_SEND_FAIL},
        {"unanswered", "QL711", true, false, "", KELVOR_E_RECEIVE_FAIL},
        {"adapter", "QL711", true, false, Bytes({0xFF, 0xFF, 0xFF, 0xFF}), KELVOR_E_ADAPTER},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        InstrumentRecord &record = Fresh(c.model, kSerial);
        if (c.failWrite) visa.Fail("viWrite", visa::kErrorIo, kSerial);
        if (!c.reply.empty()) visa.OnWritePrefix(kSerial, Bytes({0x15, 0}), c.reply);
        EXPECT_EQ(KELVOR_SetBaudRate(c.knownSession ? record.session : kNoSession, 57600),
                  c.expected);
        for (const scripted::Call &call : visa.CallsFor(kSerial))
            EXPECT_NE(call.function, "viSetAttribute");
        EXPECT_TRUE(ExchangeLockIsFree());
    }
}

// The session's own rate can only be refused on a serial session, where it matters.
TEST_F(CommSettings, SetBaudRateReportsRefusedAttributeOnSerialSessionsOnly) {
    struct Case {
        const char *resource;
        int32_t expected;
    };
    // The lowercase "asrl1" resource counts as serial, just as "ASRL3" does. USB and GPIB sessions
    // still attempt viSetAttribute but ignore its failure and return 0.
    for (const Case &c : {Case{kSerial, KELVOR_E_VISA_API}, Case{"asrl1::INSTR", KELVOR_E_VISA_API},
                          Case{kUsb, 0}, Case{"GPIB0::7::INSTR", 0}}) {
        SCOPED_TRACE(c.resource);
        InstrumentRecord &record = Fresh("QL711", c.resource);
        visa.OnWritePrefix(c.resource, Bytes({0x15, 0}), Bytes({0x15, 0, 0, 0}));
        visa.Fail("viSetAttribute", visa::kErrorNotSupported, c.resource);
        EXPECT_EQ(KELVOR_SetBaudRate(record.session, 38400), c.expected);
        EXPECT_EQ(CallNames(c.resource),
                  (std::vector<std::string>{"viWrite", "viRead", "viSetAttribute"}));
        EXPECT_TRUE(ExchangeLockIsFree());
    }
}

TEST_F(CommSettings, SetDriverBaudRate) {
    // The driver-wide rate starts at 115200 and accepts the same five rates as the instrument. A
    // refused value, negative ones included, leaves the last accepted rate (19200) in place.
    EXPECT_EQ(DriverBaudRate, 115200u);
    for (int32_t rate : {9600, 19200, 38400, 57600, 115200}) {
        EXPECT_EQ(KELVOR_SetDriverBaudRate(rate), 0);
        EXPECT_EQ(DriverBaudRate, uint32_t(rate));
    }
    EXPECT_EQ(KELVOR_SetDriverBaudRate(19200), 0);
    for (int32_t rate : {0, -9600, 4800, 230400, 115201}) {
        SCOPED_TRACE(rate);
        EXPECT_EQ(KELVOR_SetDriverBaudRate(rate), KELVOR_E_BAUD_RATE);
        EXPECT_EQ(DriverBaudRate, 19200u);
    }
}

// ---------------------------------------------------------------------------------------------
// GPIB address

TEST_F(CommSettings, GetGPIBAddressUsesEachModelsSpelling) {
    struct Case {
        const char *model;
        std::string query;
    };
    // The query spelling differs per model: QL713B uses "COMMunicate" while QL711 and QL713H use
    // "COMMunication".
    const Case cases[] = {
        {"QL711", ":SYSTem:COMMunication:GPIB:RDEVice:ADDRess?\n"},
        {"QL713B", ":SYSTem:COMMunicate:GPIB:RDEVice:ADDRess?\n"},
        {"QL713H", ":SYSTem:COMMunication:GPIB:RDEVice:ADDRess?\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.model);
        InstrumentRecord &record = Fresh(c.model);
        visa.OnWrite(kUsb, c.query, "17\n");
        int32_t address = kUntouched;
        EXPECT_EQ(KELVOR_GetGPIBAddress(record.session, &address), 0);
        EXPECT_EQ(address, 17);
        EXPECT_EQ(visa.Writes(kUsb), std::vector<std::string>{c.query});
    }
}

TEST_F(CommSettings, GetGPIBAddressReadsTheLeadingNumber) {
    struct Case {
        std::string reply;
        int32_t expected;
    };
    // Leading whitespace is skipped and parsing stops at the first non-digit. Text with no leading
    // number, or an empty reply, gives address 0 with status 0.
    for (const Case &c : {Case{" 12\r\n", 12}, Case{"30", 30}, Case{"7 (primary)\n", 7},
                          Case{"none\n", 0}, Case{"", 0}}) {
        SCOPED_TRACE(c.reply);
        InstrumentRecord &record = Fresh("QL713H");
        // Matching on the ":SYSTem:" prefix answers whichever spelling the model sends.
        visa.OnWritePrefix(kUsb, ":SYSTem:", c.reply);
        int32_t address = kUntouched;
        EXPECT_EQ(KELVOR_GetGPIBAddress(record.session, &address), 0);
        EXPECT_EQ(address, c.expected);
    }
}

TEST_F(CommSettings, GetGPIBAddressFailures) {
    // Binary models are refused before any VISA call, and address keeps the sentinel.
    for (const char *model : kBinaryModels) {
        InstrumentRecord &record = Fresh(model);
        int32_t address = kUntouched;
        EXPECT_EQ(KELVOR_GetGPIBAddress(record.session, &address), KELVOR_E_NOT_SUPPORTED);
        EXPECT_EQ(address, kUntouched);
        EXPECT_TRUE(visa.CallsFor(kUsb).empty());
    }
    InstrumentRecord &record = Fresh("QL711");
    int32_t address = kUntouched;
    EXPECT_EQ(KELVOR_GetGPIBAddress(kNoSession, &address), KELVOR_E_HANDLE);
    EXPECT_EQ(KELVOR_GetGPIBAddress(record.session, nullptr), KELVOR_E_PARAMETER);
    EXPECT_TRUE(visa.CallsFor(kUsb).empty());
    // With no scripted reply the read fails and KELVOR_E_RECEIVE_FAIL is returned. A forced
    // viWrite failure gives KELVOR_E_SEND_FAIL, and neither case writes the address.
    EXPECT_EQ(KELVOR_GetGPIBAddress(record.session, &address), KELVOR_E_RECEIVE_FAIL);
    visa.Fail("viWrite", visa::kErrorIo, kUsb);
    EXPECT_EQ(KELVOR_GetGPIBAddress(record.session, &address), KELVOR_E_SEND_FAIL);
    EXPECT_EQ(address, kUntouched);
}

TEST_F(CommSettings, SetGPIBAddressWritesOneCommandOnEveryScpiModel) {
    for (const char *model : kScpiModels) {
        // Both ends of the accepted range, 1 and 30, are written as plain decimal.
        for (uint32_t address : {1u, 30u}) {
            SCOPED_TRACE(std::string(model) + " " + std::to_string(address));
            InstrumentRecord &record = Fresh(model);
            EXPECT_EQ(KELVOR_SetGPIBAddress(record.session, address), 0);
            // The "COMMunication" spelling for all three, no "*OPC?\n", no read.
            EXPECT_EQ(visa.Writes(kUsb),
                      std::vector<std::string>{":SYSTem:COMMunication:GPIB:RDEVice:ADDRess " +
                                               std::to_string(address) + "\n"});
            EXPECT_EQ(CallNames(kUsb), std::vector<std::string>{"viWrite"});
        }
    }
}

TEST_F(CommSettings, SetGPIBAddressFailures) {
    InstrumentRecord &record = Fresh("QL711");
    // 0, 31 and 0xFFFFFFFF are refused with KELVOR_E_GPIB_ADDRESS even for an unknown session, so
    // the range check precedes the session lookup.
    for (uint32_t address : {0u, 31u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(address);
        EXPECT_EQ(KELVOR_SetGPIBAddress(kNoSession, address), KELVOR_E_GPIB_ADDRESS);
        EXPECT_EQ(KELVOR_SetGPIBAddress(record.session, address), KELVOR_E_GPIB_ADDRESS);
    }
    EXPECT_EQ(KELVOR_SetGPIBAddress(kNoSession, 5), KELVOR_E_HANDLE);
    EXPECT_TRUE(visa.CallsFor(kUsb).empty());
    visa.Fail("viWrite", visa::kErrorIo, kUsb);
    EXPECT_EQ(KELVOR_SetGPIBAddress(record.session, 5), KELVOR_E_SEND_FAIL);
    // On binary models a valid address still gives KELVOR_E_NOT_SUPPORTED with no I/O.
    for (const char *model : kBinaryModels) {
        InstrumentRecord &binary = Fresh(model);
        EXPECT_EQ(KELVOR_SetGPIBAddress(binary.session, 5), KELVOR_E_NOT_SUPPORTED);
        EXPECT_TRUE(visa.CallsFor(kUsb).empty());
    }
}

// ---------------------------------------------------------------------------------------------
// LAN mode

TEST_F(CommSettings, GetLANModeAcceptsOnlyTheTwoExactReplies) {
    struct Case {
        std::string reply;
        int32_t status, mode;
    };
    // Only the exact replies "LAN_Mode:AutoIP\n" (mode 1) and "LAN_Mode:ManualIP\n" (mode 0)
    // succeed. A missing or doubled line feed, a CR, a different case or an empty reply gives
    // KELVOR_E_LAN_MODE, and mode is left untouched.
    const Case cases[] = {
        {"LAN_Mode:AutoIP\n", 0, 1},
        {"LAN_Mode:ManualIP\n", 0, 0},
        {"LAN_Mode:AutoIP", KELVOR_E_LAN_MODE, kUntouched},  // no line feed
        {"LAN_Mode:AutoIP\r\n", KELVOR_E_LAN_MODE, kUntouched},
        {"LAN_Mode:ManualIP\n\n", KELVOR_E_LAN_MODE, kUntouched},
        {"lan_mode:autoip\n", KELVOR_E_LAN_MODE, kUntouched},
        {"1\n", KELVOR_E_LAN_MODE, kUntouched},
        {"", KELVOR_E_LAN_MODE, kUntouched},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.reply);
        for (const char *model : kScpiModels) {
            InstrumentRecord &record = Fresh(model);
            visa.OnWrite(kUsb, kLanModeQuery, c.reply);
            int32_t mode = kUntouched;
            EXPECT_EQ(KELVOR_GetLANMode(record.session, &mode), c.status);
            EXPECT_EQ(mode, c.mode);
            EXPECT_EQ(visa.Writes(kUsb), std::vector<std::string>{kLanModeQuery});
        }
    }
}

TEST_F(CommSettings, GetLANModeFailures) {
    for (const char *model : kBinaryModels) {
        InstrumentRecord &record = Fresh(model);
        int32_t mode = kUntouched;
        EXPECT_EQ(KELVOR_GetLANMode(record.session, &mode), KELVOR_E_NOT_SUPPORTED);
        EXPECT_TRUE(visa.CallsFor(kUsb).empty());
    }
    InstrumentRecord &record = Fresh("QL713B");
    int32_t mode = kUntouched;
    EXPECT_EQ(KELVOR_GetLANMode(kNoSession, &mode), KELVOR_E_HANDLE);
    EXPECT_EQ(KELVOR_GetLANMode(record.session, nullptr), KELVOR_E_PARAMETER);
    EXPECT_TRUE(visa.CallsFor(kUsb).empty());
    // With no scripted reply the read fails and mode stays at the sentinel.
    EXPECT_EQ(KELVOR_GetLANMode(record.session, &mode), KELVOR_E_RECEIVE_FAIL);
    EXPECT_EQ(mode, kUntouched);
}

TEST_F(CommSettings, SetLANModeWritesAutoOrManual) {
    struct Case {
        uint32_t mode;
        std::string command;
    };
    // Mode 1 writes AUTO and mode 0 writes MANUAL; either is a single write with no read.
    for (const Case &c : {Case{1, ":SYSTem:COMMunication:LAN:DHCP:MODE AUTO\n"},
                          Case{0, ":SYSTem:COMMunication:LAN:DHCP:MODE MANUAL\n"}}) {
        for (const char *model : kScpiModels) {
            SCOPED_TRACE(std::string(model) + " " + std::to_string(c.mode));
            InstrumentRecord &record = Fresh(model);
            EXPECT_EQ(KELVOR_SetLANMode(record.session, c.mode), 0);
            EXPECT_EQ(visa.Writes(kUsb), std::vector<std::string>{c.command});
            EXPECT_EQ(CallNames(kUsb), std::vector<std::string>{"viWrite"});
        }
    }
}

TEST_F(CommSettings, SetLANModeFailures) {
    InstrumentRecord &record = Fresh("QL713H");
    // Modes other than 0 and 1 are refused before the session lookup, so the unknown session gets
    // KELVOR_E_LAN_MODE too.
    for (uint32_t mode : {2u, 0xFFFFFFFFu}) {
        EXPECT_EQ(KELVOR_SetLANMode(kNoSession, mode), KELVOR_E_LAN_MODE);
        EXPECT_EQ(KELVOR_SetLANMode(record.session, mode), KELVOR_E_LAN_MODE);
    }
    EXPECT_EQ(KELVOR_SetLANMode(kNoSession, 1), KELVOR_E_HANDLE);
    EXPECT_TRUE(visa.CallsFor(kUsb).empty());
    visa.Fail("viWrite", visa::kErrorIo, kUsb);
    EXPECT_EQ(KELVOR_SetLANMode(record.session, 1), KELVOR_E_SEND_FAIL);
    for (const char *model : kBinaryModels) {
        InstrumentRecord &binary = Fresh(model);
        EXPECT_EQ(KELVOR_SetLANMode(binary.session, 0), KELVOR_E_NOT_SUPPORTED);
        EXPECT_TRUE(visa.CallsFor(kUsb).empty());
    }
}

// ---------------------------------------------------------------------------------------------
// IP address

TEST_F(CommSettings, SetIPAddressScpiWritesTheFourNumbers) {
    for (const char *model : kScpiModels) {
        SCOPED_TRACE(model);
        InstrumentRecord &record = Fresh(model);
        // The text form sends the four numbers separated by commas, not dots.
        EXPECT_EQ(KELVOR_SetIPAddress(record.session, "192.168.1.20"), 0);
        EXPECT_EQ(visa.Writes(kUsb),
                  std::vector<std::string>{":SYSTem:COMMunication:LAN:IP:ADDRess 192,168,1,20\n"});
        EXPECT_EQ(CallNames(kUsb), std::vector<std::string>{"viWrite"});
    }
}

TEST_F(CommSettings, SetIPAddressBinarySendsAddressAndGateway) {
    struct Case {
        const char *ip;
        std::string frame;
    };
    const Case cases[] = {
        {"192.168.1.20", Bytes({0x0D, 0, 0, 0, 0xC0, 0, 0xA8, 0, 0x01, 0, 0x14, 0, 0xC0, 0, 0xA8,
                                0, 0x01, 0, 0x01, 0})},
        {"192.168.1.0", Bytes({0x0D, 0, 0, 0, 0xC0, 0, 0xA8, 0, 0x01, 0, 0x00, 0, 0xC0, 0, 0xA8,
                               0, 0x01, 0, 0x01, 0})},
        {"192.168.1.254", Bytes({0x0D, 0, 0, 0, 0xC0, 0, 0xA8, 0, 0x01, 0, 0xFE, 0, 0xC0, 0,
                                 0xA8, 0, 0x01, 0, 0x01, 0})},
    };
    for (const Case &c : cases) {
        for (const char *model : kBinaryModels) {
            SCOPED_TRACE(std::string(model) + " " + c.ip);
            InstrumentRecord &record = Fresh(model);
            // Any frame starting 0x0D, 0 is acknowledged with 0x0D 0 0 0.
            visa.OnWritePrefix(kUsb, Bytes({0x0D, 0}), Bytes({0x0D, 0, 0, 0}));
            EXPECT_EQ(KELVOR_SetIPAddress(record.session, c.ip), 0);
            EXPECT_EQ(visa.Writes(kUsb), std::vector<std::string>{c.frame});
        }
    }
}

TEST_F(CommSettings, SetIPAddressFailures) {
    InstrumentRecord &record = Fresh("QL712");
    // Bad text, null included, is refused with KELVOR_E_BAD_IP before the session lookup, so the
    // unknown session also gets it.
    for (const char *ip : {"192.168.1.255", "10.0.0.1", "192.168.1", "", (const char *)nullptr}) {
        SCOPED_TRACE(ip ? ip : "(null)");
        EXPECT_EQ(KELVOR_SetIPAddress(kNoSession, ip), KELVOR_E_BAD_IP);
        EXPECT_EQ(KELVOR_SetIPAddress(record.session, ip), KELVOR_E_BAD_IP);
    }
    EXPECT_EQ(KELVOR_SetIPAddress(kNoSession, "192.168.1.20"), KELVOR_E_HANDLE);
    EXPECT_TRUE(visa.CallsFor(kUsb).empty());
    // Binary: unanswered, then an adapter failure.
    EXPECT_EQ(KELVOR_SetIPAddress(record.session, "192.168.1.20"), KELVOR_E_RECEIVE_FAIL);
    // An empty prefix matches whatever frame is written, so the adapter-failure reply answers the
    // binary IP frame.
    visa.OnWritePrefix(kUsb, "", Bytes({0xFF, 0xFF, 0xFF, 0xFF}), 1);
    EXPECT_EQ(KELVOR_SetIPAddress(record.session, "192.168.1.20"), KELVOR_E_ADAPTER);
    // SCPI: the write fails.
    InstrumentRecord &scpi = Fresh("QL711");
    visa.Fail("viWrite", visa::kErrorIo, kUsb);
    EXPECT_EQ(KELVOR_SetIPAddress(scpi.session, "192.168.1.20"), KELVOR_E_SEND_FAIL);
    // The lock is released on the write-failure path as well.
    EXPECT_TRUE(ExchangeLockIsFree());
}

TEST_F(CommSettings, GetCOMMIPAddrCopiesAndTerminatesTheReply) {
    for (const char *model : kScpiModels) {
        SCOPED_TRACE(model);
        InstrumentRecord &record = Fresh(model);
        // The reply is copied as received, trailing line feed included, and then null-terminated.
        visa.OnWrite(kUsb, kIpQuery, "192.168.1.20\n");
        char reply[1024];
        std::memset(reply, '#', sizeof reply);
        EXPECT_EQ(KELVOR_GetCOMMIPAddr(record.session, reply), 0);
        EXPECT_STREQ(reply, "192.168.1.20\n");
        EXPECT_EQ(visa.Writes(kUsb), std::vector<std::string>{kIpQuery});
    }
}

// A reply that fills the whole read is cut so that its terminator stays inside 1024 bytes.
TEST_F(CommSettings, GetCOMMIPAddrStaysInside1024Bytes) {
    struct Case {
        size_t length;
        size_t kept;
    };
    // A 1023-byte reply is kept whole, while 1024 or 2000 bytes are cut to 1023 so the terminator
    // falls at index 1023. The caller's buffer must therefore hold at least 1024 bytes.
    for (const Case &c : {Case{1023, 1023}, Case{1024, 1023}, Case{2000, 1023}}) {
        SCOPED_TRACE(c.length);
        InstrumentRecord &record = Fresh("QL713H");
        visa.OnWrite(kUsb, kIpQuery, std::string(c.length, 'x'));
        char area[1100];
        std::memset(area, '#', sizeof area);
        EXPECT_EQ(KELVOR_GetCOMMIPAddr(record.session, area), 0);
        EXPECT_EQ(std::strlen(area), c.kept);
        EXPECT_EQ(area[1023], '\0');
        for (size_t i = 1024; i < sizeof area; ++i) ASSERT_EQ(area[i], '#') << i;
    }
}

TEST_F(CommSettings, GetCOMMIPAddrFailures) {
    char reply[1024];
    std::memset(reply, '#', sizeof reply);
    for (const char *model : kBinaryModels) {
        InstrumentRecord &record = Fresh(model);
        EXPECT_EQ(KELVOR_GetCOMMIPAddr(record.session, reply), KELVOR_E_NOT_SUPPORTED);
        EXPECT_TRUE(visa.CallsFor(kUsb).empty());
    }
    InstrumentRecord &record = Fresh("QL711");
    EXPECT_EQ(KELVOR_GetCOMMIPAddr(kNoSession, reply), KELVOR_E_HANDLE);
    EXPECT_EQ(KELVOR_GetCOMMIPAddr(record.session, nullptr), KELVOR_E_PARAMETER);
    EXPECT_TRUE(visa.CallsFor(kUsb).empty());
    EXPECT_EQ(KELVOR_GetCOMMIPAddr(record.session, reply), KELVOR_E_RECEIVE_FAIL);
    visa.Fail("viWrite", visa::kErrorIo, kUsb);
    EXPECT_EQ(KELVOR_GetCOMMIPAddr(record.session, reply), KELVOR_E_SEND_FAIL);
    // None of the failing calls writes into the reply buffer, which still starts with the prefill
    // byte.
    EXPECT_EQ(reply[0], '#');
}

}  // namespace

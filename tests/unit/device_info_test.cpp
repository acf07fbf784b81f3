/*
 * Checks how the library reports device identity, firmware and hardware versions, and how raw VISA
 * calls pass through. Each test installs an instrument record for a model name and scripts the
 * replies the fake VISA layer gives to exact written frames. It then calls an exported function
 * and checks both the texts filled in and the frames written. Binary models are asked with a
 * version frame and then a device-information frame; SCPI models are asked with "*IDN?\n" or
 * per-slot hardware queries. Output buffers are prefilled with '#', so any byte the library leaves
 * alone stays visible.
 */
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "fixtures.h"
#include "kelvor.h"
#include "visa/visa_types.h"

using namespace kelvor;
using testing_support::Bytes;

namespace {

// Every test talks to this one resource: replies are scripted against it and writes are read back
// from it.
constexpr char kRes[] = "USB0::0x1AB1::0x0E11::DI1::INSTR";
// These are the exact frames the library writes for the version request and the device-information
// request, and the scripted replies are keyed on these bytes.
const std::string kReadVersion = Bytes({0x0B, 0, 0, 0});
const std::string kReadDeviceInfo = Bytes({0x08, 0, 0, 0});

// A device-information reply in the extended layout with slot k's hardware byte = 10 + k.
std::string ExtendedInfo(uint32_t serial, uint16_t model, const char vendor[2], uint8_t hw,
                         int slots) {
    // Sixteen header bytes plus ten per slot, so slots = 21 gives 226 bytes. Slot k's hardware
    // byte sits at offset 16 + 10·(k−1) + 8, so slot 1's is byte 24.
    std::string r(16 + 10 * slots, '\0');
    // Multi-byte fields go in big-endian order on every other byte: 12345678 = 0x00BC614E puts
    // 0x00, 0xBC, 0x61, 0x4E at offsets 0, 2, 4 and 6.
    r[0] = char(serial >> 24), r[2] = char(serial >> 16), r[4] = char(serial >> 8),
    r[6] = char(serial);
    r[8] = char(hw);
    r[10] = char(model >> 8), r[11] = char(model & 0xFF);
    r[12] = vendor[0], r[14] = vendor[1];
    for (int k = 1; k <= slots; ++k) r[16 + 10 * (k - 1) + 8] = char(10 + k);
    return r;
}

// The shorter layout has a 24-bit serial on bytes 0, 2 and 4, the model on bytes 6–7 and the
// vendor on bytes 8 and 10, with no hardware bytes.
std::string ShortInfo(uint32_t serial, uint16_t model, const char vendor[2]) {
    std::string r(12, '\0');
    r[0] = char(serial >> 16), r[2] = char(serial >> 8), r[4] = char(serial);
    r[6] = char(model >> 8), r[7] = char(model & 0xFF);
    r[8] = vendor[0], r[10] = vendor[1];
    return r;
}

class DeviceInfo : public testing_support::InstrumentTest {
protected:
    // Four 32-byte outputs filled with '#' and terminated at index 31. A field the call never
    // writes reads as 31 '#' characters, and a write past the size given shows as a changed '#'.
    struct Texts {
        char model[32], vendor[32], serial[32], firmware[32];
        Texts() {
            std::memset(this, '#', sizeof *this);
            model[31] = vendor[31] = serial[31] = firmware[31] = '\0';
        }
    };
    // One size is passed for all four buffers. The default of 16 is below their 32 bytes, so a
    // write past the stated size lands on '#' inside the array.
    int32_t Get(uint32_t session, Texts &t, uint64_t size = 16) {
        return KELVOR_GetDeviceInfo(session, t.model, t.vendor, t.serial, t.firmware, size);
    }
};

TEST_F(DeviceInfo, BinaryModelsReadVersionThenDeviceInfo) {
    struct Case {
        const char *model;
        std::string version;  // ReadVersion reply
        std::string info;
        const char *modelText, *vendor, *serial, *firmware;
    };
    // Firmware text is lowercase hex major.minor with a two-digit minor: QL712's bytes 2–3 (0x02,
    // 0x10) give "2.10" and QL713's (0x1A, 0x2B) give "1a.2b". For QL710, bytes 4–5 (3, 6) give
    // "3.06"; QL710B's are both zero, so bytes 2–3 give "2.05". The model is four hex digits, and
    // the serial is right-aligned in eight characters, so 1234567 gives " 1234567".
    const Case cases[] = {
        {"QL712", Bytes({0x0B, 0, 2, 0x10, 9, 9}), ExtendedInfo(12345678, 0x043A, "VM", 23, 21),
         "043A", "VM", "12345678", "2.10"},
        {"QL710", Bytes({0x0B, 0, 1, 1, 3, 6}), ExtendedInfo(87654321, 0x041A, "VM", 1, 6), "041A",
         "VM", "87654321", "3.06"},
        {"QL710", Bytes({0x0B, 0, 1, 1, 3, 5}), ShortInfo(1234567, 0x041A, "QV"), "041A", "QV",
         " 1234567", "3.05"},
        {"QL710B", Bytes({0x0B, 0, 2, 5, 0, 0}), ShortInfo(999999, 0x041B, "VM"), "041B", "VM",
         "       0", "2.05"},
        {"QL713", Bytes({0x0B, 0, 0x1A, 0x2B}), ExtendedInfo(100000000, 0x044A, "VM", 1, 1),
         "044A", "VM", "       0", "1a.2b"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.model) + " " + c.firmware);
        // Each case starts from an empty script, an empty instrument table and a fresh record, so
        // replies and writes from the previous case cannot leak in.
        visa.Reset();
        ResetInstrumentTableForTesting();
        InstrumentRecord &record = Install(kRes, c.model);
        visa.OnWrite(kRes, kReadVersion, c.version);
        visa.OnWrite(kRes, kReadDeviceInfo, c.info);
        Texts t;
        ASSERT_EQ(Get(record.session, t), 0);
        EXPECT_STREQ(t.model, c.modelText);
        EXPECT_STREQ(t.vendor, c.vendor);
        EXPECT_STREQ(t.serial, c.serial);
        EXPECT_STREQ(t.firmware, c.firmware);
        // Exactly two frames are written, the version request before the device-information
        // request.
        EXPECT_EQ(visa.Writes(kRes), (std::vector<std::string>{kReadVersion, kReadDeviceInfo}));
    }
}

TEST_F(DeviceInfo, ScpiModelsSplitTheIdentityReply) {
    struct Case {
        const char *model;
        std::string reply;
        const char *modelText, *vendor, *serial, *firmware;
    };
    // Thirty-one '#' characters are what a Texts field holds when the call writes nothing to it.
    const char *untouched = "###############################";
    // Fields are the non-empty comma-separated parts of the reply, trimmed of spaces, tabs and
    // line ends; the third becomes the serial and the fourth the firmware. The model text is the
    // model's four-hex-digit code ("QL713B" gives "044B"), and the vendor is "VM" even when the
    // first field names something else. With fewer than three fields the later texts are left
    // alone, and a reply of only commas writes none.
    const Case cases[] = {
        {"QL713B", "Valdmoore,QL713B,SN0042,2.1.0\r\n", "044B", "VM", "SN0042", "2.1.0"},
        {"QL713H", "VM,,QL713H,, SN9 ,\t1.0 \n", "044F", "VM", "SN9", "1.0"},
        {"QL711", "VM,QL711\n", "042A", "VM", untouched, untouched},
        {"QL711", "VM,QL711,SN1\n", "042A", "VM", "SN1", untouched},
        {"QL711", "\n", "\n", untouched, untouched, untouched},
        {"QL711", ",,,", untouched, untouched, untouched, untouched},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.reply);
        visa.Reset();
        ResetInstrumentTableForTesting();
        InstrumentRecord &record = Install(kRes, c.model);
        visa.OnWrite(kRes, "*IDN?\n", c.reply);
        Texts t;
        ASSERT_EQ(Get(record.session, t), 0);
        // A modelText of "\n" marks a case whose model and vendor are not checked.
        if (std::string(c.modelText) != "\n") {
            EXPECT_STREQ(t.model, c.modelText);
            EXPECT_STREQ(t.vendor, c.vendor);
        }
        EXPECT_STREQ(t.serial, c.serial);
        EXPECT_STREQ(t.firmware, c.firmware);
        // SCPI models get the identity query and nothing else.
        EXPECT_EQ(visa.Writes(kRes), std::vector<std::string>{"*IDN?\n"});
    }
}

TEST_F(DeviceInfo, BufferSizeBoundsEveryText) {
    InstrumentRecord &record = Install(kRes, "QL713B");
    visa.OnWrite(kRes, "*IDN?\n", "VM,QL713B,SN0042,2.1.0\n");
    Texts t;
    // Size 3 leaves room for two characters and the terminator in each buffer, giving "04", "VM",
    // "SN" and "2.".
    ASSERT_EQ(Get(record.session, t, 3), 0);
    EXPECT_STREQ(t.model, "04");
    EXPECT_STREQ(t.vendor, "VM");
    EXPECT_STREQ(t.serial, "SN");
    EXPECT_STREQ(t.firmware, "2.");
    // Byte 3 is still '#', so nothing is written past the size given.
    EXPECT_EQ(t.model[3], '#');

    Texts none;
    // Size 0 writes nothing at all and still succeeds.
    ASSERT_EQ(Get(record.session, none, 0), 0);
    EXPECT_EQ(none.model[0], '#');
    EXPECT_EQ(none.serial[0], '#');
}

TEST_F(DeviceInfo, FailuresAreReturned) {
    InstrumentRecord &record = Install(kRes, "QL712");
    Texts t;
    // A session with no installed record fails with KELVOR_E_HANDLE.
    EXPECT_EQ(Get(record.session + 1, t), KELVOR_E_HANDLE);
    EXPECT_EQ(Get(record.session, t), KELVOR_E_RECEIVE_FAIL);  // no reply to ReadVersion
    visa.OnWrite(kRes, kReadVersion, Bytes({0x0B, 0, 1, 0}));
    // An all-FF reply to the device-information request is reported as KELVOR_E_ADAPTER, and no
    // text is written.
    visa.OnWrite(kRes, kReadDeviceInfo, Bytes({0xFF, 0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(Get(record.session, t), KELVOR_E_ADAPTER);
    EXPECT_EQ(t.model[0], '#');
}

TEST_F(DeviceInfo, FirmwareVersionOfQl710ComesFromBytes4And5UnlessBothAreZero) {
    InstrumentRecord &record = Install(kRes, "QL710");
    char text[8];
    // Bytes 4–5 (3, 6) are used instead of bytes 2–3 (2, 5) when they are not both zero.
    visa.OnWrite(kRes, kReadVersion, Bytes({0x0B, 0, 2, 5, 3, 6}), 1);
    ASSERT_EQ(KELVOR_GetSWVersion(record.session, text, sizeof text), 0);
    EXPECT_STREQ(text, "3.06");
    // Bytes 4–5 are both zero here, so the text falls back to bytes 2–3.
    visa.OnWrite(kRes, kReadVersion, Bytes({0x0B, 0, 2, 5, 0, 0}), 1);
    ASSERT_EQ(KELVOR_GetSWVersion(record.session, text, sizeof text), 0);
    EXPECT_STREQ(text, "2.05");
    EXPECT_EQ(record.firmwareMajor, 2);
    EXPECT_EQ(record.firmwareMinor, 5);
    // Bytes 4–5 = 0xFF, 0xFE give "ff.fe"; a 4-byte buffer keeps the first three characters and
    // the terminator.
    visa.OnWrite(kRes, kReadVersion, Bytes({0x0B, 0, 0xFF, 0xFF, 0xFF, 0xFE}), 1);
    char small[4] = "###";
    ASSERT_EQ(KELVOR_GetSWVersion(record.session, small, sizeof small), 0);
    EXPECT_STREQ(small, "ff.");
}

TEST_F(DeviceInfo, SoftwareVersionFromTheIdentityReply) {
    InstrumentRecord &record = Install(kRes, "QL712");  // binary, but asked with "*IDN?\n"
    char text[16] = "untouched";
    // The reply has three fields and no firmware field, so the result is KELVOR_E_NOT_SUPPORTED
    // and the buffer is left as it was.
    visa.OnWrite(kRes, "*IDN?\n", "VM,QL712,SN1\n", 1);
    EXPECT_EQ(KELVOR_GetSWVersion(record.session, text, sizeof text), KELVOR_E_NOT_SUPPORTED);
    EXPECT_STREQ(text, "untouched");
    visa.OnWrite(kRes, "*IDN?\n", "VM,QL712,SN1,4.2.17\n", 1);
    EXPECT_EQ(KELVOR_GetSWVersion(record.session, text, sizeof text), 0);
    EXPECT_STREQ(text, "4.2.17");
    EXPECT_EQ(visa.Writes(kRes), (std::vector<std::string>{"*IDN?\n", "*IDN?\n"}));
}

TEST_F(DeviceInfo, HardwareVersionsOfBinaryModels) {
    InstrumentRecord &record = Install(kRes, "QL710");
    visa.OnWrite(kRes, kReadVersion, Bytes({0x0B, 0, 0, 0, 3, 6}));
    std::string info = ExtendedInfo(12345678, 0x041A, "VM", 123, 6);
    // Slot 3's byte is set to 23, so its text differs from the 10 + k pattern.
    info[16 + 10 * 2 + 8] = 23;
    visa.OnWrite(kRes, kReadDeviceInfo, info);
    // Seven 10-byte entries (the board, then six slots) plus one guard byte. Each byte v shows as
    // v / 10 in hex, a dot, then v % 10: 123 gives "c.3", slot 1's 11 gives "1.1" and slot 3's 23
    // gives "2.3".
    char versions[7 * 10 + 1];
    std::memset(versions, '#', sizeof versions);
    ASSERT_EQ(KELVOR_GetHWVersion(record.session, versions), 0);
    const char *expected[] = {"c.3", "1.1", "1.2", "2.3", "1.4", "1.5", "1.6"};
    for (int k = 0; k < 7; ++k) EXPECT_STREQ(versions + 10 * k, expected[k]) << k;
    EXPECT_EQ(versions[70], '#');

    // Firmware up to 3.05 has no hardware versions.
    visa.Reset();
    // After Reset the resource is added and opened again, and the record is pointed at the new
    // session.
    visa.AddResource(kRes);
    record.session = visa.OpenForTest(kRes);
    visa.OnWrite(kRes, kReadVersion, Bytes({0x0B, 0, 0, 0, 3, 5}));
    // Firmware 3.05 is refused after the version request alone, with no device-information
    // request.
    EXPECT_EQ(KELVOR_GetHWVersion(record.session, versions), KELVOR_E_NOT_SUPPORTED);
    EXPECT_EQ(visa.Writes(kRes), std::vector<std::string>{kReadVersion});
    // A null buffer gives KELVOR_E_PARAMETER.
    EXPECT_EQ(KELVOR_GetHWVersion(record.session, nullptr), KELVOR_E_PARAMETER);
}

TEST_F(DeviceInfo, HardwareVersionsOfScpiModelsStayInTheirSlots) {
    InstrumentRecord &record = Install(kRes, "QL711");
    // The board is queried first, then each slot. Each answer goes into its own 10-byte entry, cut
    // to nine characters plus the terminator, with its line end kept.
    visa.OnWrite(kRes, ":SYSTem:IDENtify:BOARd:HARDversion?\n", "1.0\n");
    visa.OnWrite(kRes, ":SYSTem:IDENtify:MODule:SLOT1:HARDversion?\n", "2.0\n");
    visa.OnWrite(kRes, ":SYSTem:IDENtify:MODule:SLOT2:HARDversion?\n", "a much longer reply\n");
    visa.OnWrite(kRes, ":SYSTem:IDENtify:MODule:SLOT3:HARDversion?\n", "3.0\n");
    visa.OnWrite(kRes, ":SYSTem:IDENtify:MODule:SLOT4:HARDversion?\n", "4.01234567890\n");
    char versions[5 * 10 + 1];
    std::memset(versions, '#', sizeof versions);
    ASSERT_EQ(KELVOR_GetHWVersion(record.session, versions), 0);
    EXPECT_STREQ(versions + 0, "1.0\n");
    EXPECT_STREQ(versions + 10, "2.0\n");
    EXPECT_STREQ(versions + 20, "a much lo");
    EXPECT_STREQ(versions + 30, "3.0\n");
    EXPECT_STREQ(versions + 40, "4.0123456");
    EXPECT_EQ(versions[50], '#');
    EXPECT_EQ(visa.Writes(kRes).size(), 5u);

    // A failing query stops at once; earlier slots stay filled.
    InstrumentRecord &b = Install("USB0::B::INSTR", "QL713B", 1);
    visa.OnWrite("USB0::B::INSTR", ":SYSTem:IDENtify:BOARd:HARDversion?\n", "5.5\n");
    char two[20];
    std::memset(two, '#', sizeof two);
    // Only the board query is scripted, so the SLOT1 query gets no reply. The result is
    // KELVOR_E_RECEIVE_FAIL, the board entry is kept and nothing is queried after SLOT1.
    EXPECT_EQ(KELVOR_GetHWVersion(b.session, two), KELVOR_E_RECEIVE_FAIL);
    EXPECT_STREQ(two, "5.5\n");
    EXPECT_EQ(visa.Writes("USB0::B::INSTR"),
              (std::vector<std::string>{":SYSTem:IDENtify:BOARd:HARDversion?\n",
                                        ":SYSTem:IDENtify:MODule:SLOT1:HARDversion?\n"}));
}

class PassThrough : public testing_support::InstrumentTest {};

TEST_F(PassThrough, ReachesVisaWithoutTheTable) {
    // These calls go straight to VISA with a session opened on the fake layer, not one from
    // Install.
    ViSession session = visa.OpenForTest(kRes);
    visa.AddResource(kRes);
    uint32_t n = 0;
    const uint8_t bytes[] = {'A', 'B', 0, 'C'};
    EXPECT_EQ(KELVOR_viWrite(session, bytes, 4, &n), 0);
    EXPECT_EQ(n, 4u);
    // The NUL byte goes through, so the write is not treated as a C string.
    EXPECT_EQ(visa.Writes(kRes), std::vector<std::string>{std::string("AB\0C", 4)});
    uint8_t buffer[8];
    EXPECT_EQ(KELVOR_viRead(session, buffer, sizeof buffer, &n), visa::kErrorTimeout);
    visa.QueueReply(kRes, "0123456789");
    // A 10-byte reply read into an 8-byte buffer returns kSuccessMaxCount with 8 bytes; the next
    // read gets the remaining "89" with status 0.
    EXPECT_EQ(KELVOR_viRead(session, buffer, sizeof buffer, &n), visa::kSuccessMaxCount);
    EXPECT_EQ(n, 8u);
    EXPECT_EQ(KELVOR_viRead(session, buffer, sizeof buffer, &n), 0);  // the rest of it
    EXPECT_EQ(std::string(reinterpret_cast<char *>(buffer), n), "89");
    // An unknown session gets VISA's own status back, not a KELVOR_E_ code.
    EXPECT_EQ(KELVOR_viWrite(99999, bytes, 4, &n), visa::kErrorInvalidObject);

    visa.OnWrite(kRes, "*IDN?\n", "VM,QL713B,SN1,1.0\n");
    char reply[64] = "";
    // %t reads up to the terminator and leaves the line end out of the result.
    EXPECT_EQ(KELVOR_viQueryf(session, "*IDN?\n", "%t", reply), 0);
    EXPECT_STREQ(reply, "VM,QL713B,SN1,1.0");
    int value = 0;
    visa.OnWrite(kRes, ":SOUR:VOLT 12\n", "42\n");
    // Arguments are formatted into the written command (12 makes ":SOUR:VOLT 12\n", which matches
    // the script), and the reply is parsed with "%d".
    EXPECT_EQ(KELVOR_viQueryf(session, ":SOUR:VOLT %d\n", "%d", 12, &value), 0);
    EXPECT_EQ(value, 42);
}

TEST(LibVersion, WritesNineBytesOrNothing) {
    char text[16];
    std::memset(text, '#', sizeof text);
    // The version text and its terminator take nine bytes, so byte 9 stays '#'.
    KELVOR_GetLibVersion(text);
    EXPECT_STREQ(text, "1.1.2453");
    EXPECT_EQ(text[9], '#');
    // A null buffer is accepted and nothing is written.
    KELVOR_GetLibVersion(nullptr);
}

}  // namespace

// A caller's first steps through the shared library: find, connect, ask who it is.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "api_fixture.h"

namespace {

using testing_support::ApiTest;

class Session : public ApiTest {};

TEST_F(Session, FindConnectIdentify) {
    // The identity reply names the vendor "Valdmoore", yet GetDeviceInfo reports "VM", so the
    // vendor is not copied verbatim from this string.
    Plug("USB0::0x1AB1::0x0E11::QB1::INSTR", "Valdmoore,QL713B,SN0815,2.3.1\n");
    Plug("TCPIP0::127.0.0.1::inst0::INSTR", "VM,QL712,12345678,1.00\n");
    KELVOR_InstrumentListEntry list[32];
    int32_t count = 0;
    ASSERT_EQ(KELVOR_FindRsrc(list, &count), 0);
    ASSERT_EQ(count, 2);
    // Entries come back in the order the resources were plugged, and each model code is taken from
    // the identity reply's model field.
    EXPECT_STREQ(list[0].resourceName, "USB0::0x1AB1::0x0E11::QB1::INSTR");
    EXPECT_EQ(list[0].modelCode, KELVOR_MODEL_QL713B);
    EXPECT_EQ(list[1].modelCode, KELVOR_MODEL_QL712);

    uint32_t session = 0;
    ASSERT_EQ(KELVOR_Connect(list[0].resourceName, &session), 0);
    // Connect sends exactly three commands, each ending in a newline: identify, clear the error
    // queue, then *OPC? to wait until that is done.
    EXPECT_EQ(visa.Writes(list[0].resourceName),
              (std::vector<std::string>{"*IDN?\n", ":SYSTem:ERRor:CLEAR\n", "*OPC?\n"}));

    char model[16], vendor[16], serial[16], firmware[16];
    ASSERT_EQ(KELVOR_GetDeviceInfo(session, model, vendor, serial, firmware, sizeof model), 0);
    // The model comes back as a four-character code, not as the "QL713B" name in the identity
    // reply.
    EXPECT_STREQ(model, "044B");
    EXPECT_STREQ(vendor, "VM");
    EXPECT_STREQ(serial, "SN0815");
    EXPECT_STREQ(firmware, "2.3.1");

    char text[64];
    EXPECT_EQ(KELVOR_GetLastError(session, text, sizeof text), 0);
    EXPECT_STREQ(text, "MCU no error");
    EXPECT_EQ(KELVOR_DisConnect(session), 0);
    // Even after DisConnect the session still answers with the firmware version from the identity
    // reply, so disconnecting does not make the handle unknown.
    EXPECT_EQ(KELVOR_GetSWVersion(session, firmware, sizeof firmware), 0);
    EXPECT_STREQ(firmware, "2.3.1");
}

TEST_F(Session, UnknownResourceAndSession) {
    Plug("USB0::1::INSTR", "VM,QL713,1,1\n");
    uint32_t session = Connect("USB0::1::INSTR");
    EXPECT_NE(session, 0u);
    uint32_t other = 123;
    EXPECT_EQ(KELVOR_Connect("USB0::2::INSTR", &other), KELVOR_E_RESOURCE_NOT_PRESENT);
    // A failed connect leaves *session as it was.
    EXPECT_EQ(other, 123u);
    char text[16];
    // A handle no connect returned is refused as KELVOR_E_HANDLE.
    EXPECT_EQ(KELVOR_GetSWVersion(session + 1000, text, sizeof text), KELVOR_E_HANDLE);
}

}  // namespace

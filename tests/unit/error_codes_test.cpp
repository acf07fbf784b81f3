/*
 * Pins down two exports that turn failures into text: the code-to-message lookup and the
 * per-session last-error read. kTable lists every named error constant with its exact message, and
 * the first test derives each expected code from the row's position, so the table's order is
 * itself a checked rule. The other tests fix what happens to codes outside the table and how text
 * is cut to the caller's size with a terminator. They also check that a stored last-error text is
 * handed out once and then replaced by a fixed text, using a record that the shared fixture's
 * Install returns and the tests write directly.
 */
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "fixtures.h"
#include "kelvor.h"

namespace {

// One expected pairing; rows stay in code order because the first test compares each code with one
// computed from its row index.
struct Message {
    int32_t code;
    const char *text;
};

// Each named constant against its exact message.
const Message kTable[] = {
    {KELVOR_E_SEND_FAIL, "VISA_IO:Communicate fail,Send data fail"},
    {KELVOR_E_RECEIVE_FAIL, "VISA_IO:Communicate fail,Receive data fail"},
    {KELVOR_E_ROW_RANGE, "Matrix row value out of range"},
    {KELVOR_E_COLUMN_RANGE, "Matrix column value out of range"},
    {KELVOR_E_STATE_RANGE, "Matrix state value out of range"},
    {KELVOR_E_ERROR_CODE, "ErrorCode error"},
    {KELVOR_E_UPDATE_FILE_OPEN, "Online Update file open fail"},
    {KELVOR_E_NO_TYPE0_CARD, "No Type0 card"},
    {KELVOR_E_SPI_LOOPBACK, "Spi loop back fail"},
    {KELVOR_E_UPDATE_CHECK, "Online update check fail"},
    {KELVOR_E_NOT_SUPPORTED,
     "MCU Software Version is not Supported or Hardware Does Not Support This Function"},
    {KELVOR_E_RF_DEVICE_TYPE, "RF Device Type Error"},
    {KELVOR_E_HANDLE, "Handle Error"},
    {KELVOR_E_NO_TYPE1_CARD, "No Type1 card Exists"},
    {KELVOR_E_NO_TYPE2_CARD, "No Type2 card Exists"},
    {KELVOR_E_UNKNOWN_CARD_TYPE, "Unknown CardType"},
    {KELVOR_E_DEVICE_TYPE2, "Device Type 2 Not Recognized"},
    {KELVOR_E_SN_INPUT, "Input SN_Num Error"},
    {KELVOR_E_RELAY_LIMIT, "Relay Closure Limit Exceeded"},
    {KELVOR_E_BAD_IP, "Bad IP Address"},
    {KELVOR_E_HARDWARE_NUMBER, "Bad Input HardWare Number"},
    {KELVOR_E_SLOT_NUMBER, "Bad Input Slot Number"},
    {KELVOR_E_PARAMETER, "parameter error"},
    {KELVOR_E_MODEL_NUMBER, "Bad Model Number"},
    {KELVOR_E_CONTROL_MODE_CONFLICT, "Local/Remote Control Mode Conflict"},
    {KELVOR_E_SAME_CONTROL_MODE, "Now In Same Control Mode"},
    {KELVOR_E_RESOURCE_NOT_PRESENT, "Resource is not present in the system"},
    {KELVOR_E_ADAPTER, "USB Error: Adapter card failed to connect. Check connection"},
    {KELVOR_E_GPIB_ADDRESS, "Invalid GPIB Address, Please check the GPIB address between 1~30"},
    {KELVOR_E_BAUD_RATE,
     "Invalid Baudrate, Please set the baudrate:9600/19200/38400/57600/115200"},
    {KELVOR_E_LAN_MODE,
     "Invalid IP Communication Mode Setting, Please set the IP Communication Mode: 0/1 "
     "(ManualIP/AutoIP)"},
    {KELVOR_E_INSTRUMENT_ERROR, "Please call KELVOR_GetLastError to retrieve the error details"},
    {KELVOR_E_VISA_API, "Error caused by VISA API"},
};

TEST(ErrorCodes, EveryConstantHasItsMessageAndTheCodesAreContiguous) {
    // 33 rows with contiguous codes means the table runs from -10000 down to -10032, so -10033 is
    // the first code below it, which the next test uses.
    ASSERT_EQ(std::size(kTable), 33u);
    for (size_t i = 0; i < std::size(kTable); ++i) {
        // Row i must hold -10000 - i: row 0, KELVOR_E_SEND_FAIL, is -10000, and row 32,
        // KELVOR_E_VISA_API, is -10032.
        EXPECT_EQ(kTable[i].code, -10000 - static_cast<int32_t>(i));
        char text[256];
        // Pre-filling with '#' means a message written without its terminator makes the comparison
        // fail instead of passing on leftover zeros.
        std::memset(text, '#', sizeof text);
        ASSERT_EQ(KELVOR_ErrorCodeToMessage(kTable[i].code, text, sizeof text), 0);
        EXPECT_STREQ(text, kTable[i].text);
    }
}

TEST(ErrorCodes, CodesOutsideTheTable) {
    // Codes from -9999 upwards, including 0 and INT32_MAX, are refused with KELVOR_E_ERROR_CODE,
    // and the buffer keeps its old text.
    for (int32_t code : {0, 1, -9999, 2147483647}) {
        char text[8] = "keep";
        EXPECT_EQ(KELVOR_ErrorCodeToMessage(code, text, sizeof text), KELVOR_E_ERROR_CODE);
        EXPECT_STREQ(text, "keep");
    }
    // Codes below the table, down to INT32_MIN, return 0 yet write nothing, so a status of 0 alone
    // does not show that a message was produced; the unsigned constant casts to a negative int32_t
    // far below the table.
    for (int32_t code : {-10033, -20000, static_cast<int32_t>(0xBFFF0015u), INT32_MIN}) {
        char text[8] = "keep";
        EXPECT_EQ(KELVOR_ErrorCodeToMessage(code, text, sizeof text), 0);
        EXPECT_STREQ(text, "keep");
    }
}

TEST(ErrorCodes, SmallBuffersGetACutTerminatedText) {
    char text[32];
    std::memset(text, '#', sizeof text);
    // A stated size of 20 gives 19 characters and a terminator, and text[20] stays '#', so nothing
    // lands past the stated size even though the array holds 32 bytes.
    EXPECT_EQ(KELVOR_ErrorCodeToMessage(KELVOR_E_NOT_SUPPORTED, text, 20), 0);
    EXPECT_STREQ(text, "MCU Software Versio");
    EXPECT_EQ(text[20], '#');
    char whole[256];
    EXPECT_EQ(KELVOR_ErrorCodeToMessage(KELVOR_E_NOT_SUPPORTED, whole, sizeof whole), 0);
    // The full message is 80 characters long, so the 20-byte call above really cut it.
    EXPECT_EQ(std::strlen(whole), 80u);

    char one[2] = {'#', '#'};
    // A size of 1 holds only the terminator and leaves the next byte untouched; a size of 0 writes
    // nothing at all.
    EXPECT_EQ(KELVOR_ErrorCodeToMessage(KELVOR_E_HANDLE, one, 1), 0);
    EXPECT_EQ(one[0], '\0');
    EXPECT_EQ(one[1], '#');
    char none[1] = {'#'};
    EXPECT_EQ(KELVOR_ErrorCodeToMessage(KELVOR_E_HANDLE, none, 0), 0);
    EXPECT_EQ(none[0], '#');
    // The exact length plus its NUL fits; one byte less cuts the last character.
    char exact[13];
    EXPECT_EQ(KELVOR_ErrorCodeToMessage(KELVOR_E_HANDLE, exact, 13), 0);
    EXPECT_STREQ(exact, "Handle Error");
    EXPECT_EQ(KELVOR_ErrorCodeToMessage(KELVOR_E_HANDLE, exact, 12), 0);
    EXPECT_STREQ(exact, "Handle Erro");
}

// An empty subclass, so these tests get the shared instrument fixture, Install included, under
// their own suite name.
class LastError : public testing_support::InstrumentTest {};

TEST_F(LastError, IsReportedOnceThenMcuNoError) {
    kelvor::InstrumentRecord &record = Install("USB0::1::INSTR", "QL713B");
    // Writes the record's buffer directly, so the text reaches the caller without any instrument
    // exchange; the quotes are part of the text and come back unchanged.
    std::strcpy(record.lastErrorText, "\"Undefined header\"");
    char text[256] = "";
    EXPECT_EQ(KELVOR_GetLastError(record.session, text, sizeof text), 0);
    EXPECT_STREQ(text, "\"Undefined header\"");
    // Reading clears every byte of the record's buffer, not only the first.
    for (char c : record.lastErrorText) ASSERT_EQ(c, '\0');
    // With the buffer cleared, a second read still returns 0 and yields the fixed text MCU no
    // error.
    EXPECT_EQ(KELVOR_GetLastError(record.session, text, sizeof text), 0);
    EXPECT_STREQ(text, "MCU no error");
}

TEST_F(LastError, RespectsTheCallersSize) {
    kelvor::InstrumentRecord &record = Install("USB0::1::INSTR", "QL713B");
    // Fills 255 bytes with 'e'. A size of 10 gets nine of them and a terminator, text[10] stays
    // '#', and the stored text is cleared even though the caller received only a prefix.
    std::memset(record.lastErrorText, 'e', 255);
    char text[300];
    std::memset(text, '#', sizeof text);
    EXPECT_EQ(KELVOR_GetLastError(record.session, text, 10), 0);
    EXPECT_STREQ(text, "eeeeeeeee");
    EXPECT_EQ(text[10], '#');
    EXPECT_EQ(record.lastErrorText[0], '\0');

    std::memset(text, '#', sizeof text);
    // Once the buffer is cleared, the fixed text is cut to the size as well: 5 bytes give 'MCU ',
    // four characters plus the terminator.
    EXPECT_EQ(KELVOR_GetLastError(record.session, text, 5), 0);
    EXPECT_STREQ(text, "MCU ");
    char untouched[1] = {'#'};
    EXPECT_EQ(KELVOR_GetLastError(record.session, untouched, 0), 0);
    EXPECT_EQ(untouched[0], '#');
}

TEST_F(LastError, UnknownSession) {
    Install("USB0::1::INSTR", "QL713B");
    char text[16] = "keep";
    // Sessions the table never handed out, and 0, are refused with KELVOR_E_HANDLE, and the
    // caller's text is left as it was.
    EXPECT_EQ(KELVOR_GetLastError(424242, text, sizeof text), KELVOR_E_HANDLE);
    EXPECT_EQ(KELVOR_GetLastError(0, text, sizeof text), KELVOR_E_HANDLE);
    EXPECT_STREQ(text, "keep");
}

}  // namespace

/*
 * Maps the error codes -10000 through -10032 to fixed message text and hands out each instrument's
 * last error text. A code becomes an index by its distance below kFirstErrorCode.
 * KELVOR_ErrorCodeToMessage copies that message into the caller's buffer. KELVOR_GetLastError
 * copies a record's lastErrorText and then clears it, so the next call reports "MCU no error"
 * until new text is stored.
 */
#include "session/error_codes.h"

#include <string_view>

#include "base/bounded.h"
#include "kelvor.h"
#include "session/instrument_table.h"

namespace kelvor {
namespace {

// Indexed by -10000 - code.
constexpr const char *kMessages[kErrorCodeCount] = {
    "VISA_IO:Communicate fail,Send data fail",
    "VISA_IO:Communicate fail,Receive data fail",
    "Matrix row value out of range",
    "Matrix column value out of range",
    "Matrix state value out of range",
    "ErrorCode error",
    "Online Update file open fail",
    "No Type0 card",
    "Spi loop back fail",
    "Online update check fail",
    "MCU Software Version is not Supported or Hardware Does Not Support This Function",
    "RF Device Type Error",
    "Handle Error",
    "No Type1 card Exists",
    "No Type2 card Exists",
    "Unknown CardType",
    "Device Type 2 Not Recognized",
    "Input SN_Num Error",
    "Relay Closure Limit Exceeded",
    "Bad IP Address",
    "Bad Input HardWare Number",
    "Bad Input Slot Number",
    "parameter error",
    "Bad Model Number",
    "Local/Remote Control Mode Conflict",
    "Now In Same Control Mode",
    "Resource is not present in the system",
    "USB Error: Adapter card failed to connect. Check connection",
    "Invalid GPIB Address, Please check the GPIB address between 1~30",
    "Invalid Baudrate, Please set the baudrate:9600/19200/38400/57600/115200",
    ("Invalid IP Communication Mode Setting, Please set the IP Communication Mode: 0/1 "
     "(ManualIP/AutoIP)"),
    "Please call KELVOR_GetLastError to retrieve the error details",
    "Error caused by VISA API",
};

constexpr bool MessagesFitTheirSlots() {
    // Runs at compile time: a message over 255 characters would leave no room for its terminator
    // in a 256-byte slot, and the build fails instead.
    for (const char *m : kMessages)
        if (std::string_view(m).size() > 255) return false;
    return true;
}
static_assert(MessagesFitTheirSlots(), "every message fits a 256-byte slot");

}  // namespace

const char *ErrorMessage(int32_t code) {
    // Computed in 64 bits so a code near the int32_t minimum cannot overflow the subtraction; code
    // -10012 gives index 12, "Handle Error".
    int64_t index = static_cast<int64_t>(kFirstErrorCode) - code;
    if (index < 0 || index >= kErrorCodeCount) return nullptr;
    return kMessages[index];
}

}  // namespace kelvor

using namespace kelvor;

extern "C" KELVOR_API int32_t KELVOR_ErrorCodeToMessage(int32_t code, char *message,
                                                        uint32_t size) {
    int64_t index = static_cast<int64_t>(kFirstErrorCode) - code;
    // Any code above -10000, zero and positive codes included, gives a negative index and is
    // refused; a code below -10032 returns 0 and leaves `message` as it was.
    if (index < 0) return KELVOR_E_ERROR_CODE;
    if (index >= kErrorCodeCount) return 0;
    CopyText(message, size, ErrorMessage(code));
    return 0;
}

extern "C" KELVOR_API int32_t KELVOR_GetLastError(uint32_t session, char *text, uint32_t size) {
    FoundInstrument found = FindInstrument(session);
    if (!found) return KELVOR_E_HANDLE;
    InstrumentRecord &record = *found.record;
    if (record.lastErrorText[0] == '\0') {
        CopyText(text, size, "MCU no error");
        return 0;
    }
    CopyText(text, size,
             std::string_view(record.lastErrorText,
                              BoundedLength(record.lastErrorText, kErrorTextSize - 1)));
    // Cleared after the copy, so each stored error is reported once.
    std::memset(record.lastErrorText, 0, sizeof record.lastErrorText);
    return 0;
}

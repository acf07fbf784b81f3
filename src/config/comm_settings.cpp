/*
 * Implements the library's communication settings calls: the baud rate, GPIB address, LAN mode and
 * IP address of an instrument, and the driver's own baud rate. Each call that names a session
 * looks it up with FindInstrument, failing with KELVOR_E_HANDLE when it is not found, and refuses
 * models the setting does not apply to. Instruments are reached in one of two ways. One is text
 * commands and queries, whose replies land in a zeroed ReplyText. The other is binary command
 * frames, built with the FrameWriter from StartCommandFrame and sent with SendCommandFrame. A
 * negative status from an exchange is returned as it is.
 */
#include <cstdio>
#include <cstring>
#include <string_view>

#include "base/bounded.h"
#include "base/number_fields.h"
#include "config/config_text.h"
#include "kelvor.h"
#include "session/exchange_lock.h"
#include "session/frames.h"
#include "session/transport.h"
#include "visa/visa_binding.h"

namespace kelvor {
namespace {

// One part of a dotted address: 1 to 3 digits, at most 255, no leading 0 unless it is "0".
bool ReadIpPart(std::string_view part, int &value) {
    // Empty parts and parts over 3 characters fail here. "01" fails the leading-zero check, while
    // "256" passes both checks and fails only on the final value test.
    if (part.empty() || part.size() > 3) return false;
    if (part[0] == '0' && part.size() > 1) return false;
    value = 0;
    for (char c : part) {
        // A sign or a space in a part fails here, so " 1" or "+1" is refused.
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    return value <= 255;
}

}  // namespace

bool IsValidIpText(const char *text) {
    if (text == nullptr) return false;
    int values[4] = {};
    const char *p = text;
    for (int i = 0; i < 4; ++i) {
        // The first three parts end at the next point, the fourth at the end of the text. A part
        // longer than 3 characters is refused, so the scan never runs far past a valid address.
        const char *start = p;
        while (*p != '\0' && (i == 3 || *p != '.') && p - start <= 3) ++p;
        // A part that is too long fails either here, when the scan stopped on a digit, or in
        // ReadIpPart, which refuses more than 3 characters.
        if (i < 3 && *p != '.') return false;
        if (i == 3 && *p != '\0') return false;
        if (!ReadIpPart(std::string_view(start, static_cast<size_t>(p - start)), values[i]))
            return false;
        // Steps over the point, so the next part starts after it.
        if (i < 3) ++p;
    }
    // The parsed values serve only this range check; callers parse the text again themselves.
    return values[0] == 192 && values[1] == 168 && values[2] == 1 && values[3] != 255;
}

namespace {

constexpr uint16_t kReadBaudRateCode = 0x0017;
constexpr uint16_t kWriteBaudRateCode = 0x0015;
constexpr uint16_t kWriteIpAddressCode = 0x000D;
// These lengths match the frames built below: four 16-bit words (8 bytes) for the rate, and ten
// words (20 bytes) for the address with its gateway.
constexpr int32_t kWriteBaudRateLength = 8;
constexpr int32_t kWriteIpAddressLength = 20;
constexpr size_t kCommandTextSize = 4096;
constexpr size_t kIpReplySize = 1024;  // the caller's buffer of KELVOR_GetCOMMIPAddr

constexpr char kLanModeQuery[] = ":SYSTem:COMMunication:LAN:DHCP:MODE?\n";
constexpr char kLanModeAuto[] = ":SYSTem:COMMunication:LAN:DHCP:MODE AUTO\n";
constexpr char kLanModeManual[] = ":SYSTem:COMMunication:LAN:DHCP:MODE MANUAL\n";
// Replies are compared whole, line end included, so any other spelling or ending gives
// KELVOR_E_LAN_MODE.
constexpr std::string_view kAutoIpReply = "LAN_Mode:AutoIP\n";
constexpr std::string_view kManualIpReply = "LAN_Mode:ManualIP\n";
constexpr char kIpAddressQuery[] = ":SYSTem:COMMunication:LAN:IP:ADDRess?\n";

// Takes int64_t so that both the uint32_t rate of KELVOR_SetBaudRate and the int32_t of
// KELVOR_SetDriverBaudRate convert without wrapping; a negative rate simply fails.
bool IsAllowedBaudRate(int64_t rate) {
    return rate == 9600 || rate == 19200 || rate == 38400 || rate == 57600 || rate == 115200;
}

// A serial (ASRL) session, whose own baud rate must follow the instrument's.
bool IsSerialResource(const InstrumentRecord &record) {
    // Compares the first four characters of the resource name with "ASRL", ignoring case, so
    // "asrl1::INSTR" counts as serial.
    constexpr char kPrefix[] = "ASRL";
    for (size_t i = 0; i < sizeof kPrefix - 1; ++i) {
        char c = record.resourceName[i];
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        if (c != kPrefix[i]) return false;
    }
    return true;
}

// Queries `command` into `reply` (zeroed first).
int32_t Query(const InstrumentRecord &record, const char *command, ReplyText &reply) {
    // Zeroing first means whatever the query leaves unwritten reads as the end of the text.
    std::memset(reply, 0, sizeof reply);
    return QueryText(record.session, command, reply);
}

std::string_view ReplyView(const ReplyText &reply) {
    // Stops at the first NUL or at the last byte, so a reply that fills the whole buffer yields
    // sizeof reply - 1 characters.
    return {reply, BoundedLength(reply, sizeof reply - 1)};
}

}  // namespace
}  // namespace kelvor

using namespace kelvor;

extern "C" KELVOR_API int32_t KELVOR_GetBaudRate(uint32_t session, int32_t *baudRate) {
    FoundInstrument found = FindInstrument(session);
    if (!found) return KELVOR_E_HANDLE;
    if (baudRate == nullptr) return KELVOR_E_PARAMETER;
    InstrumentRecord &record = *found.record;
    if (record.modelCode != KELVOR_MODEL_QL711) return KELVOR_E_NOT_SUPPORTED;
    int32_t status = SendBareFrame(record, kReadBaudRateCode);
    if (status < 0) return status;
    const uint8_t *b = record.responseFrame;
    // The rate is bytes 2 to 5 of the response frame, read as a little-endian 32-bit number; bytes
    // 00 C2 01 00 give 115200.
    uint32_t rate = b[2] | (uint32_t{b[3]} << 8) | (uint32_t{b[4]} << 16) | (uint32_t{b[5]} << 24);
    *baudRate = static_cast<int32_t>(rate);
    return 0;
}

extern "C" KELVOR_API int32_t KELVOR_SetBaudRate(uint32_t session, uint32_t baudRate) {
    // A rate outside the five allowed fails before any lookup or exchange; 4800, for example,
    // gives KELVOR_E_BAUD_RATE.
    if (!IsAllowedBaudRate(baudRate)) return KELVOR_E_BAUD_RATE;
    // No other exchange may run between the instrument's change of rate and the session's: the
    // instrument's exchange lock, which `found` holds, keeps them together.
    FoundInstrument found = FindInstrument(session);
    if (!found) return KELVOR_E_HANDLE;
    InstrumentRecord &record = *found.record;
    if (record.modelCode != KELVOR_MODEL_QL711) return KELVOR_E_NOT_SUPPORTED;

    FrameWriter frame = StartCommandFrame(record);
    frame.Word(kWriteBaudRateCode);
    frame.Word(0);
    // The low word goes first: 115200 (0x0001C200) is sent as 0xC200, then 0x0001, each
    // little-endian.
    frame.Word(static_cast<uint16_t>(baudRate & 0xFFFF));
    frame.Word(static_cast<uint16_t>(baudRate >> 16));
    int32_t status = SendCommandFrame(record, kWriteBaudRateLength);
    if (status < 0) return status;

    // Runs only after the instrument's write succeeded, so a failed write leaves the session at
    // its old rate as well.
    ViStatus attribute = visa::SetAttribute(record.session, visa::kAttrAsrlBaud, baudRate);
    // Over USB, GPIB or LAN the session has no baud rate and VISA refuses the attribute; only a
    // serial session left at the old rate is a failure.
    if (attribute < 0 && IsSerialResource(record)) return KELVOR_E_VISA_API;
    return 0;
}

extern "C" KELVOR_API int32_t KELVOR_SetDriverBaudRate(int32_t baudRate) {
    if (!IsAllowedBaudRate(baudRate)) return KELVOR_E_BAUD_RATE;
    // Only stores the rate in DriverBaudRate; no session or instrument is touched.
    DriverBaudRate = static_cast<uint32_t>(baudRate);
    return 0;
}

extern "C" KELVOR_API int32_t KELVOR_GetGPIBAddress(uint32_t session, int32_t *address) {
    FoundInstrument found = FindInstrument(session);
    if (!found) return KELVOR_E_HANDLE;
    if (address == nullptr) return KELVOR_E_PARAMETER;
    InstrumentRecord &record = *found.record;
    const char *command;
    switch (record.modelCode) {
        // The QL713B takes "Communicate" where the QL711 and QL713H take "Communication"; every
        // other model is unsupported.
        case KELVOR_MODEL_QL713B: command = ":SYSTem:COMMunicate:GPIB:RDEVice:ADDRess?\n"; break;
        case KELVOR_MODEL_QL711:
        case KELVOR_MODEL_QL713H:
            command = ":SYSTem:COMMunication:GPIB:RDEVice:ADDRess?\n";
            break;
        default: return KELVOR_E_NOT_SUPPORTED;
    }
    ReplyText reply;
    int32_t status = Query(record, command, reply);
    if (status < 0) return status;
    *address = LeadingInteger(reply);
    return 0;
}

extern "C" KELVOR_API int32_t KELVOR_SetGPIBAddress(uint32_t session, uint32_t address) {
    // Only 1 to 30 pass; 0 or 31 fails with KELVOR_E_GPIB_ADDRESS before the session is looked up.
    if (address < 1 || address > 30) return KELVOR_E_GPIB_ADDRESS;
    FoundInstrument found = FindInstrument(session);
    if (!found) return KELVOR_E_HANDLE;
    InstrumentRecord &record = *found.record;
    if (!IsScpiModel(record.modelCode)) return KELVOR_E_NOT_SUPPORTED;
    char command[kCommandTextSize] = {};
    // A number of at most 30 fits easily in the 4096-byte buffer, so the text is never cut.
    TextBuilder(command).Format(":SYSTem:COMMunication:GPIB:RDEVice:ADDRess %u\n", address);
    return SendCommand(record.session, command, 0);
}

extern "C" KELVOR_API int32_t KELVOR_GetLANMode(uint32_t session, int32_t *lanMode) {
    FoundInstrument found = FindInstrument(session);
    if (!found) return KELVOR_E_HANDLE;
    if (lanMode == nullptr) return KELVOR_E_PARAMETER;
    InstrumentRecord &record = *found.record;
    if (!IsScpiModel(record.modelCode)) return KELVOR_E_NOT_SUPPORTED;
    ReplyText reply;
    int32_t status = Query(record, kLanModeQuery, reply);
    if (status < 0) return status;
    std::string_view text = ReplyView(reply);
    // 1 means AutoIP and 0 means ManualIP, the same values KELVOR_SetLANMode takes.
    if (text == kAutoIpReply) {
        *lanMode = 1;
    } else if (text == kManualIpReply) {
        *lanMode = 0;
    } else {
        return KELVOR_E_LAN_MODE;
    }
    return 0;
}

extern "C" KELVOR_API int32_t KELVOR_SetLANMode(uint32_t session, uint32_t lanMode) {
    // Only 0 (manual) and 1 (auto) are accepted, so 2 fails here.
    if (lanMode > 1) return KELVOR_E_LAN_MODE;
    FoundInstrument found = FindInstrument(session);
    if (!found) return KELVOR_E_HANDLE;
    InstrumentRecord &record = *found.record;
    if (!IsScpiModel(record.modelCode)) return KELVOR_E_NOT_SUPPORTED;
    return SendCommand(record.session, lanMode == 1 ? kLanModeAuto : kLanModeManual, 0);
}

extern "C" KELVOR_API int32_t KELVOR_SetIPAddress(uint32_t session, const char *ipAddress) {
    if (!IsValidIpText(ipAddress)) return KELVOR_E_BAD_IP;
    FoundInstrument found = FindInstrument(session);
    if (!found) return KELVOR_E_HANDLE;
    InstrumentRecord &record = *found.record;

    if (IsScpiModel(record.modelCode)) {
        int a = 0, b = 0, c = 0, d = 0;
        if (std::sscanf(ipAddress, "%d.%d.%d.%d", &a, &b, &c, &d) < 4) return KELVOR_E_BAD_IP;
        char command[kCommandTextSize] = {};
        TextBuilder(command).Format(":SYSTem:COMMunication:LAN:IP:ADDRess %d,%d,%d,%d\n", a, b, c,
                                    d);
        return SendCommand(record.session, command, 0);
    }

    // The other models get a binary frame. It is started before the address is parsed, but a parse
    // failure returns before anything is sent.
    FrameWriter frame = StartCommandFrame(record);
    std::optional<int32_t> parsed = ParseDottedNumber(ipAddress);
    if (!parsed) return KELVOR_E_BAD_IP;
    uint32_t value = static_cast<uint32_t>(*parsed);
    // The four bytes of the parsed value go highest first, one byte per 16-bit word.
    const uint16_t bytes[4] = {static_cast<uint16_t>((value >> 24) & 0xFF),
                               static_cast<uint16_t>((value >> 16) & 0xFF),
                               static_cast<uint16_t>((value >> 8) & 0xFF),
                               static_cast<uint16_t>(value & 0xFF)};
    frame.Word(kWriteIpAddressCode);
    frame.Word(0);
    for (uint16_t byte : bytes) frame.Word(byte);
    // The gateway a.b.c.1 follows the address.
    for (int i = 0; i < 3; ++i) frame.Word(bytes[i]);
    frame.Word(1);
    int32_t status = SendCommandFrame(record, kWriteIpAddressLength);
    // Any non-negative status is reported as 0.
    return status < 0 ? status : 0;
}

extern "C" KELVOR_API int32_t KELVOR_GetCOMMIPAddr(uint32_t session, char *reply) {
    FoundInstrument found = FindInstrument(session);
    if (!found) return KELVOR_E_HANDLE;
    if (reply == nullptr) return KELVOR_E_PARAMETER;
    InstrumentRecord &record = *found.record;
    if (!IsScpiModel(record.modelCode)) return KELVOR_E_NOT_SUPPORTED;
    ReplyText received;
    int32_t status = Query(record, kIpAddressQuery, received);
    if (status < 0) return status;
    // The caller's buffer is taken to hold kIpReplySize bytes: a longer reply is cut there and
    // ends with a NUL, and a shorter one is copied whole.
    CopyText(reply, kIpReplySize, ReplyView(received));
    return 0;
}

/*
 * Implements the text helpers of config_text.h together with the serial-number reads and writes.
 * Writes on SCPI models send two text commands under one hold, the board or slot SN first and then
 * HARDversion, after both texts are checked. Writes on binary models accept digit-only texts, fold
 * them with ParseDottedNumber and send a single frame holding the serial's four bytes and a
 * hardware byte; card writes also need slot 1 to 6 and the extended firmware. Reads either query
 * SN for the board and each slot, or decode serials from the device-information reply at fixed
 * offsets.
 */
#include <algorithm>
#include <cstring>
#include <string_view>

#include "base/bounded.h"
#include "base/number_fields.h"
#include "config/config_text.h"
#include "config/device_info.h"
#include "config/identify_queries.h"
#include "kelvor.h"
#include "session/instrument_hold.h"
#include "session/frames.h"
#include "session/transport.h"

namespace kelvor {

bool IsDigitText(const char *text) {
    if (text == nullptr) return false;
    for (; *text != '\0'; ++text) {
        if (*text < '0' || *text > '9') return false;
    }
    return true;
}

std::optional<int32_t> ParseDottedNumber(const char *text) {
    if (text == nullptr) return std::nullopt;
    // Counting stops at 20, so any longer text reads as 20 and is refused without reading further.
    size_t length = BoundedLength(text, kDottedWorkSize);
    if (length > kMaxDottedTextLength) return std::nullopt;
    char work[kDottedWorkSize] = {};
    // A writable copy lets each part be cut off in place with a NUL.
    CopyText(work, sizeof work, std::string_view(text, length));

    uint32_t value = 0;  // unsigned, so the fold wraps modulo 2^32
    size_t pos = 0;
    while (pos < length) {
        if (work[pos] == '.') {
            ++pos;
            continue;
        }
        size_t end = pos;
        while (end < length && work[end] != '.') ++end;
        work[end] = '\0';  // end <= length < kDottedWorkSize
        // For example, "1.2" folds to 0 x 256 + 1 = 1 and then 1 x 256 + 2 = 258; "12345678" is a
        // single part worth 12345678.
        value = value * 256u + static_cast<uint32_t>(LeadingInteger(work + pos));
        // Skips the dot. At the text's end this gives length + 1, which ends the loop.
        pos = end + 1;
    }
    return static_cast<int32_t>(value);
}

bool FormatHardwareText(const char *text, char (&out)[kHardwareTextSize]) {
    std::memset(out, 0, sizeof out);
    if (text == nullptr) return false;
    // Counting up to 15 is enough to tell that a 15-character text is too long.
    size_t length = BoundedLength(text, kMaxHardwareTextLength + 1);
    if (length > kMaxHardwareTextLength) return false;
    TextBuilder builder(out);
    if (length < 2) return builder.Append(std::string_view(text, length));
    // A precision of 1 prints the first character, then the point, then the rest: "123" gives
    // "1.23", and at most 15 characters fit the 16-byte area.
    return builder.Format("%.*s.%s", 1, text, text + 1);
}

namespace {

constexpr uint16_t kWriteBoardSerialCode = 0x0002;
// Slot 1 uses 0x20 and slot 6 uses 0x25.
constexpr uint16_t kWriteCardSerialBase = 0x001F;  // + slot number
constexpr int32_t kBoardSerialFrameLength = 24;
constexpr int32_t kCardSerialFrameLength = 20;
constexpr uint32_t kMaxBinaryCardSlot = 6;
// Index 0 is the board and indexes 1 to 29 are the slots.
constexpr size_t kMaxSerialElements = 30;  // main board and 29 slots
constexpr size_t kCommandTextSize = 4096;

// A text the binary branches accept as a number: digits only, short enough for the dotted-number
// work area.
bool IsBinaryNumberText(const char *text) {
    // The limit matches ParseDottedNumber, so a text that passes always parses. Having digits
    // only, it holds no dots and folds to its plain decimal value.
    return text != nullptr && BoundedLength(text, kDottedWorkSize) <= kMaxDottedTextLength &&
           IsDigitText(text);
}

int32_t CheckBinaryTexts(const char *serialNumber, const char *hardwareVersion) {
    // The serial is checked first, so when both texts are bad the result is KELVOR_E_SN_INPUT.
    if (!IsBinaryNumberText(serialNumber)) return KELVOR_E_SN_INPUT;
    if (!IsBinaryNumberText(hardwareVersion)) return KELVOR_E_HARDWARE_NUMBER;
    return 0;
}

// Builds WriteBoardSerial / WriteCardSerial: code, 0, the serial's four bytes most significant
// first, the hardware byte, one byte value per word; sends `length` bytes.
int32_t SendSerialFrame(InstrumentRecord &record, uint16_t code, int32_t length,
                        const char *serialNumber, const char *hardwareVersion) {
    FrameWriter frame = StartCommandFrame(record);
    std::optional<int32_t> serial = ParseDottedNumber(serialNumber);
    if (!serial || *serial < kMinSerialNumber || *serial > kMaxSerialNumber)
        return KELVOR_E_SN_INPUT;
    std::optional<int32_t> hardware = ParseDottedNumber(hardwareVersion);
    if (!hardware) return KELVOR_E_HARDWARE_NUMBER;

    uint32_t value = static_cast<uint32_t>(*serial);
    frame.Word(code);
    frame.Word(0);
    // 12345678 is 0x00BC614E and goes out as the words 00, BC, 61, 4E.
    frame.Word(static_cast<uint16_t>((value >> 24) & 0xFF));
    frame.Word(static_cast<uint16_t>((value >> 16) & 0xFF));
    frame.Word(static_cast<uint16_t>((value >> 8) & 0xFF));
    frame.Word(static_cast<uint16_t>(value & 0xFF));
    // Only the low byte is sent, so hardware "300" sends 44.
    frame.Word(static_cast<uint16_t>(static_cast<uint32_t>(*hardware) & 0xFF));
    int32_t status = SendCommandFrame(record, length);
    return status < 0 ? status : 0;
}

// One serial-number write on a SCPI model: QL711 and QL713H drain the error queue into
// lastErrorText, QL713B only waits for completion.
int32_t WriteSerialCommand(InstrumentRecord &record, const char *command) {
    if (record.modelCode == KELVOR_MODEL_QL713B) return SendCommand(record.session, command, 1);
    return SendCommandChecked(record.session, command, record.lastErrorText,
                              sizeof record.lastErrorText, 1);
}

// The SCPI serial-number and hardware-version writes, for the main board (slot 0) or a card
// slot. Both texts are checked before anything is sent, so a refused text writes nothing.
int32_t ScpiSetSerial(InstrumentRecord &record, const char *serialNumber,
                      const char *hardwareVersion, uint32_t slot, bool card) {
    // A null hardware text is refused by FormatHardwareText before anything is sent.
    if (serialNumber == nullptr) return KELVOR_E_SN_INPUT;
    char command[kCommandTextSize] = {};
    TextBuilder serialText(command);
    if (card)
        serialText.Format(":SYSTem:IDENtify:MODule:SLOT%u:SN %s\n", slot, serialNumber);
    else
        serialText.Format(":SYSTem:IDENtify:BOARd:SN %s\n", serialNumber);
    // A serial too long for the command area is refused rather than sent cut short.
    if (serialText.Truncated()) return KELVOR_E_SN_INPUT;
    char hardware[kHardwareTextSize];
    // For example, "23" is written as "2.3"; texts over 14 characters are refused.
    if (!FormatHardwareText(hardwareVersion, hardware)) return KELVOR_E_HARDWARE_NUMBER;

    // Both writes, each with its own check, belong together.
    InstrumentHold hold(record.session);
    if (hold.Status() != 0) return hold.Status();
    int32_t status = WriteSerialCommand(record, command);
    if (status < 0) return status;

    std::memset(command, 0, sizeof command);
    TextBuilder hardwareText(command);
    if (card)
        hardwareText.Format(":SYSTem:IDENtify:MODule:SLOT%u:HARDversion %s\n", slot, hardware);
    else
        hardwareText.Format(":SYSTem:IDENtify:BOARd:HARDversion %s\n", hardware);
    // HARDversion goes out only after the SN write succeeds. If it then fails, the SN already
    // written stays.
    status = WriteSerialCommand(record, command);
    return status < 0 ? status : 0;
}

int32_t ScpiGetSerials(InstrumentRecord &record, int32_t *serials, uint64_t count) {
    return QueryBoardAndSlots(record, "SN", [&](size_t k, const ReplyText &reply) {
        // Replies for indexes at or past `count` are still queried but dropped.
        if (k < count) serials[k] = LeadingInteger(reply);
    });
}

// Serial number of the extended device-information layout at `offset`: bytes offset + 0, 2, 4,
// 6, most significant first; 0 when it is not an eight-digit number.
int32_t SerialAt(const InstrumentRecord &record, size_t offset) {
    // The board is at offset 0 and slot k at 16 + 10 x (k - 1), which puts slot 1 at 16 and slot 2
    // at 26.
    const uint8_t *b = record.responseFrame + offset;
    uint32_t value = (uint32_t{b[0]} << 24) | (uint32_t{b[2]} << 16) | (uint32_t{b[4]} << 8) | b[6];
    bool valid = value >= static_cast<uint32_t>(kMinSerialNumber) &&
                 value <= static_cast<uint32_t>(kMaxSerialNumber);
    return valid ? static_cast<int32_t>(value) : 0;
}

int32_t BinaryGetSerials(InstrumentRecord &record, int32_t *serials, uint64_t count) {
    InstrumentHold hold(record.session);
    if (hold.Status() != 0) return hold.Status();
    int32_t status = ReadFirmwareVersion(record);
    if (status < 0) return status;
    status = ReadDeviceInfo(record);
    if (status < 0) return status;
    // This check reads the version stored by ReadFirmwareVersion, which therefore has to come
    // first.
    if (IsQl710Family(record.modelCode) && !SupportsExtendedInfo(record))
        return KELVOR_E_NOT_SUPPORTED;

    int32_t values[kMaxSerialElements] = {};
    values[0] = SerialAt(record, 0);
    // Slots beyond 29 are not decoded.
    size_t slots = std::min<size_t>(record.slotCount, kMaxSerialElements - 1);
    for (size_t k = 1; k <= slots; ++k) values[k] = SerialAt(record, 16 + 10 * (k - 1));
    // At most 30 entries are written, and unused ones are 0. With count 40 and three slots, the
    // board, three serials and 26 zeros are written; count 0 writes nothing.
    size_t deliver = static_cast<size_t>(std::min<uint64_t>(count, kMaxSerialElements));
    for (size_t i = 0; i < deliver; ++i) serials[i] = values[i];
    return 0;
}

}  // namespace
}  // namespace kelvor

using namespace kelvor;

extern "C" KELVOR_API int32_t KELVOR_GetSN(uint32_t session, int32_t *serials, uint64_t count) {
    FoundInstrument found = FindInstrument(session);
    if (!found) return KELVOR_E_HANDLE;
    if (serials == nullptr) return KELVOR_E_PARAMETER;
    if (IsScpiModel(found.record->modelCode)) return ScpiGetSerials(*found.record, serials, count);
    return BinaryGetSerials(*found.record, serials, count);
}

extern "C" KELVOR_API int32_t KELVOR_SetSN(uint32_t session, const char *serialNumber,
                                           const char *hardwareVersion) {
    FoundInstrument found = FindInstrument(session);
    if (!found) return KELVOR_E_HANDLE;
    InstrumentRecord &record = *found.record;
    if (IsScpiModel(record.modelCode))
        return ScpiSetSerial(record, serialNumber, hardwareVersion, 0, false);

    // Both texts are checked before any exchange. The board write then needs only the single
    // frame.
    int32_t status = CheckBinaryTexts(serialNumber, hardwareVersion);
    if (status < 0) return status;
    return SendSerialFrame(record, kWriteBoardSerialCode, kBoardSerialFrameLength, serialNumber,
                           hardwareVersion);
}

extern "C" KELVOR_API int32_t KELVOR_SetCardSN(uint32_t session, const char *serialNumber,
                                               const char *hardwareVersion, uint32_t slot) {
    FoundInstrument found = FindInstrument(session);
    if (!found) return KELVOR_E_HANDLE;
    InstrumentRecord &record = *found.record;
    if (IsScpiModel(record.modelCode))
        return ScpiSetSerial(record, serialNumber, hardwareVersion, slot, true);

    int32_t status = CheckBinaryTexts(serialNumber, hardwareVersion);
    if (status < 0) return status;
    // The slot is checked after the texts, so a bad text is reported ahead of a bad slot.
    if (slot < 1 || slot > kMaxBinaryCardSlot) return KELVOR_E_SLOT_NUMBER;
    // The version read and the write it allows belong together.
    InstrumentHold hold(record.session);
    if (hold.Status() != 0) return hold.Status();
    status = ReadFirmwareVersion(record);
    if (status < 0) return status;
    if (IsQl710Family(record.modelCode) && !SupportsExtendedInfo(record))
        return KELVOR_E_NOT_SUPPORTED;
    return SendSerialFrame(record, static_cast<uint16_t>(kWriteCardSerialBase + slot),
                           kCardSerialFrameLength, serialNumber, hardwareVersion);
}

/*
 * Answers the device-information, hardware-version and firmware-version queries, each choosing its
 * path by model. SCPI models are asked in text: the identity reply is split into at most four
 * comma-separated fields, and hardware versions come from the board-and-slot identify queries. The
 * other models read the firmware version first, because it decides which byte layout the
 * device-information reply left in responseFrame has; serial, model, vendor and hardware bytes are
 * then decoded from that reply. Texts reach the caller through CopyText, bounded by the caller's
 * size or by the 10-byte hardware slots.
 */
#include <cstring>
#include <string_view>

#include "base/bounded.h"
#include "config/device_info.h"
#include "config/identify_queries.h"
#include "kelvor.h"
#include "session/instrument_hold.h"
#include "session/frames.h"
#include "session/transport.h"

namespace kelvor {
namespace {

// Slot k starts at offset 10 x k in the caller's area, so that area needs 10 bytes for the board
// and for every card slot that is reported.
constexpr size_t kHardwareSlotSize = 10;

// The fields view the reply text they were split from and stay valid only while that text lives.
// fieldCount runs from 0 to 4.
struct IdentityReply {
    int fieldCount;
    std::string_view fields[4];
};

// For example, " 1.02\r\n" gives "1.02"; a CR or LF at the front is kept.
std::string_view TrimField(std::string_view field) {
    while (!field.empty() && (field.front() == ' ' || field.front() == '\t')) field.remove_prefix(1);
    while (!field.empty() && (field.back() == ' ' || field.back() == '\t' || field.back() == '\r' ||
                              field.back() == '\n'))
        field.remove_suffix(1);
    return field;
}

// Splits an identity reply at commas (runs of commas are one separator, empty fields skipped)
// and keeps the first four fields, trimmed.
IdentityReply SplitFields(std::string_view reply) {
    IdentityReply out{};
    size_t pos = 0;
    // For example, "VM,,X,123,1.0,more" gives "VM", "X", "123" and "1.0"; the fifth field is never
    // looked at.
    while (out.fieldCount < 4 && pos < reply.size()) {
        while (pos < reply.size() && reply[pos] == ',') ++pos;
        if (pos >= reply.size()) break;
        size_t end = reply.find(',', pos);
        if (end == std::string_view::npos) end = reply.size();
        // A field of blanks only, as in "a, ,b", still counts as a field once trimmed to empty.
        out.fields[out.fieldCount++] = TrimField(reply.substr(pos, end - pos));
        pos = end;
    }
    return out;
}

// Queries "*IDN?\n" into `reply` (zeroed here) and splits it.
int32_t QueryIdentity(uint32_t session, ReplyText &reply, IdentityReply &fields) {
    std::memset(reply, 0, sizeof reply);
    int32_t status = QueryText(session, "*IDN?\n", reply);
    if (status < 0) return status;
    // The length stops one byte short of the area, so a reply that fills it without a NUL is still
    // bounded.
    fields = SplitFields(std::string_view(reply, BoundedLength(reply, sizeof reply - 1)));
    return 0;
}

std::string_view ScpiModelText(uint16_t modelCode) {
    switch (modelCode) {
        case KELVOR_MODEL_QL713B: return "044B";
        case KELVOR_MODEL_QL713H: return "044F";
        default: return "042A";
    }
}

// The four texts of the binary device information.
int32_t BinaryDeviceInfo(InstrumentRecord &record, char *modelText, char *vendor,
                         char *serialNumber, char *firmwareVersion, size_t size) {
    // The hold keeps the version read and the information read together, so the layout choice
    // matches the reply it decodes.
    InstrumentHold hold(record.session);
    if (hold.Status() != 0) return hold.Status();
    int32_t status = ReadFirmwareVersion(record);
    if (status < 0) return status;
    char version[16];
    // The version is printed in hex: major 3 and minor 6 give "3.06", minor 0x10 gives "3.10".
    TextBuilder(version).Format("%x.%02x", record.firmwareMajor, record.firmwareMinor);

    status = ReadDeviceInfo(record);
    if (status < 0) return status;
    const uint8_t *b = record.responseFrame;
    bool shortLayout = IsQl710Family(record.modelCode) && !SupportsExtendedInfo(record);
    uint32_t serial;
    uint32_t model;
    uint8_t vendor0, vendor1;
    if (shortLayout) {
        // The short layout takes bytes 0, 2 and 4: 0F 42 40 gives 1000000. Anything outside seven
        // digits becomes 0.
        serial = (uint32_t{b[0]} << 16) | (uint32_t{b[2]} << 8) | b[4];
        if (serial < 1000000 || serial > 9999999) serial = 0;
        model = (uint32_t{b[6]} << 8) | b[7];
        vendor0 = b[8];
        vendor1 = b[10];
    } else {
        serial = (uint32_t{b[0]} << 24) | (uint32_t{b[2]} << 16) | (uint32_t{b[4]} << 8) | b[6];
        if (serial < 10000000 || serial > 99999999) serial = 0;
        model = (uint32_t{b[10]} << 8) | b[11];
        vendor0 = b[12];
        vendor1 = b[14];
    }
    char modelArea[10], vendorArea[10], serialArea[16];
    TextBuilder(modelArea).Format("%04X", model);
    TextBuilder(vendorArea).Format("%c%c", vendor0, vendor1);
    // "%8u" pads to eight characters, so a 7-digit serial gains a leading space and an
    // out-of-range serial reads as "       0".
    TextBuilder(serialArea).Format("%8u", serial);
    CopyText(modelText, size, modelArea);
    // A zero vendor byte ends the text early, and the bounded length stops there.
    CopyText(vendor, size, std::string_view(vendorArea, BoundedLength(vendorArea, 9)));
    CopyText(serialNumber, size, serialArea);
    CopyText(firmwareVersion, size, version);
    return 0;
}

int32_t ScpiDeviceInfo(InstrumentRecord &record, char *modelText, char *vendor,
                       char *serialNumber, char *firmwareVersion, size_t size) {
    ReplyText reply;
    IdentityReply fields{};
    int32_t status = QueryIdentity(record.session, reply, fields);
    if (status < 0) return status;
    // The serial is the third field and the firmware text the fourth. The vendor is fixed, and the
    // model text comes from the model code, not from the reply. With no fields, only the serial
    // step is tried, and it finds nothing.
    if (fields.fieldCount >= 3) CopyText(serialNumber, size, fields.fields[2]);
    if (fields.fieldCount == 0) return 0;
    CopyText(vendor, size, "VM");
    if (fields.fieldCount >= 2) CopyText(modelText, size, ScpiModelText(record.modelCode));
    if (fields.fieldCount == 4) CopyText(firmwareVersion, size, fields.fields[3]);
    return 0;
}

// Copies one hardware-version reply into its 10-byte slot: at most 9 characters and a NUL.
void FillHardwareSlot(char *versions, size_t slot, std::string_view text) {
    CopyText(versions + slot * kHardwareSlotSize, kHardwareSlotSize, text);
}

int32_t ScpiHardwareVersions(InstrumentRecord &record, char *versions) {
    return QueryBoardAndSlots(record, "HARDversion", [&](size_t k, const ReplyText &reply) {
        FillHardwareSlot(versions, k, std::string_view(reply, BoundedLength(reply, sizeof reply - 1)));
    });
}

void FormatHardwareByte(char *versions, size_t slot, uint8_t value) {
    char text[kHardwareSlotSize];
    // The byte's tens and units become the version: 23 gives "2.3".
    TextBuilder(text).Format("%x.%x", value / 10, value % 10);
    FillHardwareSlot(versions, slot, text);
}

int32_t BinaryHardwareVersions(InstrumentRecord &record, char *versions) {
    InstrumentHold hold(record.session);
    if (hold.Status() != 0) return hold.Status();
    int32_t status = ReadFirmwareVersion(record);
    if (status < 0) return status;
    // QL710-family firmware before 3.06 has no hardware bytes, and this is refused before the
    // information frame is sent.
    if (IsQl710Family(record.modelCode) && !SupportsExtendedInfo(record))
        return KELVOR_E_NOT_SUPPORTED;
    status = ReadDeviceInfo(record);
    if (status < 0) return status;
    FormatHardwareByte(versions, 0, record.responseFrame[8]);
    for (size_t k = 1; k <= record.slotCount; ++k) {
        // The board's byte is at 8, and slot k's byte at 24 + 10 x (k - 1): slot 1 at 24, slot 2
        // at 34.
        size_t offset = 16 + 10 * (k - 1) + 8;
        // Slots whose bytes lie beyond the reply buffer read as 0.
        uint8_t value = offset < sizeof record.responseFrame ? record.responseFrame[offset] : 0;
        FormatHardwareByte(versions, k, value);
    }
    return 0;
}

}  // namespace
}  // namespace kelvor

using namespace kelvor;

extern "C" KELVOR_API int32_t KELVOR_GetDeviceInfo(uint32_t session, char *modelText, char *vendor,
                                                  char *serialNumber, char *firmwareVersion,
                                                  uint64_t bufferSize) {
    FoundInstrument found = FindInstrument(session);
    if (!found) return KELVOR_E_HANDLE;
    size_t size = static_cast<size_t>(bufferSize);
    if (IsScpiModel(found.record->modelCode))
        return ScpiDeviceInfo(*found.record, modelText, vendor, serialNumber, firmwareVersion, size);
    return BinaryDeviceInfo(*found.record, modelText, vendor, serialNumber, firmwareVersion, size);
}

extern "C" KELVOR_API int32_t KELVOR_GetHWVersion(uint32_t session, char *versions) {
    FoundInstrument found = FindInstrument(session);
    if (!found) return KELVOR_E_HANDLE;
    if (versions == nullptr) return KELVOR_E_PARAMETER;
    if (IsScpiModel(found.record->modelCode)) return ScpiHardwareVersions(*found.record, versions);
    return BinaryHardwareVersions(*found.record, versions);
}

extern "C" KELVOR_API int32_t KELVOR_GetSWVersion(uint32_t session, char *firmwareVersion,
                                                 uint64_t bufferSize) {
    FoundInstrument found = FindInstrument(session);
    if (!found) return KELVOR_E_HANDLE;
    InstrumentRecord &record = *found.record;
    size_t size = static_cast<size_t>(bufferSize);
    // The QL710 family reports its version in binary. At most 6 bytes are copied, enough for
    // "3.06" and its NUL; a smaller caller size wins.
    if (IsQl710Family(record.modelCode)) {
        int32_t status = ReadFirmwareVersion(record);
        if (status < 0) return status;
        char version[16];
        TextBuilder(version).Format("%x.%02x", record.firmwareMajor, record.firmwareMinor);
        CopyText(firmwareVersion, size < 6 ? size : 6, version);
        return 0;
    }
    ReplyText reply;
    IdentityReply fields{};
    int32_t status = QueryIdentity(record.session, reply, fields);
    if (status < 0) return status;
    // Other models need the fourth identity field, which is their firmware text.
    if (fields.fieldCount < 4) return KELVOR_E_NOT_SUPPORTED;
    CopyText(firmwareVersion, size, fields.fields[3]);
    return 0;
}

/*
 * Binary firmware-version and device-information steps shared by several operations.
 * ReadFirmwareVersion stores the version in the record, where SupportsExtendedInfo reads it, so
 * callers read the version before deciding how to decode the ReadDeviceInfo reply that stays in
 * responseFrame.
 */
#include <cstring>

#include "config/device_info.h"
#include "session/frames.h"

namespace kelvor {

int32_t ReadFirmwareVersion(InstrumentRecord &record) {
    // A short reply leaves zeros, not bytes of an earlier reply.
    std::memset(record.responseFrame, 0, sizeof record.responseFrame);
    int32_t status = SendBareFrame(record, kReadVersionCode);
    if (status < 0) return status;
    const uint8_t *reply = record.responseFrame;
    if (IsQl710Family(record.modelCode) && (reply[4] != 0 || reply[5] != 0)) {
        record.firmwareMajor = reply[4];
        record.firmwareMinor = reply[5];
    } else {
        record.firmwareMajor = reply[2];
        record.firmwareMinor = reply[3];
    }
    return 0;
}

bool SupportsExtendedInfo(const InstrumentRecord &record) {
    // 3.05 gives false, while 3.06 and 4.00 give true.
    return record.firmwareMajor > 3 || (record.firmwareMajor == 3 && record.firmwareMinor > 5);
}

int32_t ReadDeviceInfo(InstrumentRecord &record) {
    return SendBareFrame(record, kReadDeviceInfoCode);
}

}  // namespace kelvor

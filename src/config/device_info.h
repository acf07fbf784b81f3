// Firmware version and device-information steps shared by several operations.
#pragma once

#include <cstdint>

#include "session/instrument_table.h"

namespace kelvor {

inline constexpr uint16_t kReadVersionCode = 0x000B;
inline constexpr uint16_t kReadDeviceInfoCode = 0x0008;

// Sends ReadVersion (0B 00 00 00) and stores firmwareMajor / firmwareMinor: bytes 4 and 5 on
// QL710 / QL710B when either is non-zero, else bytes 2 and 3. Returns 0 or the negative status
// of the exchange (nothing stored then).
int32_t ReadFirmwareVersion(InstrumentRecord &record);

// True for firmware 3.06 and later (raw byte values): the extended device-information layout.
bool SupportsExtendedInfo(const InstrumentRecord &record);

// Zero-fills commandFrame and sends ReadDeviceInfo (08 00 00 00); the reply is in
// responseFrame. ExchangeFrame's result.
int32_t ReadDeviceInfo(InstrumentRecord &record);

}  // namespace kelvor

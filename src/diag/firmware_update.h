// Loading a firmware image into an instrument, block by block.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "session/instrument_table.h"

namespace kelvor {

inline constexpr uint16_t kFirmwareBlockCode = 0x000C;
inline constexpr uint16_t kFirmwareFinishCode = 0x000E;
inline constexpr size_t kFirmwareBlockSize = 128;
inline constexpr size_t kFirmwareHeaderSize = 8;

// Called after every acknowledged block with the image bytes sent so far, the image size (the
// file's size measured when it was opened) and the caller's pointer. A non-zero return stops the
// update before the next block: the file is closed, no closing frame is sent, and the update
// returns KELVOR_E_UPDATE_CHECK (-10009). After the last block it is only a report.
using FirmwareProgress = int32_t (*)(uint64_t bytesSent, uint64_t totalBytes, void *user);

// The block frame for `data` (at most 128 bytes) into `frame`: code 0x000C little-endian, then
// the data length, the low 16 bits of the byte sum and the last-block flag, each big-endian,
// then the data. Returns the frame length (data length + 8), or 0 when it does not fit.
size_t BuildFirmwareBlock(std::span<const uint8_t> data, bool last, std::span<uint8_t> frame);

// Sends the image at `filePath` to the instrument of `record` in 128-byte blocks, each one
// acknowledged (reply byte 2 == 1) before the next; a QL713B then gets the closing frame 0E 00.
// The image is a regular file of the size measured when it is opened. `progress` may be null.
// Returns 0; KELVOR_E_UPDATE_FILE_OPEN (-10006) when the file cannot be opened, is not a regular
// file (refused without waiting), cannot be read, or turns out shorter or longer than measured
// (found before the block flagged last is sent); KELVOR_E_UPDATE_CHECK (-10009) when a block is
// refused or the update is cancelled; or a transport status. The file is closed on every return.
int32_t RunFirmwareUpdate(InstrumentRecord &record, const char *filePath, FirmwareProgress progress,
                          void *user);

}  // namespace kelvor

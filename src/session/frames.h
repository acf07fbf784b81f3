// Building and sending binary command frames in a record's commandFrame.
#pragma once

#include <cstdint>
#include <span>

#include "base/bounded.h"
#include "session/instrument_table.h"

namespace kelvor {

// Zero-fills the record's commandFrame and returns a writer positioned at its start.
FrameWriter StartCommandFrame(InstrumentRecord &record);

// Sends the first `length` bytes of commandFrame with ExchangeFrame into responseFrame.
int32_t SendCommandFrame(InstrumentRecord &record, int32_t length);

// Zero-fills commandFrame, builds the bare 4-byte frame (code, 0) and sends it.
int32_t SendBareFrame(InstrumentRecord &record, uint16_t code);

// A view of the record's responseFrame.
inline std::span<const uint8_t> Response(const InstrumentRecord &record) {
    return {record.responseFrame, sizeof record.responseFrame};
}

}  // namespace kelvor

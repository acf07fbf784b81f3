/*
 * Builds binary command frames in a record's commandFrame and sends them with ExchangeFrame, which
 * leaves the reply in responseFrame. StartCommandFrame zeroes the whole buffer first, so no bytes
 * of an earlier frame remain.
 */
#include "session/frames.h"

#include <cstring>

#include "session/transport.h"

namespace kelvor {

FrameWriter StartCommandFrame(InstrumentRecord &record) {
    std::memset(record.commandFrame, 0, sizeof record.commandFrame);
    return FrameWriter(std::span<uint8_t>(record.commandFrame, sizeof record.commandFrame));
}

int32_t SendCommandFrame(InstrumentRecord &record, int32_t length) {
    // A length beyond the buffer is refused as a send failure before any I/O.
    if (length > static_cast<int32_t>(sizeof record.commandFrame)) return KELVOR_E_SEND_FAIL;
    return ExchangeFrame(record.session, record.commandFrame, length, record.responseFrame);
}

int32_t SendBareFrame(InstrumentRecord &record, uint16_t code) {
    FrameWriter frame = StartCommandFrame(record);
    frame.Word(code);
    frame.Word(0);
    return SendCommandFrame(record, 4);
}

}  // namespace kelvor

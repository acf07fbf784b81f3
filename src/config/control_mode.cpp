// The control mode of the QL711.
#include "kelvor.h"
#include "session/instrument_hold.h"
#include "session/frames.h"
#include "session/instrument_table.h"

namespace kelvor {
namespace {

constexpr uint16_t kReadControlModeCode = 0x0005;
constexpr uint16_t kSetControlModeCode = 0x0006;

}  // namespace
}  // namespace kelvor

using namespace kelvor;

// Only the QL711 answers. The handle is checked before the pointer, so a bad handle with a null
// `mode` gives KELVOR_E_HANDLE. The mode is byte 2 of the ReadControlMode reply, widened to
// int32_t.
extern "C" KELVOR_API int32_t KELVOR_GetControlMode(uint32_t session, int32_t *mode) {
    FoundInstrument found = FindInstrument(session);
    if (!found) return KELVOR_E_HANDLE;
    if (mode == nullptr) return KELVOR_E_PARAMETER;
    InstrumentRecord &record = *found.record;
    if (record.modelCode != KELVOR_MODEL_QL711) return KELVOR_E_NOT_SUPPORTED;
    int32_t status = SendBareFrame(record, kReadControlModeCode);
    if (status < 0) return status;
    *mode = record.responseFrame[2];
    return 0;
}

extern "C" KELVOR_API int32_t KELVOR_SetControlMode(uint32_t session, int32_t mode) {
    FoundInstrument found = FindInstrument(session);
    if (!found) return KELVOR_E_HANDLE;
    InstrumentRecord &record = *found.record;
    if (record.modelCode != KELVOR_MODEL_QL711) return KELVOR_E_NOT_SUPPORTED;

    // The mode read and the change it decides belong together.
    InstrumentHold hold(session);
    if (hold.Status() != 0) return hold.Status();
    // Only the low byte of `mode` counts, so 0x103 asks for mode 3.
    const int8_t requested = static_cast<int8_t>(mode & 0xFF);
    int32_t current = 0;
    int32_t status = KELVOR_GetControlMode(session, &current);
    if (status < 0) return status;
    // The read mode is compared with the unsigned low byte. Asking for the current mode sends
    // nothing and returns KELVOR_E_SAME_CONTROL_MODE.
    if (static_cast<uint8_t>(requested) == current) return KELVOR_E_SAME_CONTROL_MODE;

    FrameWriter frame = StartCommandFrame(record);
    frame.Word(kSetControlModeCode);
    frame.Word(0);
    // The byte is sign-extended into the word, so a requested 0xFF goes out as 0xFFFF.
    frame.Word(static_cast<uint16_t>(static_cast<int16_t>(requested)));
    status = SendCommandFrame(record, 6);
    return status < 0 ? status : 0;
}

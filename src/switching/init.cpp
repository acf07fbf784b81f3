// Initialisation: the start state of an instrument (all crosspoints of a card open).
#include "config/device_info.h"
#include "kelvor.h"
#include "models/relay_maps.h"
#include "session/instrument_hold.h"
#include "session/instrument_table.h"

using namespace kelvor;

extern "C" KELVOR_API int32_t KELVOR_Init(uint32_t session, int32_t card) {
    FoundInstrument found = FindInstrument(session);
    if (!found) return KELVOR_E_HANDLE;
    InstrumentRecord &record = *found.record;
    // The version read, the control mode and the clear belong together.
    InstrumentHold hold(session);
    if (hold.Status() != 0) return hold.Status();

    // The single-card models QL711 to QL713H always work on card 0, whatever card the caller
    // passed.
    switch (record.modelCode) {
        case KELVOR_MODEL_QL711:
        case KELVOR_MODEL_QL712:
        case KELVOR_MODEL_QL713:
        case KELVOR_MODEL_QL713B:
        case KELVOR_MODEL_QL713H:
            card = 0;
            break;
        default:
            break;
    }

    // Runs before the clear below, whose all-open pattern goes through ApplyRelayPattern on the
    // frame models.
    BuildRelayMaps();

    if (IsQl710Family(record.modelCode)) {
        int32_t status = ReadFirmwareVersion(record);
        if (status < 0) return status;
    }

    // A QL711 that reads back control mode 0 is put into mode 1 before the clear; a failed read or
    // write ends the start with its status.
    if (record.modelCode == KELVOR_MODEL_QL711) {
        int32_t mode = 0;
        int32_t status = KELVOR_GetControlMode(session, &mode);
        if (status < 0) return status;
        if (mode == 0) {
            status = KELVOR_SetControlMode(session, 1);
            if (status < 0) return status;
        }
    }

    // Positive statuses from the clear become 0; negative ones are returned as they are.
    int32_t status = KELVOR_Clear(session, card);
    return status < 0 ? status : 0;
}

/*
 * Holds the setup the benchmarks share. Discover runs one search into a 32-entry array. Ready
 * connects to the first instrument of a model from that list and prepares it. RecordOf then gives
 * the library's record for the session Ready returned.
 */
#include "sim_session.h"

#include <cstdio>

namespace bench_support {

std::vector<KELVOR_InstrumentListEntry> Discover() {
    KELVOR_InstrumentListEntry list[32] = {};
    int32_t count = 0;
    int32_t status = KELVOR_FindRsrc(list, &count);
    if (status != 0 || count <= 0) {
        std::fprintf(stderr, "search: status %d, %d instruments (is kelvor-sim running?)\n",
                     status, count);
        return {};
    }
    // Copies at most 32 entries, the array's size, even if the search reports more.
    return std::vector<KELVOR_InstrumentListEntry>(list, list + (count < 32 ? count : 32));
}

uint32_t Ready(const std::vector<KELVOR_InstrumentListEntry> &found, uint16_t modelCode) {
    for (const KELVOR_InstrumentListEntry &entry : found) {
        if (entry.modelCode != modelCode) continue;
        uint32_t session = 0;
        int32_t status = KELVOR_Connect(entry.resourceName, &session);
        if (status != 0) {
            std::fprintf(stderr, "connect %s: %d\n", entry.resourceName, status);
            return 0;
        }
        int32_t opened = -1;
        // This first Init's status is ignored; only the card open and the second Init decide
        // success.
        KELVOR_Init(session, 0);  // before card open the clear finds no board
        status = KELVOR_OpenSpecifiedCard(session, 0, &opened);
        if (status == 0) status = KELVOR_Init(session, 0);
        if (status != 0) {
            std::fprintf(stderr, "card open / init %s: %d\n", entry.resourceName, status);
            return 0;
        }
        // Only the first entry of the model is tried; a failure there returns 0 without trying
        // later entries.
        return session;
    }
    std::fprintf(stderr, "no instrument of model %04X was found\n", modelCode);
    return 0;
}

kelvor::InstrumentRecord &RecordOf(uint32_t session) {
    // Looks the session up in the library's instrument table and returns its record by reference.
    return *kelvor::FindInstrument(session).record;
}

}  // namespace bench_support

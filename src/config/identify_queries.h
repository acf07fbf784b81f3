// The identification queries of the SCPI models, asked of the main board and then of each card
// slot: ":SYSTem:IDENtify:BOARd:<item>?\n", then ":SYSTem:IDENtify:MODule:SLOT<k>:<item>?\n" for
// k = 1 .. slots (QL711: its slotCount; QL713B and QL713H: slot 1).
#pragma once

#include <cstring>
#include <string_view>

#include "base/bounded.h"
#include "kelvor.h"
#include "session/instrument_hold.h"
#include "session/instrument_table.h"
#include "session/transport.h"

namespace kelvor {

// Sends the queries one by one, each answered into a zeroed reply area, and hands every reply
// to `onReply(k, reply)` (k = 0 for the board). The first failed query returns its status.
template <typename OnReply>
int32_t QueryBoardAndSlots(InstrumentRecord &record, std::string_view item, OnReply onReply) {
    size_t slots = record.modelCode == KELVOR_MODEL_QL711 ? record.slotCount : 1;
    InstrumentHold hold(record.session);
    if (hold.Status() != 0) return hold.Status();
    ReplyText reply;
    for (size_t k = 0; k <= slots; ++k) {
        char command[128];
        TextBuilder text(command);
        if (k == 0)
            text.Append(":SYSTem:IDENtify:BOARd:");
        else
            text.Format(":SYSTem:IDENtify:MODule:SLOT%zu:", k);
        text.Append(item);
        text.Append("?\n");
        std::memset(reply, 0, sizeof reply);
        int32_t status = QueryText(record.session, command, reply);
        if (status < 0) return status;
        onReply(k, reply);
    }
    return 0;
}

}  // namespace kelvor

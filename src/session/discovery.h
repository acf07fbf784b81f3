// Discovery and connection internals.
#pragma once

#include <cstdint>
#include <string_view>

#include "session/instrument_table.h"

namespace kelvor {

inline constexpr char kAllBusesExpression[] = "(GPIB|USB|ASRL|TCPIP)?*INSTR";
inline constexpr char kNonGpibExpression[] = "(USB|ASRL|TCPIP)?*INSTR";
// What Connect searches by itself for a raw socket name, which the expression above never
// lists: that search would rebuild the table without the very instrument asked for.
inline constexpr char kNonGpibAndSocketsExpression[] = "((USB|ASRL|TCPIP)?*INSTR|TCPIP?*SOCKET)";
inline constexpr size_t kIdentityReplySize = 400;
// A search looks at no more resources than this, whatever count the VISA library reports and
// however long its viFindNext goes on answering (a library that lies must not hold the caller
// for ever); far more than any bench has.
inline constexpr uint32_t kMaxResourcesExamined = 1024;

// The manufacturer and model fields of an identity reply, or nothing when the reply does not
// have them in the sizes the table keeps (manufacturer up to 49, model up to 19 characters,
// both followed by a comma).
struct IdentityFields {
    bool valid;
    std::string_view manufacturer;
    std::string_view model;
};
IdentityFields SplitIdentityReply(std::string_view reply);

bool IsAcceptedManufacturer(std::string_view manufacturer);

// Looks the model field up in the identification table and fills the record; -10010 when no
// row holds it. Prepares the session as the row says (serial end of input, QL711's pause).
//
// Raw sockets (the record's resourceName ends in "::SOCKET", any letter case) carry no message
// end; the search has enabled the line feed as termination character for the identity query,
// and it stays on for every model but one: text replies (the SCPI models' and the binary
// models' identity) are lines, and a binary reply is read whole as its 400-byte block by
// ExchangeFrame whatever 0x0A bytes it holds. The exception is the QL711 (the row with the
// pause): its text replies come in zero-padded 1024-byte blocks, as on its serial line, so on a
// socket its termination character is turned off (before the pause and the discard, which drop
// the identity reply's padding) and each read ends at its count. The results of these
// attribute changes are ignored, as the serial one's is.
int32_t IdentifyModel(InstrumentRecord &record, std::string_view modelField, uint32_t instrument);

// The search common to KELVOR_FindRsrc and KELVOR_FindRsrcEx. `completed` tells whether it went
// through the whole resource list (the pending flags may then be cleared); a search that found
// no resource at all, or stopped at an unknown model, did not. The list ends at the count that
// viFindRsrc reported, at the first viFindNext that fails, at kMaxResourcesExamined resources
// or when the table is full, whichever comes first; a name listed twice is probed once.
int32_t Search(KELVOR_InstrumentListEntry *list, const char *expression, int32_t *count,
               bool &completed);

// The pause of identification; tests replace it to keep time and record the request.
extern void (*SleepMilliseconds)(uint32_t milliseconds);
void DefaultSleepMilliseconds(uint32_t milliseconds);

}  // namespace kelvor

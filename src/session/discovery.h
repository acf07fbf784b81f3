// Discovery and connection internals.
#pragma once

#include <cstdint>
#include <string_view>

#include "session/instrument_table.h"

namespace kelvor {

inline constexpr char kAllBusesExpression[] = "(GPIB|USB|ASRL|TCPIP)?*INSTR";
inline constexpr char kNonGpibExpression[] = "(USB|ASRL|TCPIP)?*INSTR";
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

/*
 * Holds the fuzz targets' harness: splitting input into replies, process setup, and instruments
 * written straight into kelvor's table with an open scripted session. A run calls ResetAll, then
 * Install, optionally OpenCardNormally, then Script before each library call. Script drains
 * pending replies and recorded calls, so RequireWritesWithin sees only writes made after it.
 */
#include "fuzz_support.h"

#include <cstring>

#include "kelvor.h"
#include "models/catalogue.h"
#include "session/discovery.h"

namespace fuzz_support {

namespace {
// Sleeps for nothing, so pauses cost no time.
void NoPause(uint32_t) {}
}  // namespace

scripted::ScriptedVisa &Visa() { return scripted::ScriptedVisa::Instance(); }

std::vector<std::string> SplitReplies(std::string_view data) {
    std::vector<std::string> out;
    // Splitting stops after kMaxReplies - 1 pieces. With 64, the 64th reply is the whole rest,
    // separators included.
    while (out.size() + 1 < kMaxReplies) {
        size_t at = data.find(kSeparator);
        if (at == std::string_view::npos) break;
        out.emplace_back(data.substr(0, at));
        data.remove_prefix(at + kSeparator.size());
    }
    // The rest is always appended, even when empty, so the result is never empty.
    out.emplace_back(data);
    return out;
}

void InitializeOnce() {
    setenv("KELVOR_VISA_LIBRARY", FUZZ_SCRIPTED_VISA_PATH, 1);
    setenv("KELVOR_VISA_SERIAL", "off", 1);
    kelvor::SleepMilliseconds = NoPause;
}

void ResetAll() {
    Visa().Reset();
    kelvor::ResetInstrumentTableForTesting();
}

kelvor::InstrumentRecord &Install(const char *model, uint16_t firmwareMajor,
                                  uint16_t firmwareMinor, const char *resource, int index) {
    Visa().AddResource(resource);
    // Fills the record directly, as a search and first Connect would. cardsReset = 1 marks its
    // cards as already reset.
    kelvor::InstrumentRecord &record = kelvor::InstrumentTable[index];
    std::snprintf(record.resourceName, sizeof record.resourceName, "%s", resource);
    record.session = Visa().OpenForTest(resource);
    const kelvor::ModelRow *row = kelvor::FindModelRow(model);
    // An unknown model name aborts here instead of leaving the record half filled.
    Require(row != nullptr, "model row of a known model");
    kelvor::ApplyModelRow(*row, record);
    kelvor::ResetCardStates(record);
    record.cardsReset = 1;
    record.firmwareMajor = firmwareMajor;
    record.firmwareMinor = firmwareMinor;
    return record;
}

void OpenCardNormally(uint32_t session, const char *model) {
    if (IsScpi(model))
        Script({"1,1,1,1\n"});
    else
        Script({std::string("\x0A\x00\xFF\xFF\x1F", 5)});
    int32_t opened = 0;
    KELVOR_OpenSpecifiedCard(session, 0, &opened);
    // Drops any reply card open left unread and its recorded calls.
    Script({});
}

void Script(const std::vector<std::string> &replies, const char *resource) {
    scripted::ScriptedVisa &visa = Visa();
    const ViSession session = visa.SessionOf(resource);
    static unsigned char sink[1 << 16];
    // Session 0 means the resource has no open session, so nothing is drained. A failing read ends
    // the loop so it cannot spin.
    while (session != 0 && visa.PendingReplies(resource) > 0) {
        ViUInt32 got = 0;
        if (visa.Read(session, sink, sizeof sink, &got) < 0) break;
    }
    // Clears the recorded calls, so the write checks cover only calls made after this Script.
    visa.ClearCalls();
    for (const std::string &reply : replies) visa.QueueReply(resource, reply);
}

void RequireWritesWithin(size_t limit, const char *resource) {
    for (const std::string &written : Visa().Writes(resource))
        Require(written.size() <= limit, "a write no longer than the largest command");
}

bool IsScpi(const char *model) {
    return std::strcmp(model, "QL711") == 0 || std::strcmp(model, "QL713B") == 0 ||
           std::strcmp(model, "QL713H") == 0;
}

int SlotsOf(const char *model) {
    if (std::strcmp(model, "QL710") == 0 || std::strcmp(model, "QL710B") == 0) return 6;
    if (std::strcmp(model, "QL711") == 0) return 4;
    if (std::strcmp(model, "QL712") == 0) return 21;
    // QL713, QL713B, QL713H and any other name get one slot.
    return 1;
}

}  // namespace fuzz_support

// Diagnostics and relay counters: selftest, loopback, boards, counters, reset-counters.
#include <algorithm>
#include <memory>
#include <optional>

#include "commands.h"

namespace kelvor_cli {
namespace {

// The -k/--kind option of selftest and loopback: 0 matrix, 1 RF card, 2 adapter plate.
std::shared_ptr<int> AddKindOption(CLI::App &sub) {
    // The int is held through a shared_ptr because CLI11 writes the parsed value into it and the
    // runner lambda reads it later; shared ownership keeps it alive for both. The range check
    // rejects any kind outside 0..2 while the command line is parsed.
    auto kind = std::make_shared<int>(0);
    sub.add_option("-k,--kind", *kind, "test kind")->check(CLI::Range(0, 2));
    return kind;
}

}  // namespace

Runner DefineSelfTest(CLI::App &sub, Options &) {
    auto kind = AddKindOption(sub);
    return [kind](const Options &o, const Instrument &inst) {
        // A status saying no card of that type is fitted does not stop here, so the test still
        // runs; any other negative init status throws.
        InitBeforeCard(inst, *kind);
        char text[512] = {};
        // The status is checked here rather than by Check so the failure carries the library's own
        // text as its detail.
        int32_t status = KELVOR_SelfTest(inst.session, *kind, text, sizeof text);
        if (status < 0) throw Failure{status, "self test", Trim(text)};
        // This line is reached only when the status is not negative, so "passed" is always true.
        Print(o, Object().Bool("passed", true).Text("text", Trim(text)).str(), Trim(text));
    };
}

Runner DefineLoopback(CLI::App &sub, Options &) {
    auto kind = AddKindOption(sub);
    return [kind](const Options &o, const Instrument &inst) {
        InitBeforeCard(inst, *kind);
        int32_t values[32] = {};
        int32_t positions = 0;
        Check(KELVOR_SPILoopTestInfo(inst.session, *kind, values, &positions), "loop-back test",
              inst.session);
        // The count is clamped to 0..21 so the loop never reads past the 32-entry buffer, while
        // the JSON keeps the unclamped count: a reply of 25 positions prints 21 values with
        // "positions": 25.
        const int n = std::clamp(positions, 0, 21);
        std::vector<int32_t> v(values, values + n);
        std::string text;
        for (int i = 0; i < n; ++i)
            text += "position " + std::to_string(i) + ": " + std::to_string(values[i]) + "\n";
        Print(o, Object().Number("positions", positions).Raw("values", Array(v)).str(), text);
    };
}

Runner DefineBoards(CLI::App &, Options &) {
    return [](const Options &o, const Instrument &inst) {
        int32_t values[32] = {};
        int32_t slots = 0;
        Check(KELVOR_BoardInPlaceInfo(inst.session, values, &slots), "board query", inst.session);
        // Binary models give slots + 1 values (bit i of the slot mask); QL711 one per slot;
        // QL713B/QL713H one value.
        int n = inst.facts && !inst.facts->scpi        ? slots + 1
                : inst.modelCode == KELVOR_MODEL_QL711 ? slots
                                                       : 1;
        // Models with facts that are not SCPI get slots + 1 values, QL711 one per slot, and every
        // other model, including one without facts, a single value. QL712 with 21 slots asks for
        // 22, exactly this limit; a negative count gives none.
        n = std::clamp(n, 0, 22);
        std::vector<int32_t> v(values, values + n);
        std::string text;
        for (int i = 0; i < n; ++i)
            text +=
                "position " + std::to_string(i) + ": " + (values[i] ? "fitted" : "empty") + "\n";
        Print(o, Object().Number("slots", slots).Raw("values", Array(v)).str(), text);
    };
}

Runner DefineCounters(CLI::App &, Options &) {
    return [](const Options &o, const Instrument &inst) {
        // Card 0 is opened before the counters are read, and the counters are read for card 0.
        OpenCard(inst, 0);
        // Being static keeps the buffer off the stack, whatever size KELVOR_MAX_RELAY_COUNTERS
        // has.
        static int32_t values[KELVOR_MAX_RELAY_COUNTERS];
        int32_t count = 0;
        Check(KELVOR_GetRelayCount(inst.session, 0, &count, values), "read the relay counters",
              inst.session);
        // Every model but QL711 shows one value more than the reported count: a count of 10 gives
        // 11 counters, numbered from 1 in the text.
        int n = count + (inst.modelCode == KELVOR_MODEL_QL711 ? 0 : 1);
        n = std::clamp(n, 0, KELVOR_MAX_RELAY_COUNTERS);
        std::vector<int32_t> v(values, values + n);
        std::string text;
        for (int i = 0; i < n; ++i)
            text += "relay " + std::to_string(i + 1) + ": " + std::to_string(values[i]) + "\n";
        Print(o, Object().Raw("counters", Array(v)).str(), text);
    };
}

Runner DefineResetCounters(CLI::App &sub, Options &) {
    struct Given {
        int slot = 0;
        std::optional<int> relay;
    };
    // Both options write into this shared Given at parse time, and the runner reads it later.
    auto given = std::make_shared<Given>();
    // Without --relay, every counter is reset; --slot is read only when --relay is given, and it
    // defaults to slot 0.
    sub.add_option("--relay", given->relay, "reset only this relay's counter");
    sub.add_option("--slot", given->slot, "slot of that relay (QL711)");
    return [given](const Options &o, const Instrument &inst) {
        const uint32_t s = inst.session;
        if (given->relay)
            Check(KELVOR_ResetSpecifeidRelayCount(s, given->slot, *given->relay),
                  "reset the counter", s);
        else
            Check(KELVOR_ResetAllRelayCount(s), "reset the counters", s);
        // The text is empty, so nothing is printed without --json.
        Print(o, OkJson("reset-counters"), "");
    };
}

}  // namespace kelvor_cli

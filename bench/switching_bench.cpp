// Relay-state frames against a VISA that does nothing: how long KELVOR_OpMatrix and
// ApplyRelayPattern take for full and sparse patterns on QL710, QL712 and QL713 (a QL712 call
// builds and sends four frames of 2062 bytes, one per row group). Google Benchmark reports the
// time per call in nanoseconds. OpMatrix on a QL713B shows the cost of the route text.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <vector>

#include "kelvor.h"
#include "patterns.h"
#include "models/catalogue.h"
#include "session/instrument_table.h"
#include "switching/switching.h"

namespace {

constexpr uint32_t kSession = 1;

// An instrument of `model` in record 0 with every slot of card 0 fitted and card 0 opened.
kelvor::InstrumentRecord &Install(const char *model) {
    kelvor::ResetInstrumentTableForTesting();
    kelvor::InstrumentRecord &record = kelvor::InstrumentTable[0];
    kelvor::ApplyModelRow(*kelvor::FindModelRow(model), record);
    kelvor::ResetCardStates(record);
    record.session = kSession;
    record.firmwareMajor = 3;
    kelvor::CardState &card = record.cards[0];
    for (int slot = 0; slot < card.segmentsPerRow && slot < kelvor::kMaxSlots; ++slot) {
        card.slotPresent[slot] = 1;
        card.slotOrder[slot] = static_cast<int8_t>(slot);
    }
    kelvor::StoreCard0Geometry(record);
    return record;
}

using bench_support::Every;
using bench_support::Fill;
using bench_support::Pattern;

void OpMatrix(benchmark::State &state, const char *model, Fill fill, int32_t expected) {
    kelvor::InstrumentRecord &record = Install(model);
    std::vector<uint32_t> words = Pattern(record.cards[0], fill);
    for (auto _ : state) {
        int32_t status =
            KELVOR_OpMatrix(kSession, 0, words.data(), static_cast<uint32_t>(words.size()));
        if (status != expected) {
            state.SkipWithError("unexpected status");
            break;
        }
        benchmark::DoNotOptimize(status);
    }
}

void ApplyRelayPattern(benchmark::State &state, const char *model, Fill fill, int32_t expected) {
    kelvor::InstrumentRecord &record = Install(model);
    std::vector<uint32_t> words = Pattern(record.cards[0], fill);
    for (auto _ : state) {
        int32_t status =
            kelvor::ApplyRelayPattern(record, 0, words.data(), static_cast<int32_t>(words.size()));
        if (status != expected) {
            state.SkipWithError("unexpected status");
            break;
        }
        benchmark::DoNotOptimize(status);
    }
}

// A full QL710 pattern closes 820 relays: it is packed and refused at the 400-relay limit
// without being sent.
BENCHMARK_CAPTURE(OpMatrix, QL710_full_refused, "QL710", Fill::Full, KELVOR_E_RELAY_LIMIT);
BENCHMARK_CAPTURE(OpMatrix, QL710_sparse, "QL710", Fill::Sparse, 0);
BENCHMARK_CAPTURE(OpMatrix, QL712_full, "QL712", Fill::Full, 0);
BENCHMARK_CAPTURE(OpMatrix, QL712_sparse, "QL712", Fill::Sparse, 0);
BENCHMARK_CAPTURE(OpMatrix, QL713_full, "QL713", Fill::Full, 0);
BENCHMARK_CAPTURE(OpMatrix, QL713_sparse, "QL713", Fill::Sparse, 0);
// The route text of the SCPI models (the null VISA's reply reads as an error count of 0).
BENCHMARK_CAPTURE(OpMatrix, QL713B_full, "QL713B", Fill::Full, 0);
BENCHMARK_CAPTURE(OpMatrix, QL713B_sparse, "QL713B", Fill::Sparse, 0);
BENCHMARK_CAPTURE(ApplyRelayPattern, QL710_full_refused, "QL710", Fill::Full,
                  KELVOR_E_RELAY_LIMIT);
BENCHMARK_CAPTURE(ApplyRelayPattern, QL710_sparse, "QL710", Fill::Sparse, 0);
BENCHMARK_CAPTURE(ApplyRelayPattern, QL712_full, "QL712", Fill::Full, 0);
BENCHMARK_CAPTURE(ApplyRelayPattern, QL712_sparse, "QL712", Fill::Sparse, 0);
BENCHMARK_CAPTURE(ApplyRelayPattern, QL713_full, "QL713", Fill::Full, 0);
BENCHMARK_CAPTURE(ApplyRelayPattern, QL713_sparse, "QL713", Fill::Sparse, 0);

// ---- The builders alone ----------------------------------------------------------------------
// PackDriverWords on a QL712 for full, dense, medium and sparse patterns (dense QL712 patterns
// are packed a board row at a time, sparse ones crosspoint by crosspoint: the medium pattern,
// just above the switch-over, shows the dearer side of it), and the QL713B route text.

void PackDriverWordsQl712(benchmark::State &state, uint32_t step) {
    kelvor::InstrumentRecord &record = Install("QL712");
    std::vector<uint32_t> words = Every(record.cards[0], step);
    static kelvor::DriverWords grid;
    const int32_t count = static_cast<int32_t>(words.size());
    for (auto _ : state) {
        kelvor::PackDriverWords(record, words.data(), count, grid);
        benchmark::DoNotOptimize(grid.words[0][0]);
        benchmark::ClobberMemory();
    }
}

void RouteTextQl713b(benchmark::State &state, Fill fill) {
    kelvor::InstrumentRecord &record = Install("QL713B");
    const kelvor::CardState &card = record.cards[0];
    std::vector<uint32_t> words = Pattern(card, fill);
    const uint32_t n = static_cast<uint32_t>(words.size());
    static char text[kelvor::kFullRouteTextSize];
    for (auto _ : state) {
        kelvor::TextBuilder builder(text);
        kelvor::BuildFullRouteText(card, words.data(), n, builder);
        benchmark::DoNotOptimize(text[0]);
        benchmark::ClobberMemory();
    }
}

// 32,256 crosspoints: full, every 7th (4,608), every 120th (269, just above the switch-over to
// the row walk), every 2016th (16, the sparse pattern above).
BENCHMARK_CAPTURE(PackDriverWordsQl712, full, 1);
BENCHMARK_CAPTURE(PackDriverWordsQl712, every_7th, 7);
BENCHMARK_CAPTURE(PackDriverWordsQl712, every_120th, 120);
BENCHMARK_CAPTURE(PackDriverWordsQl712, every_130th, 130);
BENCHMARK_CAPTURE(PackDriverWordsQl712, sparse, 2016);
BENCHMARK_CAPTURE(RouteTextQl713b, full, Fill::Full);
BENCHMARK_CAPTURE(RouteTextQl713b, sparse, Fill::Sparse);

}  // namespace

int main(int argc, char **argv) {
    // The null VISA unless the caller names another.
    setenv("KELVOR_VISA_LIBRARY", NULL_VISA_PATH, 0);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

// The library against the bare VISA exchange, over loopback to kelvor-sim (run it under
// tests/e2e/with_sim.sh; scripts/bench.sh does).
//
// Overhead/...: each iteration runs KELVOR_OpMatrix and the raw exchange it amounts to on the
// same session (viWrite of the same bytes, viRead of the replies, through the same VISA), in
// alternating order (AB, BA, AB, ...) so that machine noise falls on both alike. The counters
// are the mean time of each variant in microseconds and the library's overhead over the raw
// exchange in per cent (from the means, and as the median of the per-iteration ratios); with
// --benchmark_repetitions Google Benchmark adds their medians.
//   QL712: four relay-state frames of 2062 bytes (one per row group), four replies.
//   QL713B: the route text with "*OPC?" and the error-count query in one write, then its
//   reply (a second read when the error count comes in a reply of its own).
// Discovery: KELVOR_FindRsrc over the whole bench, in milliseconds (runs last: it reopens every
// session).
//
// With KELVOR_BENCH_FRAMES=<file> the program first writes the QL712 frames of each pattern
// there (one line per frame, hex), for bench/pyvisa_loop.py to check its own frames against.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kelvor.h"
#include "session/transport.h"
#include "sim_session.h"
#include "switching/switching.h"
#include "visa/visa_binding.h"

namespace {

using bench_support::Fill;
using Clock = std::chrono::steady_clock;

std::vector<KELVOR_InstrumentListEntry> gFound;
uint32_t gQl712 = 0;
uint32_t gQl713b = 0;

// The frames KELVOR_OpMatrix sends for `pattern` on the QL712, built by the same builders.
std::vector<std::vector<uint8_t>> Ql712Frames(const std::vector<uint32_t> &pattern) {
    static kelvor::DriverWords grid;
    kelvor::InstrumentRecord &record = bench_support::RecordOf(gQl712);
    std::vector<std::vector<uint8_t>> frames;
    if (!kelvor::PackDriverWords(record, pattern.data(), static_cast<int32_t>(pattern.size()),
                                 grid))
        return frames;
    const kelvor::CardState &card = record.cards[0];
    for (int group = 0; group < kelvor::RelayFrameGroups(card.cardType); ++group) {
        std::vector<uint8_t> frame(kelvor::kRelayFrameSize);
        kelvor::BuiltFrame built =
            kelvor::BuildRelayStateFrame(grid, card.frameBoards, card.wordsPerBoard, group, frame);
        frame.resize(static_cast<size_t>(built.length));
        frames.push_back(std::move(frame));
    }
    return frames;
}

// The text KELVOR_OpMatrix writes for `pattern` on the QL713B.
std::string Ql713bText(const std::vector<uint32_t> &pattern) {
    const kelvor::CardState &card = bench_support::RecordOf(gQl713b).cards[0];
    char text[kelvor::kFullRouteTextSize];
    kelvor::TextBuilder builder(text);
    uint32_t n = static_cast<uint32_t>(pattern.size());
    if (n > card.patternWords) n = card.patternWords;
    kelvor::BuildFullRouteText(card, pattern.data(), n, builder);
    builder.Append(kelvor::kRouteSuffix);
    return builder.c_str();
}

bool RawFrames(uint32_t session, const std::vector<std::vector<uint8_t>> &frames) {
    static uint8_t reply[kelvor::kResponseFrameSize];
    for (const std::vector<uint8_t> &frame : frames) {
        ViUInt32 written = 0, read = 0;
        if (kelvor::visa::Write(session, frame.data(), static_cast<ViUInt32>(frame.size()),
                                &written) < 0)
            return false;
        if (kelvor::visa::Read(session, reply, sizeof reply, &read) < 0) return false;
    }
    return true;
}

bool RawRoute(uint32_t session, const std::string &text) {
    static char reply[kelvor::kMaxReadSize + 1];
    ViUInt32 written = 0, read = 0;
    if (kelvor::visa::Write(session, reinterpret_cast<const unsigned char *>(text.data()),
                            static_cast<ViUInt32>(text.size()), &written) < 0)
        return false;
    std::memset(reply, 0, sizeof reply);
    if (kelvor::visa::Read(session, reinterpret_cast<unsigned char *>(reply), kelvor::kMaxReadSize,
                           &read) < 0)
        return false;
    // "*OPC?" and the error count: one reply of two lines, or two replies.
    int lines = 0;
    for (ViUInt32 i = 0; i < read; ++i) lines += reply[i] == '\n';
    if (lines < 2 &&
        kelvor::visa::Read(session, reinterpret_cast<unsigned char *>(reply),
                           kelvor::kMaxReadSize, &read) < 0)
        return false;
    return true;
}

// Runs `library` and `raw` once each per iteration, alternating which goes first. Besides the
// means, the median over the iterations of each pair's ratio: a pair that the scheduler
// interrupted moves it little.
template <typename Library, typename Raw>
void Interleaved(benchmark::State &state, Library library, Raw raw) {
    double libraryNs = 0, rawNs = 0;
    std::vector<double> pairRatios;
    pairRatios.reserve(1 << 16);
    bool libraryFirst = true;
    for (auto _ : state) {
        double pair[2] = {0, 0};  // library, raw
        for (int half = 0; half < 2; ++half) {
            bool runLibrary = (half == 0) == libraryFirst;
            Clock::time_point start = Clock::now();
            bool ok = runLibrary ? library() : raw();
            double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
            if (!ok) {
                state.SkipWithError(runLibrary ? "library call failed" : "raw exchange failed");
                return;
            }
            pair[runLibrary ? 0 : 1] = ns;
        }
        libraryNs += pair[0];
        rawNs += pair[1];
        if (pair[1] > 0) pairRatios.push_back(pair[0] / pair[1]);
        libraryFirst = !libraryFirst;
    }
    const double iterations = static_cast<double>(state.iterations());
    if (iterations == 0 || rawNs <= 0 || pairRatios.empty()) return;
    state.counters["library_us"] = libraryNs / iterations / 1000.0;
    state.counters["raw_us"] = rawNs / iterations / 1000.0;
    state.counters["overhead_pct"] = (libraryNs / rawNs - 1.0) * 100.0;
    auto middle = pairRatios.begin() + static_cast<std::ptrdiff_t>(pairRatios.size() / 2);
    std::nth_element(pairRatios.begin(), middle, pairRatios.end());
    state.counters["pair_overhead_pct"] = (*middle - 1.0) * 100.0;
}

// The library's side of a comparison: KELVOR_OpMatrix with the whole pattern on card 0.
auto OpMatrixCall(uint32_t session, const std::vector<uint32_t> &pattern) {
    return [session, &pattern] {
        return KELVOR_OpMatrix(session, 0, pattern.data(),
                               static_cast<uint32_t>(pattern.size())) == 0;
    };
}

void OverheadQl712(benchmark::State &state, Fill fill) {
    if (gQl712 == 0) {
        state.SkipWithError("no QL712");
        return;
    }
    std::vector<uint32_t> pattern =
        bench_support::Pattern(bench_support::RecordOf(gQl712).cards[0], fill);
    std::vector<std::vector<uint8_t>> frames = Ql712Frames(pattern);
    if (frames.empty()) {
        state.SkipWithError("frames could not be built");
        return;
    }
    Interleaved(state, OpMatrixCall(gQl712, pattern),
                [&] { return RawFrames(gQl712, frames); });
    state.SetLabel(std::to_string(frames.size()) + " frames of " +
                   std::to_string(frames[0].size()) + " bytes");
}

void OverheadQl713b(benchmark::State &state, Fill fill) {
    if (gQl713b == 0) {
        state.SkipWithError("no QL713B");
        return;
    }
    std::vector<uint32_t> pattern =
        bench_support::Pattern(bench_support::RecordOf(gQl713b).cards[0], fill);
    std::string text = Ql713bText(pattern);
    Interleaved(state, OpMatrixCall(gQl713b, pattern),
                [&] { return RawRoute(gQl713b, text); });
    state.SetLabel(std::to_string(text.size()) + "-byte route message");
}

void Discovery(benchmark::State &state) {
    int32_t found = 0;
    for (auto _ : state) {
        KELVOR_InstrumentListEntry list[32];
        int32_t count = 0;
        if (KELVOR_FindRsrc(list, &count) != 0 || count <= 0) {
            state.SkipWithError("search failed");
            return;
        }
        found = count;
    }
    state.counters["instruments"] = found;
}

BENCHMARK_CAPTURE(OverheadQl712, full, Fill::Full)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(OverheadQl712, sparse, Fill::Sparse)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(OverheadQl713b, full, Fill::Full)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(OverheadQl713b, sparse, Fill::Sparse)->Unit(benchmark::kMicrosecond);
BENCHMARK(Discovery)->Unit(benchmark::kMillisecond);

void DumpFrames(const char *path) {
    FILE *out = std::fopen(path, "w");
    if (out == nullptr) return;
    for (Fill fill : {Fill::Full, Fill::Sparse}) {
        std::vector<uint32_t> pattern =
            bench_support::Pattern(bench_support::RecordOf(gQl712).cards[0], fill);
        for (const std::vector<uint8_t> &frame : Ql712Frames(pattern)) {
            std::fprintf(out, "%s ", bench_support::FillName(fill));
            for (uint8_t b : frame) std::fprintf(out, "%02x", b);
            std::fprintf(out, "\n");
        }
    }
    std::fclose(out);
}

}  // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    gFound = bench_support::Discover();
    if (gFound.empty()) return 2;
    gQl712 = bench_support::Ready(gFound, KELVOR_MODEL_QL712);
    gQl713b = bench_support::Ready(gFound, KELVOR_MODEL_QL713B);
    if (gQl712 == 0 || gQl713b == 0) return 2;
    if (const char *path = std::getenv("KELVOR_BENCH_FRAMES")) DumpFrames(path);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

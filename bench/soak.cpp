// A soak run against kelvor-sim (run it under tests/e2e/with_sim.sh, with --bench
// bench/soak_bench.json to leave out the QL711, whose identification pauses for a second): many
// search cycles, then
// many switching calls spread over every instrument of the bench, with the process's resident
// memory, open file descriptors and threads sampled as it goes. What leaks shows as a slope.
//
//   kelvor_soak [--searches N] [--switches M] [--samples K]
//
// Prints one line per sample (phase, calls so far, RSS in KiB, fds, threads) and a summary.
// Exit status 0 when every call succeeded and the fds and threads at the end of each phase are
// those after its first call, 1 otherwise, 2 when the bench could not be reached. The growth of
// the RSS is reported, not judged: allocators keep what they have.
#include <dirent.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kelvor.h"
#include "sim_session.h"

namespace {

struct Sample {
    long rssKiB;
    int fds;
    int threads;
};

long StatusField(const char *name) {
    FILE *f = std::fopen("/proc/self/status", "r");
    if (f == nullptr) return -1;
    char line[256];
    long value = -1;
    const size_t length = std::strlen(name);
    while (std::fgets(line, sizeof line, f) != nullptr) {
        if (std::strncmp(line, name, length) == 0 && line[length] == ':') {
            value = std::strtol(line + length + 1, nullptr, 10);
            break;
        }
    }
    std::fclose(f);
    return value;
}

int OpenFds() {
    DIR *d = opendir("/proc/self/fd");
    if (d == nullptr) return -1;
    int n = 0;
    while (readdir(d) != nullptr) ++n;
    closedir(d);
    return n - 3;  // ".", ".." and the directory's own descriptor
}

Sample Take() { return {StatusField("VmRSS"), OpenFds(), static_cast<int>(StatusField("Threads"))}; }

void Print(const char *phase, long calls, const Sample &s) {
    std::printf("%s\t%ld\t%ld\t%d\t%d\n", phase, calls, s.rssKiB, s.fds, s.threads);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char **argv) {
    long searches = 10000, switches = 100000, samples = 20;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--searches") == 0) searches = std::atol(argv[i + 1]);
        else if (std::strcmp(argv[i], "--switches") == 0) switches = std::atol(argv[i + 1]);
        else if (std::strcmp(argv[i], "--samples") == 0) samples = std::atol(argv[i + 1]);
    }
    if (samples < 1) samples = 1;
    std::printf("phase\tcalls\trss_kib\tfds\tthreads\n");
    bool ok = true;

    std::vector<KELVOR_InstrumentListEntry> found = bench_support::Discover();
    if (found.empty()) return 2;
    const size_t instruments = found.size();
    const Sample searchStart = Take();
    Print("search", 1, searchStart);
    Sample last = searchStart;
    for (long n = 2; n <= searches; ++n) {
        KELVOR_InstrumentListEntry list[32];
        int32_t count = 0;
        if (KELVOR_FindRsrc(list, &count) != 0 || static_cast<size_t>(count) != instruments) {
            std::fprintf(stderr, "search %ld: %d instruments\n", n, count);
            ok = false;
            break;
        }
        if (n % (searches / samples > 0 ? searches / samples : 1) == 0 || n == searches) {
            last = Take();
            Print("search", n, last);
        }
    }
    if (last.fds != searchStart.fds || last.threads != searchStart.threads) ok = false;
    std::printf("searches: %ld of %zu instruments, RSS %+ld KiB, fds %+d, threads %+d\n", searches, instruments,
                last.rssKiB - searchStart.rssKiB, last.fds - searchStart.fds,
                last.threads - searchStart.threads);

    // Every instrument ready, then patterns of one and of two crosspoints in turn.
    found = bench_support::Discover();
    std::vector<uint32_t> sessions;
    for (const KELVOR_InstrumentListEntry &entry : found) {
        // Only the matrix models switch; the others are recognised by name only.
        const uint16_t matrices[] = {KELVOR_MODEL_QL710,  KELVOR_MODEL_QL710B, KELVOR_MODEL_QL711,
                                     KELVOR_MODEL_QL712,  KELVOR_MODEL_QL713,  KELVOR_MODEL_QL713B,
                                     KELVOR_MODEL_QL713H};
        bool matrix = false;
        for (uint16_t code : matrices) matrix = matrix || entry.modelCode == code;
        if (!matrix) continue;
        uint32_t session = bench_support::Ready({entry}, entry.modelCode);
        if (session == 0) return 2;
        sessions.push_back(session);
    }
    const uint32_t patterns[2][2] = {{0x1, 0}, {0x5, 0}};
    const Sample switchStart = Take();
    Print("switch", 0, switchStart);
    last = switchStart;
    for (long n = 1; n <= switches; ++n) {
        const uint32_t session = sessions[static_cast<size_t>(n) % sessions.size()];
        int32_t status = KELVOR_OpMatrix(session, 0, patterns[n % 2], 1);
        if (status != 0) {
            std::fprintf(stderr, "switch %ld: status %d\n", n, status);
            ok = false;
            break;
        }
        if (n % (switches / samples > 0 ? switches / samples : 1) == 0 || n == switches) {
            last = Take();
            Print("switch", n, last);
        }
    }
    if (last.fds != switchStart.fds || last.threads != switchStart.threads) ok = false;
    std::printf("switching calls: %ld, RSS %+ld KiB, fds %+d, threads %+d\n", switches,
                last.rssKiB - switchStart.rssKiB, last.fds - switchStart.fds,
                last.threads - switchStart.threads);
    std::printf("%s\n", ok ? "flat" : "NOT FLAT or a call failed");
    return ok ? 0 : 1;
}

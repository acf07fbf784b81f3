// Heap allocations made by each export after discovery, against kelvor-sim (run it under
// tests/e2e/with_sim.sh; scripts/bench.sh does). The search runs first and is not counted; then
// every instrument of the bench is connected and driven through the exports, and each call is
// counted on its own (malloc, calloc, realloc, the aligned allocators and operator new of the
// whole process, shared libraries included).
//
// Output, one line per export call, tab-separated: export, model, status, allocations, and for
// calls that allocated, who did ("kelvor" = the library's own code, "libtirpc", ...) with the
// first call stack. Exit status 0 when no call allocated, 1 when one did, 2 when the bench
// could not be reached.
//
//   kelvor_heap_check            the check
//   kelvor_heap_check --search   one search and nothing else (for counting its VISA calls in a
//                                KELVOR_TRACE file)
//   kelvor_heap_check --no-update  the check without KELVOR_OnlineUpdate (no temporary image
//                                file is written)
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

#include "alloc_counter.h"
#include "kelvor.h"
#include "sim_session.h"

namespace {

// Maps model codes to the names printed in the model column. Any code not listed gives "other",
// which main uses to skip instruments it does not drive.
const char *ModelName(uint16_t code) {
    switch (code) {
        case KELVOR_MODEL_QL710: return "QL710";
        case KELVOR_MODEL_QL710B: return "QL710B";
        case KELVOR_MODEL_QL711: return "QL711";
        case KELVOR_MODEL_QL712: return "QL712";
        case KELVOR_MODEL_QL713: return "QL713";
        case KELVOR_MODEL_QL713B: return "QL713B";
        case KELVOR_MODEL_QL713H: return "QL713H";
        default: return "other";
    }
}

// Number of export calls that allocated at least once; main exits with 1 whenever it is nonzero.
int gAllocatingCalls = 0;

// The window opens just before `call` and closes right after it, so printing and Sites stay
// outside the count. For a call that allocated, it adds each owner with how many kept stacks it
// made (e.g. "owner:3 other:1 ", in the map's sorted order), then the frames of the first kept
// stack.
template <typename Call>
void Count(const char *name, const char *model, Call call) {
    alloc_counter::Start();
    int32_t status = call();
    alloc_counter::Stop();
    uint64_t count = alloc_counter::Count();
    std::printf("%s\t%s\t%d\t%" PRIu64, name, model, status, count);
    if (count > 0) {
        ++gAllocatingCalls;
        std::map<std::string, int> owners;
        // Sites runs after Stop, so its own vector and string allocations are not counted.
        std::vector<alloc_counter::Site> sites = alloc_counter::Sites();
        for (const alloc_counter::Site &site : sites) ++owners[site.owner];
        std::printf("\t");
        for (const auto &[owner, n] : owners) std::printf("%s:%d ", owner.c_str(), n);
        if (!sites.empty()) std::printf("\t%s", sites[0].frames.c_str());
    }
    std::printf("\n");
}

// A firmware image of `size` bytes in a temporary file.
std::string MakeImage(size_t size) {
    // mkstemp replaces the XXXXXX in place, so the array must be writable; afterwards it holds the
    // file's path.
    char path[] = "/tmp/kelvor-heap-image.XXXXXX";
    int fd = mkstemp(path);
    // An empty string means no image, and the update call is then skipped.
    if (fd < 0) return "";
    std::vector<unsigned char> bytes(size);
    // Fills with a varying byte sequence, e.g. bytes 0, 1 and 36 are 1, 8 and 253, and byte 37
    // wraps to 4.
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<unsigned char>(i * 7 + 1);
    ssize_t written = write(fd, bytes.data(), bytes.size());
    close(fd);
    // A short write also gives the empty string.
    if (written != static_cast<ssize_t>(size)) return "";
    return path;
}

// Each export is counted separately, in a fixed order: connect, Init before and after opening card
// 0, switching, the getters, raw VISA, the update, then disconnect last, since every earlier call
// uses the session.
void DriveInstrument(const KELVOR_InstrumentListEntry &entry, const std::string &image) {
    const char *model = ModelName(entry.modelCode);
    uint32_t session = 0;
    Count("KELVOR_Connect", model, [&] { return KELVOR_Connect(entry.resourceName, &session); });
    // A failed connect leaves the session at 0, and nothing else is tried for this instrument.
    if (session == 0) return;
    int32_t opened = -1;
    // Init runs once before the card is opened and once after, as Ready does, and each run is
    // counted on its own.
    Count("KELVOR_Init (before card open)", model, [&] { return KELVOR_Init(session, 0); });
    Count("KELVOR_OpenSpecifiedCard", model,
          [&] { return KELVOR_OpenSpecifiedCard(session, 0, &opened); });
    Count("KELVOR_Init", model, [&] { return KELVOR_Init(session, 0); });

    // This is read after the card is opened, so the card state holds the sizes the patterns are
    // built from.
    const kelvor::CardState &card = bench_support::RecordOf(session).cards[0];
    for (bench_support::Fill fill : {bench_support::Fill::Full, bench_support::Fill::Sparse}) {
        // The pattern vector and the name string are built before Count, so their allocations fall
        // outside the window.
        std::vector<uint32_t> pattern = bench_support::Pattern(card, fill);
        std::string name = std::string("KELVOR_OpMatrix (") + bench_support::FillName(fill) + ")";
        Count(name.c_str(), model, [&] {
            return KELVOR_OpMatrix(session, 0, pattern.data(),
                                   static_cast<uint32_t>(pattern.size()));
        });
    }
    Count("KELVOR_OpSwitch", model, [&] { return KELVOR_OpSwitch(session, 0, 0, 1, 1, 1); });
    Count("KELVOR_Clear", model, [&] { return KELVOR_Clear(session, 0); });

    // Output buffers shared by the getters below. They are static, so they exist before any
    // counted call and take no stack space.
    static uint32_t words[64];
    static uint8_t states[1024];
    static int32_t values[1024];
    static char a[1024], b[1024], c[1024], d[1024];
    int32_t n = 0;
    Count("KELVOR_GetPointState", model, [&] { return KELVOR_GetPointState(session, &n, words); });
    Count("KELVOR_GetRelayPosition", model,
          [&] { return KELVOR_GetRelayPosition(session, 0, &n, states); });
    Count("KELVOR_GetCardType", model, [&] { return KELVOR_GetCardType(session, 0, a); });
    Count("KELVOR_GetDeviceInfo", model,
          [&] { return KELVOR_GetDeviceInfo(session, a, b, c, d, 64); });
    Count("KELVOR_GetHWVersion", model, [&] { return KELVOR_GetHWVersion(session, a); });
    Count("KELVOR_GetSWVersion", model, [&] { return KELVOR_GetSWVersion(session, a, 64); });
    Count("KELVOR_GetSN", model, [&] { return KELVOR_GetSN(session, values, 30); });
    Count("KELVOR_GetBaudRate", model, [&] { return KELVOR_GetBaudRate(session, &n); });
    Count("KELVOR_GetGPIBAddress", model, [&] { return KELVOR_GetGPIBAddress(session, &n); });
    Count("KELVOR_GetLANMode", model, [&] { return KELVOR_GetLANMode(session, &n); });
    Count("KELVOR_GetCOMMIPAddr", model, [&] { return KELVOR_GetCOMMIPAddr(session, a); });
    Count("KELVOR_GetControlMode", model, [&] { return KELVOR_GetControlMode(session, &n); });
    Count("KELVOR_SelfTest", model, [&] { return KELVOR_SelfTest(session, 0, a, sizeof a); });
    Count("KELVOR_SPILoopTestInfo", model,
          [&] { return KELVOR_SPILoopTestInfo(session, 0, values, &n); });
    Count("KELVOR_BoardInPlaceInfo", model,
          [&] { return KELVOR_BoardInPlaceInfo(session, values, &n); });
    Count("KELVOR_GetRelayCount", model,
          [&] { return KELVOR_GetRelayCount(session, 0, &n, values); });
    Count("KELVOR_ResetSpecifeidRelayCount", model,
          [&] { return KELVOR_ResetSpecifeidRelayCount(session, 1, 1); });
    Count("KELVOR_ResetAllRelayCount", model, [&] { return KELVOR_ResetAllRelayCount(session); });
    Count("KELVOR_GetLastError", model,
          [&] { return KELVOR_GetLastError(session, a, sizeof a); });
    // The length leaves out the terminating null, so only the six query bytes are written.
    static const uint8_t kIdentity[] = "*IDN?\n";
    uint32_t moved = 0;
    Count("KELVOR_viWrite", model,
          [&] { return KELVOR_viWrite(session, kIdentity, sizeof kIdentity - 1, &moved); });
    Count("KELVOR_viRead", model, [&] {
        return KELVOR_viRead(session, reinterpret_cast<uint8_t *>(a), sizeof a - 1, &moved);
    });
    Count("KELVOR_viQueryf", model,
          [&] { return KELVOR_viQueryf(session, "*IDN?\n", "%1000t", a); });
    // The update runs only when an image file exists, and only for one model code.
    if (!image.empty() && entry.modelCode == KELVOR_MODEL_QL713B)
        Count("KELVOR_OnlineUpdate (4 KiB image)", model,
              [&] { return KELVOR_OnlineUpdate(session, image.c_str()); });
    Count("KELVOR_DisConnect", model, [&] { return KELVOR_DisConnect(session); });
}

}  // namespace

int main(int argc, char **argv) {
    // Only argv[1] is examined, so the two flags can't be combined.
    bool searchOnly = argc > 1 && std::strcmp(argv[1], "--search") == 0;
    bool withUpdate = !(argc > 1 && std::strcmp(argv[1], "--no-update") == 0);
    // Must come before the first Start so the unwinder's lazy loading isn't counted in the search.
    alloc_counter::WarmUp();

    // The search is counted but only reported; it never raises gAllocatingCalls.
    alloc_counter::Start();
    std::vector<KELVOR_InstrumentListEntry> found = bench_support::Discover();
    alloc_counter::Stop();
    uint64_t searchAllocations = alloc_counter::Count();
    // Exit status 2 when nothing is found, also with --search.
    if (found.empty()) return 2;
    if (searchOnly) {
        std::printf("instruments\t%zu\n", found.size());
        return 0;
    }

    std::printf("export\tmodel\tstatus\tallocations\twho\tfirst stack\n");
    std::printf("KELVOR_FindRsrc (discovery, not judged)\tall\t0\t%" PRIu64 "\n",
                searchAllocations);
    static char text[256];
    // Exports that take no session are counted once each, with "-" as the model.
    Count("KELVOR_ErrorCodeToMessage", "-",
          [&] { return KELVOR_ErrorCodeToMessage(-10018, text, sizeof text); });
    Count("KELVOR_GetCardSize", "-", [&] { return KELVOR_GetCardSize("Z8143", text); });
    Count("KELVOR_SetDriverBaudRate", "-", [&] { return KELVOR_SetDriverBaudRate(115200); });
    // This export returns no status used here; the lambda reports 0.
    Count("KELVOR_GetLibVersion", "-", [&] {
        KELVOR_GetLibVersion(text);
        return 0;
    });

    // The image is made once, before any instrument is driven, so its allocations are not counted;
    // every instrument shares it.
    std::string image = withUpdate ? MakeImage(4096) : std::string();
    for (const KELVOR_InstrumentListEntry &entry : found) {
        if (std::strcmp(ModelName(entry.modelCode), "other") == 0) continue;
        DriveInstrument(entry, image);
    }
    if (!image.empty()) unlink(image.c_str());
    std::fflush(stdout);
    // Exit 1 when any judged call allocated; the discovery count never affects this.
    return gAllocatingCalls == 0 ? 0 : 1;
}

/*
 * Replaces the process's C allocation entry points and the global operator new and delete, so each
 * allocation is served by the C library's __libc_ functions and, between Start and Stop, is
 * counted by Note. Note also copies the call stack of the first kKeptStacks allocations of a
 * window into fixed static arrays, so recording a stack needs no heap. Sites later resolves those
 * stacks with dladdr into "object!symbol" text and an owner. WarmUp should run before the first
 * Start so the unwinder's lazy loading happens outside any window. free and every delete form are
 * passed on without being counted.
 */
#include "alloc_counter.h"

#include <dlfcn.h>
#include <execinfo.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

extern "C" {
// These are declared directly so the replacements below reach the C library's allocator without
// calling the malloc defined here, which would recurse.
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t count, size_t size);
void *__libc_realloc(void *pointer, size_t size);
void *__libc_memalign(size_t alignment, size_t size);
void __libc_free(void *pointer);
}

namespace alloc_counter {
namespace {

// Only the first 16 allocations of a window keep a stack, of up to 12 frames each; later ones only
// raise the count.
constexpr int kKeptStacks = 16;
constexpr int kFrames = 12;

std::atomic<bool> gCounting{false};
// Counts every noted allocation of the window, kept stacks or not, and gives each one its slot
// index.
std::atomic<uint64_t> gCount{0};
void *gStacks[kKeptStacks][kFrames];
int gDepth[kKeptStacks];
// Number of filled stack slots. It is raised with release ordering after the slot is written, so
// Sites, loading it with acquire, sees complete stacks.
std::atomic<int> gKept{0};
// While set, Note returns at once instead of counting or recursing.
thread_local bool tInside = false;  // the unwinder itself may allocate

// With counting on, takes the next index from gCount. For example, the 17th allocation gets index
// 16 and is only counted, while indices 0 to 15 also store their depth and frames in that slot.
void Note() {
    if (!gCounting.load(std::memory_order_relaxed) || tInside) return;
    tInside = true;
    uint64_t index = gCount.fetch_add(1, std::memory_order_relaxed);
    if (index < kKeptStacks) {
        int slot = static_cast<int>(index);
        gDepth[slot] = backtrace(gStacks[slot], kFrames);
        gKept.fetch_add(1, std::memory_order_release);
    }
    tInside = false;
}

bool Contains(const char *text, const char *part) {
    return text != nullptr && std::strstr(text, part) != nullptr;
}

// Returns the part after the last slash, e.g. "/a/libc.so.6" gives "libc.so.6". A path without a
// slash is returned whole, and null gives "?".
const char *BaseName(const char *path) {
    if (path == nullptr) return "?";
    const char *slash = std::strrchr(path, '/');
    return slash ? slash + 1 : path;
}

// The C library and the C++ runtime only pass an allocation on (or make it for their caller).
bool IsRuntime(const Dl_info &info) {
    return Contains(info.dli_fname, "libc.so") || Contains(info.dli_fname, "libstdc++") ||
           Contains(info.dli_fname, "libgcc_s");
}

// This counter's own frames: the replaced allocator functions and Note.
bool IsCounter(const Dl_info &info, const Dl_info &self) {
    // Only frames with a symbol name, in the same loaded object as Note, qualify. The mangled
    // prefixes _Znw and _Zna match operator new and new[].
    if (info.dli_fbase != self.dli_fbase || info.dli_sname == nullptr) return false;
    const char *symbol = info.dli_sname;
    return Contains(symbol, "alloc_counter") || std::strcmp(symbol, "malloc") == 0 ||
           std::strcmp(symbol, "calloc") == 0 || std::strcmp(symbol, "realloc") == 0 ||
           Contains(symbol, "memalign") || std::strcmp(symbol, "aligned_alloc") == 0 ||
           Contains(symbol, "_Znw") || Contains(symbol, "_Zna");
}

}  // namespace

// Clears before enabling, so Note never adds to a count left from an earlier window.
void Start() {
    gCount.store(0);
    gKept.store(0);
    gCounting.store(true);
}

void Stop() { gCounting.store(false); }

uint64_t Count() { return gCount.load(); }

// Runs backtrace and dladdr once with the thread guard set. Their first-use loading and allocation
// then happen here, outside any window, not in the first counted call.
void WarmUp() {
    void *frames[4];
    tInside = true;
    backtrace(frames, 4);
    Dl_info info{};
    dladdr(frames[0], &info);
    tInside = false;
}

std::vector<Site> Sites() {
    std::vector<Site> sites;
    // Reads how many slots are filled, clamped to the slot count before the arrays are indexed.
    int kept = gKept.load(std::memory_order_acquire);
    if (kept > kKeptStacks) kept = kKeptStacks;
    Dl_info self{};
    // Finds the object containing Note; its base address marks frames of this executable.
    dladdr(reinterpret_cast<void *>(&Note), &self);
    for (int i = 0; i < kept; ++i) {
        Site site;
        bool ownerFound = false;
        // Frame 0 is skipped. Frames dladdr can't resolve, and the counter's own frames, are left
        // out.
        for (int f = 1; f < gDepth[i]; ++f) {
            Dl_info info{};
            if (dladdr(gStacks[i][f], &info) == 0 || IsCounter(info, self)) continue;
            // The first remaining frame outside the C library, the C++ runtime and libgcc_s names
            // the owner. Frames in this executable get the fixed name below and libtirpc frames
            // get that name; any other object is named by its file name.
            if (!ownerFound && !IsRuntime(info)) {
                ownerFound = true;
                const char *owner = BaseName(info.dli_fname);
                if (info.dli_fbase == self.dli_fbase)
                    owner = "kelvor";
                else if (Contains(info.dli_fname, "libtirpc"))
                    owner = "libtirpc";
                site.owner = std::string(owner);
            }
            if (!site.frames.empty()) site.frames += " < ";
            site.frames += BaseName(info.dli_fname);
            site.frames += "!";
            site.frames += info.dli_sname ? info.dli_sname : "?";
            // Stops adding frames once the text passes 400 characters; the frame that crossed the
            // limit is kept.
            if (site.frames.size() > 400) break;
        }
        // A stack with no owning frame gets "?", so every Site has an owner.
        if (!ownerFound) site.owner = std::string("?");
        sites.push_back(std::move(site));
    }
    return sites;
}

}  // namespace alloc_counter

// ---- The replaced allocator -----------------------------------------------------------------

extern "C" {

// Each allocating entry point notes the call first, then returns the C library's result unchanged,
// null on failure included.
void *malloc(size_t size) {
    alloc_counter::Note();
    return __libc_malloc(size);
}

void *calloc(size_t count, size_t size) {
    alloc_counter::Note();
    return __libc_calloc(count, size);
}

void *realloc(void *pointer, size_t size) {
    alloc_counter::Note();
    return __libc_realloc(pointer, size);
}

// Frees are passed on and never counted.
void free(void *pointer) { __libc_free(pointer); }

void *memalign(size_t alignment, size_t size) {
    alloc_counter::Note();
    return __libc_memalign(alignment, size);
}

void *aligned_alloc(size_t alignment, size_t size) {
    alloc_counter::Note();
    // Served by the C library's memalign with the same arguments.
    return __libc_memalign(alignment, size);
}

int posix_memalign(void **out, size_t alignment, size_t size) {
    alloc_counter::Note();
    void *p = __libc_memalign(alignment, size);
    // On failure returns ENOMEM and leaves *out untouched; on success it stores the block and
    // returns 0.
    if (p == nullptr) return ENOMEM;
    *out = p;
    return 0;
}

}  // extern "C"

void *operator new(size_t size) {
    // A zero-size request asks for one byte. The call goes through the replaced malloc, so each
    // new is counted once.
    void *p = malloc(size == 0 ? 1 : size);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}
void *operator new[](size_t size) { return operator new(size); }
// The nothrow forms return null instead of throwing.
void *operator new(size_t size, const std::nothrow_t &) noexcept { return malloc(size == 0 ? 1 : size); }
void *operator new[](size_t size, const std::nothrow_t &) noexcept {
    return malloc(size == 0 ? 1 : size);
}
// Every delete form frees through the replaced free, matching new's use of malloc.
void operator delete(void *p) noexcept { free(p); }
void operator delete[](void *p) noexcept { free(p); }
void operator delete(void *p, size_t) noexcept { free(p); }
void operator delete[](void *p, size_t) noexcept { free(p); }

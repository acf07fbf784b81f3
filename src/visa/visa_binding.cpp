/*
 * Routes each of the library's VISA calls to one implementation, chosen once on first use. Choose
 * runs under a once flag and fills gActive and gSource. Active hands out that table, or null when
 * the environment named a library that could not be used. Each wrapper calls through the table,
 * answers kErrorLibraryNotFound when there is none, and then writes a trace line if tracing is on.
 * Calls that may write to an instrument hold SIGPIPE back, and only while an external library
 * answers.
 */
#include "visa/visa_binding.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "visa/no_sigpipe.h"
#include "visa/trace.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace kelvor::visa {
namespace {

#if defined(_WIN32)
using LibraryHandle = HMODULE;
// A DLL that is missing or broken must not bring up an error box in the caller's program.
LibraryHandle LoadSharedLibrary(const char *path) {
    // SetThreadErrorMode returns nonzero on success; only then is the previous mode restored after
    // the load, so a failed switch leaves the thread's mode untouched.
    DWORD previous = 0;
    bool quiet =
        SetThreadErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX, &previous) != 0;
    LibraryHandle library = LoadLibraryA(path);
    if (quiet) SetThreadErrorMode(previous, nullptr);
    return library;
}
void *FindSymbol(LibraryHandle library, const char *name) {
    return reinterpret_cast<void *>(GetProcAddress(library, name));
}
// The VISA that an IVI VISA installation puts in the system directory (and on PATH).
constexpr const char *kInstalledLibraries[] = {"visa64.dll"};
#else
using LibraryHandle = void *;
// RTLD_NOW resolves every symbol at load time, so a library with unresolvable dependencies fails
// here rather than inside a later call; RTLD_LOCAL keeps its symbols out of the global namespace.
LibraryHandle LoadSharedLibrary(const char *path) { return dlopen(path, RTLD_NOW | RTLD_LOCAL); }
void *FindSymbol(LibraryHandle library, const char *name) { return dlsym(library, name); }
// Tried in this order; the first that both loads and exports all ten names wins, and one that
// loads but lacks a name is passed over.
constexpr const char *kInstalledLibraries[] = {"libvisa.so.0", "libvisa.so", "libiovisa.so",
                                               "librsvisa.so"};
#endif

// Written only by Choose inside call_once; every reader goes through Active first, so it sees the
// finished pair.
Functions gActive{};
Source gSource = Source::Unresolved;
std::once_flag gChosen;

// The slot is assigned even when the lookup fails, so a missing name leaves it null; the return
// says whether it was found.
template <typename Fn>
bool Bind(LibraryHandle library, const char *name, Fn &slot) {
    void *symbol = FindSymbol(library, name);
    slot = reinterpret_cast<Fn>(symbol);
    return symbol != nullptr;
}

// Fills `out` from `library`; false when any of the ten names is missing. viLock and viUnlock
// are bound when the library has both, else left null.
bool BindAll(LibraryHandle library, Functions &out) {
    // `&=` does not stop at the first miss, so every name is looked up and `out` is filled as far
    // as the library allows.
    bool ok = true;
    ok &= Bind(library, "viOpenDefaultRM", out.openDefaultRM);
    ok &= Bind(library, "viFindRsrc", out.findRsrc);
    ok &= Bind(library, "viFindNext", out.findNext);
    ok &= Bind(library, "viOpen", out.open);
    ok &= Bind(library, "viClose", out.close);
    ok &= Bind(library, "viSetAttribute", out.setAttribute);
    ok &= Bind(library, "viFlush", out.flush);
    ok &= Bind(library, "viRead", out.read);
    ok &= Bind(library, "viWrite", out.write);
    ok &= Bind(library, "viVQueryf", out.vqueryf);
    // When viLock is missing, the short-circuit skips looking up viUnlock; both slots are cleared
    // either way, so the pair is always both set or both null.
    if (!Bind(library, "viLock", out.lock) || !Bind(library, "viUnlock", out.unlock)) {
        out.lock = nullptr;  // half of the pair is of no use
        out.unlock = nullptr;
    }
    return ok;
}

// An explicitly named library that fails to load or bind gives Broken, never a fallback; only with
// no name set are the installed libraries and then the built-in one tried.
void Choose() {
    const char *named = std::getenv("KELVOR_VISA_LIBRARY");
    if (named != nullptr && named[0] != '\0') {
        LibraryHandle library = LoadSharedLibrary(named);
        Functions candidate{};
        if (library != nullptr && BindAll(library, candidate)) {
            gActive = candidate;
            gSource = Source::EnvironmentLibrary;
        } else {
            gSource = Source::Broken;  // the caller asked for this library and no other
        }
        return;
    }
    for (const char *name : kInstalledLibraries) {
        LibraryHandle library = LoadSharedLibrary(name);
        if (library == nullptr) continue;
        Functions candidate{};
        if (BindAll(library, candidate)) {
            gActive = candidate;
            gSource = Source::InstalledLibrary;
            return;
        }
    }
    // Reached when no installed library both loads and binds, so this branch never ends in Broken.
    gActive = BuiltInFunctions();
    gSource = Source::BuiltIn;
}

// Null only for Broken; every other source has a complete table, apart from the optional lock
// pair.
const Functions *Active() {
    std::call_once(gChosen, Choose);
    return gSource == Source::Broken ? nullptr : &gActive;
}

// An external VISA library may write to a connection its peer has closed with a plain write(),
// which raises SIGPIPE: its calls that may write run with the signal held back (NoSigpipe). The
// built-in VISA never raises it (its sockets send with MSG_NOSIGNAL), so its calls skip the
// three system calls of the guard.
class ExternalNoSigpipe {
public:
    // Active runs first so that gSource is resolved before it is tested; without it, the first
    // call of the process would see Unresolved and skip the guard. The built-in VISA and Broken
    // get no guard.
    ExternalNoSigpipe() {
        Active();
        if (gSource == Source::EnvironmentLibrary || gSource == Source::InstalledLibrary)
            guard_.emplace();
    }

private:
    std::optional<NoSigpipe> guard_;
};

}  // namespace

Source ActiveSource() {
    Active();
    return gSource;
}

ViStatus OpenDefaultRM(ViSession *rm) {
    const Functions *f = Active();
    ViStatus status = f ? f->openDefaultRM(rm) : kErrorLibraryNotFound;
    // `*rm` is read only when the pointer is non-null; on failure it shows whatever the
    // implementation left there.
    if (TraceEnabled()) TraceCall("viOpenDefaultRM", rm ? *rm : 0, status, nullptr, 0);
    return status;
}

ViStatus FindRsrc(ViSession rm, const char *expression, ViFindList *list, ViUInt32 *count,
                  char descriptor[256]) {
    const Functions *f = Active();
    ViStatus status =
        f ? f->findRsrc(rm, expression, list, count, descriptor) : kErrorLibraryNotFound;
    if (TraceEnabled()) {
        char detail[600];
        // The precisions cap each part (300 and 255 characters), and snprintf truncates the rest
        // to 600. The first descriptor is shown only on success, since its contents are not relied
        // on otherwise.
        std::snprintf(detail, sizeof detail, "expr=\"%.300s\" count=%u first=\"%.255s\"",
                      expression ? expression : "", count ? *count : 0,
                      status >= 0 && descriptor ? descriptor : "");
        TraceCall("viFindRsrc", rm, status, nullptr, 0, detail);
    }
    return status;
}

ViStatus FindNext(ViFindList list, char descriptor[256]) {
    const Functions *f = Active();
    ViStatus status = f ? f->findNext(list, descriptor) : kErrorLibraryNotFound;
    if (TraceEnabled()) {
        char detail[300];
        std::snprintf(detail, sizeof detail, "next=\"%.255s\"",
                      status >= 0 && descriptor ? descriptor : "");
        TraceCall("viFindNext", list, status, nullptr, 0, detail);
    }
    return status;
}

ViStatus Open(ViSession rm, const char *name, ViAccessMode mode, ViUInt32 timeout,
              ViSession *session) {
    ExternalNoSigpipe quiet;
    const Functions *f = Active();
    ViStatus status = f ? f->open(rm, name, mode, timeout, session) : kErrorLibraryNotFound;
    if (TraceEnabled()) {
        char detail[300];
        // `*session` is read only on success; snprintf cuts a long resource name at the buffer's
        // 300 bytes.
        std::snprintf(detail, sizeof detail, "rsrc=\"%s\" session=0x%08X", name ? name : "",
                      session && status >= 0 ? *session : 0);
        TraceCall("viOpen", rm, status, nullptr, 0, detail);
    }
    return status;
}

ViStatus Close(ViObject object) {
    ExternalNoSigpipe quiet;
    const Functions *f = Active();
    ViStatus status = f ? f->close(object) : kErrorLibraryNotFound;
    if (TraceEnabled()) TraceCall("viClose", object, status, nullptr, 0);
    return status;
}

ViStatus SetAttribute(ViObject object, ViAttr attribute, ViAttrState value) {
    const Functions *f = Active();
    ViStatus status = f ? f->setAttribute(object, attribute, value) : kErrorLibraryNotFound;
    if (TraceEnabled()) {
        char detail[80];
        std::snprintf(detail, sizeof detail, "attr=0x%08X value=%" PRIu64, attribute,
                      static_cast<uint64_t>(value));
        TraceCall("viSetAttribute", object, status, nullptr, 0, detail);
    }
    return status;
}

ViStatus Flush(ViSession session, ViUInt16 mask) {
    const Functions *f = Active();
    ViStatus status = f ? f->flush(session, mask) : kErrorLibraryNotFound;
    if (TraceEnabled()) {
        char detail[32];
        std::snprintf(detail, sizeof detail, "mask=0x%04X", mask);
        TraceCall("viFlush", session, status, nullptr, 0, detail);
    }
    return status;
}

ViStatus Read(ViSession session, unsigned char *buffer, ViUInt32 count, ViUInt32 *returnCount) {
    ExternalNoSigpipe quiet;
    const Functions *f = Active();
    ViStatus status = f ? f->read(session, buffer, count, returnCount) : kErrorLibraryNotFound;
    if (TraceEnabled()) {
        char detail[32];
        std::snprintf(detail, sizeof detail, "asked=%u got=%u", count,
                      returnCount ? *returnCount : 0);
        // Data is traced only when returnCount exists and is not above `count`, so the trace never
        // reads past the caller's buffer. Example: asked=10 with got=12 reported shows no bytes.
        ViUInt32 got = returnCount && *returnCount <= count ? *returnCount : 0;
        TraceCall("viRead", session, status, buffer, got, detail);
    }
    return status;
}

ViStatus Write(ViSession session, const unsigned char *buffer, ViUInt32 count,
               ViUInt32 *returnCount) {
    ExternalNoSigpipe quiet;
    const Functions *f = Active();
    ViStatus status = f ? f->write(session, buffer, count, returnCount) : kErrorLibraryNotFound;
    // Traces the bytes that were asked to be written, not *returnCount, and none when `buffer` is
    // null.
    if (TraceEnabled()) TraceCall("viWrite", session, status, buffer, buffer ? count : 0);
    return status;
}

ViStatus VQueryf(ViSession session, const char *writeFormat, const char *readFormat, va_list args) {
    ExternalNoSigpipe quiet;
    const Functions *f = Active();
    ViStatus status =
        f ? f->vqueryf(session, writeFormat, readFormat, args) : kErrorLibraryNotFound;
    if (TraceEnabled()) {
        char detail[600];
        std::snprintf(detail, sizeof detail, "write=\"%s\" read=\"%s\"",
                      writeFormat ? writeFormat : "", readFormat ? readFormat : "");
        TraceCall("viVQueryf", session, status, nullptr, 0, detail);
    }
    return status;
}

ViStatus Lock(ViSession session, ViUInt32 timeoutMs, ViAccessMode lockType) {
    ExternalNoSigpipe quiet;
    const Functions *f = Active();
    ViStatus status = kErrorLibraryNotFound;
    if (f != nullptr) {
        // The lock type is checked before the pair's presence, so a non-exclusive request answers
        // kErrorInvalidLockType even from a library without viLock. The two null arguments ask for
        // no access key.
        if (lockType != kExclusiveLock)
            status = kErrorInvalidLockType;
        else if (f->lock == nullptr)
            status = kErrorNotSupported;
        else
            status = f->lock(session, lockType, timeoutMs, nullptr, nullptr);
    }
    if (TraceEnabled()) {
        char detail[48];
        std::snprintf(detail, sizeof detail, "type=%u timeout=%u", lockType, timeoutMs);
        TraceCall("viLock", session, status, nullptr, 0, detail);
    }
    return status;
}

ViStatus Unlock(ViSession session) {
    ExternalNoSigpipe quiet;
    const Functions *f = Active();
    ViStatus status = kErrorLibraryNotFound;
    // With no viUnlock bound (and so no viLock either), Unlock answers kErrorNotSupported,
    // matching Lock.
    if (f != nullptr) status = f->unlock != nullptr ? f->unlock(session) : kErrorNotSupported;
    if (TraceEnabled()) TraceCall("viUnlock", session, status, nullptr, 0);
    return status;
}

}  // namespace kelvor::visa

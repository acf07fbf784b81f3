// The library's only door to VISA. Which implementation answers is chosen once, on first use:
//   1. KELVOR_VISA_LIBRARY names a shared library exporting the ten functions: that one alone;
//   2. otherwise an installed VISA of the platform, when one can be loaded;
//   3. otherwise the built-in VISA (src/visa/builtin).
// A library that cannot be loaded, or that lacks one of the ten names, leaves every call
// failing with kErrorLibraryNotFound; there is no silent fallback. viLock and viUnlock are
// optional: a library without them is used all the same, and Lock / Unlock then answer
// kErrorNotSupported (VI_ERROR_NSUP_OPER).
#pragma once

#include <cstdarg>

#include "visa/visa_types.h"

namespace kelvor::visa {

struct Functions {
    ViOpenDefaultRMFn openDefaultRM;
    ViFindRsrcFn findRsrc;
    ViFindNextFn findNext;
    ViOpenFn open;
    ViCloseFn close;
    ViSetAttributeFn setAttribute;
    ViFlushFn flush;
    ViReadFn read;
    ViWriteFn write;
    ViVQueryfFn vqueryf;
    ViLockFn lock;      // optional: null when the library has no viLock
    ViUnlockFn unlock;  // optional: null when the library has no viUnlock
};

enum class Source { Unresolved, EnvironmentLibrary, InstalledLibrary, BuiltIn, Broken };

// Where the calls go (resolves the choice on first use).
Source ActiveSource();

ViStatus OpenDefaultRM(ViSession *rm);
ViStatus FindRsrc(ViSession rm, const char *expression, ViFindList *list, ViUInt32 *count,
                  char descriptor[256]);
ViStatus FindNext(ViFindList list, char descriptor[256]);
ViStatus Open(ViSession rm, const char *name, ViAccessMode mode, ViUInt32 timeout,
              ViSession *session);
ViStatus Close(ViObject object);
ViStatus SetAttribute(ViObject object, ViAttr attribute, ViAttrState value);
ViStatus Flush(ViSession session, ViUInt16 mask);
ViStatus Read(ViSession session, unsigned char *buffer, ViUInt32 count, ViUInt32 *returnCount);
ViStatus Write(ViSession session, const unsigned char *buffer, ViUInt32 count,
               ViUInt32 *returnCount);
ViStatus VQueryf(ViSession session, const char *writeFormat, const char *readFormat,
                 va_list args);

// VISA's exclusive lock on the session's resource, waiting up to `timeoutMs` for it (locks nest:
// kSuccessNestedExclusive when this session held it already), and its release (the last
// Unlock of the nest releases the resource). Exclusive locks only: the library never shares
// them, and Lock refuses any other lock type with kErrorInvalidLockType before it reaches VISA.
// A VISA library without viLock / viUnlock: kErrorNotSupported, for both (then nothing is
// locked, and callers go on as before locks existed).
ViStatus Lock(ViSession session, ViUInt32 timeoutMs, ViAccessMode lockType = kExclusiveLock);
ViStatus Unlock(ViSession session);

// The built-in implementation's table (src/visa/builtin).
const Functions &BuiltInFunctions();

}  // namespace kelvor::visa

// Our own declarations of the parts of the VISA API that the library uses, written from the
// standard's documented 64-bit function signatures.
#pragma once

#include <cstdarg>
#include <cstdint>

extern "C" {

// ViStatus is signed so that the sign alone tells success from failure: the success and completion
// codes below are zero or positive, and every error code is negative.
typedef int32_t ViStatus;
typedef uint32_t ViUInt32;
typedef uint16_t ViUInt16;
typedef uint32_t ViObject;
typedef uint32_t ViSession;
typedef uint32_t ViFindList;
typedef uint32_t ViAttr;
typedef uint64_t ViAttrState;  // 64-bit on 64-bit platforms
typedef uint32_t ViAccessMode;
typedef const char *ViConstKeyId;  // a shared lock's key (requested)
typedef char *ViKeyId;             // a shared lock's key (returned: 256 characters)

// These are function-pointer types rather than prototypes, so entry points can be bound at run
// time. Each must match the standard's 64-bit signature exactly, because a mismatch is not caught
// across that boundary.
typedef ViStatus (*ViOpenDefaultRMFn)(ViSession *rm);
// desc needs room for 256 characters and receives the first match. count gives the total number of
// matches, and the rest come one by one through ViFindNextFn on the returned list.
typedef ViStatus (*ViFindRsrcFn)(ViSession rm, const char *expr, ViFindList *list, ViUInt32 *count,
                                 char desc[256]);
typedef ViStatus (*ViFindNextFn)(ViFindList list, char desc[256]);
typedef ViStatus (*ViOpenFn)(ViSession rm, const char *name, ViAccessMode mode, ViUInt32 timeout,
                             ViSession *session);
typedef ViStatus (*ViCloseFn)(ViObject object);
typedef ViStatus (*ViSetAttributeFn)(ViObject object, ViAttr attr, ViAttrState value);
typedef ViStatus (*ViFlushFn)(ViSession session, ViUInt16 mask);
typedef ViStatus (*ViReadFn)(ViSession session, unsigned char *buffer, ViUInt32 count,
                             ViUInt32 *returnCount);
typedef ViStatus (*ViWriteFn)(ViSession session, const unsigned char *buffer, ViUInt32 count,
                              ViUInt32 *returnCount);
// The caller owns the va_list: it must call va_start before passing it and va_end afterwards, and
// it cannot reuse the list once passed.
typedef ViStatus (*ViVQueryfFn)(ViSession session, const char *writeFormat, const char *readFormat,
                                va_list args);
// lockType is kExclusiveLock or kSharedLock. requestedKey matters only for a shared lock, and
// accessKey must point at room for the returned key.
typedef ViStatus (*ViLockFn)(ViSession session, ViAccessMode lockType, ViUInt32 timeout,
                             ViConstKeyId requestedKey, ViKeyId accessKey);
typedef ViStatus (*ViUnlockFn)(ViSession session);

}  // extern "C"

namespace kelvor::visa {

// The nonzero successes still delivered their result. For example, a read ends at the termination
// character or at the requested count, or a lock this session already holds is granted again.
inline constexpr ViStatus kSuccess = 0;
inline constexpr ViStatus kSuccessTermChar = 0x3FFF0005;
inline constexpr ViStatus kSuccessMaxCount = 0x3FFF0006;
inline constexpr ViStatus kSuccessNestedShared = 0x3FFF0099;
inline constexpr ViStatus kSuccessNestedExclusive = 0x3FFF009A;

// Error codes are written as unsigned hex and converted here, so that 0xBFFF0000u, whose top bit
// is set, becomes a negative ViStatus and fails any test of status < 0.
inline constexpr ViStatus ErrorStatus(uint32_t raw) { return static_cast<ViStatus>(raw); }
inline constexpr ViStatus kErrorSystem = ErrorStatus(0xBFFF0000u);
inline constexpr ViStatus kErrorInvalidObject = ErrorStatus(0xBFFF000Eu);
inline constexpr ViStatus kErrorResourceNotFound = ErrorStatus(0xBFFF0011u);
inline constexpr ViStatus kErrorInvalidExpression = ErrorStatus(0xBFFF0010u);
inline constexpr ViStatus kErrorTimeout = ErrorStatus(0xBFFF0015u);
inline constexpr ViStatus kErrorNotSupported = ErrorStatus(0xBFFF0067u);
inline constexpr ViStatus kErrorIo = ErrorStatus(0xBFFF003Eu);
inline constexpr ViStatus kErrorLibraryNotFound = ErrorStatus(0xBFFF009Eu);
inline constexpr ViStatus kErrorConnectionLost = ErrorStatus(0xBFFF00A6u);
inline constexpr ViStatus kErrorInvalidParameter = ErrorStatus(0xBFFF0078u);
inline constexpr ViStatus kErrorAllocation = ErrorStatus(0xBFFF003Cu);
inline constexpr ViStatus kErrorResourceLocked = ErrorStatus(0xBFFF000Fu);
inline constexpr ViStatus kErrorResourceBusy = ErrorStatus(0xBFFF0072u);
inline constexpr ViStatus kErrorInvalidLockType = ErrorStatus(0xBFFF0020u);
inline constexpr ViStatus kErrorSessionNotLocked = ErrorStatus(0xBFFF009Cu);

// These are attribute identifiers for ViSetAttributeFn, whose value travels as a 64-bit
// ViAttrState.
inline constexpr ViAttr kAttrTimeout = 0x3FFF001Au;
inline constexpr ViAttr kAttrTermChar = 0x3FFF0018u;
inline constexpr ViAttr kAttrTermCharEnabled = 0x3FFF0038u;
inline constexpr ViAttr kAttrAsrlBaud = 0x3FFF0021u;
inline constexpr ViAttr kAttrAsrlEndIn = 0x3FFF00B3u;

// These values for kAttrAsrlEndIn decide how a serial read finds the end of a message.
// kAsrlEndTermChar stops the read at the byte set through kAttrTermChar.
inline constexpr ViAttrState kAsrlEndNone = 0;
inline constexpr ViAttrState kAsrlEndLastBit = 1;
inline constexpr ViAttrState kAsrlEndTermChar = 2;

// This mask for ViFlushFn drops whatever is waiting in the read buffer.
inline constexpr ViUInt16 kReadBufferDiscard = 4;
// A mode of 0 opens through ViOpenFn without locking, while 1 and 2 are the lock types for
// ViLockFn.
inline constexpr ViAccessMode kNoLock = 0;  // VI_NULL access mode
inline constexpr ViAccessMode kExclusiveLock = 1;
inline constexpr ViAccessMode kSharedLock = 2;

}  // namespace kelvor::visa

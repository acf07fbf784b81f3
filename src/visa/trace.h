// The I/O trace: with KELVOR_TRACE=stderr or KELVOR_TRACE=<file>, one line per VISA call the
// library makes: time, call, session, status and the bytes (text escaped, binary in hex).
// Decided once, on first use; when off, a call costs one test of a flag.
#pragma once

#include <cstddef>
#include <cstdint>

#include "visa/visa_types.h"

namespace kelvor::visa {

bool TraceEnabled();

// One line for a call. `bytes`/`count` are the data written or read (may be null).
void TraceCall(const char *call, uint32_t object, ViStatus status, const unsigned char *bytes,
               uint32_t count, const char *detail = nullptr);

// Formats `count` bytes for the trace into `out` (capacity `size`): printable text escaped as C
// would (\n, \r, \t, \xNN), binary data as hex bytes; long data is cut with "...".
void FormatTraceBytes(const unsigned char *bytes, uint32_t count, char *out, size_t size);

}  // namespace kelvor::visa

// The I/O trace: with KELVOR_TRACE=stderr or KELVOR_TRACE=<file>, one line per VISA call the
// library makes: time, call, session, status and the bytes (text escaped, binary in hex).
// Decided once, on first use; when off, a call costs one test of a flag.
//
// The trace never hangs, stops or disturbs the program it watches:
// - The path is opened with O_NONBLOCK | O_APPEND | O_CREAT, so opening never waits: a FIFO
//   with no reader (ENXIO), a missing directory or a file we may not write leaves the trace off,
//   said once on stderr (when stderr can take the line at once).
// - Every write runs with SIGPIPE held back in the writing thread (as the VISA calls do, see
//   no_sigpipe.h): a reader that has gone away (`prog 2>&1 | head -1`) makes the write fail
//   with EPIPE instead of ending the process. Such a failure, or any other that is not "would
//   block", turns the trace off for the rest of the process; errno is left as the traced call
//   left it.
// - A line is written only when it can be written at once: the trace file is non-blocking, and
//   stderr (whose blocking mode belongs to the program and is left alone) is polled first. A
//   line that would block (a pipe or FIFO whose reader is not keeping up) is dropped, not
//   waited for; the drops are counted, and the next line that goes through is preceded by one
//   saying how many were lost ("trace: N lines dropped ..."). A line is shorter than PIPE_BUF,
//   so it reaches a pipe whole or not at all.
// On Windows the file is opened and written with the C library as before (no FIFOs or SIGPIPE
// there).
#pragma once

#include <cstddef>
#include <cstdint>

#include "visa/visa_types.h"

namespace kelvor::visa {

bool TraceEnabled();

// One line for a call. `bytes`/`count` are the data written or read (may be null).
void TraceCall(const char *call, uint32_t object, ViStatus status, const unsigned char *bytes,
               uint32_t count, const char *detail = nullptr);

// One line of free text (a remark of the built-in VISA, say), with the time in front.
void TraceNote(const char *text);

// Lines dropped so far because the trace's reader was not keeping up (or the line could not be
// written whole); they are reported in the trace as soon as a line gets through.
uint64_t TraceDroppedLines();

// Formats `count` bytes for the trace into `out` (capacity `size`): printable text escaped as C
// would (\n, \r, \t, \xNN), binary data as hex bytes; long data is cut with "...".
void FormatTraceBytes(const unsigned char *bytes, uint32_t count, char *out, size_t size);

}  // namespace kelvor::visa

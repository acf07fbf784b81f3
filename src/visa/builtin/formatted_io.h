// VISA formatted I/O for the built-in VISA: printf-style writes and scanf-style reads with
// VISA's additions (%t, %T, and the '#' modifier that passes a buffer size).
#pragma once

#include <cstdarg>
#include <cstddef>

#include "visa/visa_types.h"

namespace kelvor::visa {

// Formats `format` into `out` (capacity `capacity`), taking the values from `args` in order.
// Conversions: %d %i %u %x %X %o %c %s %f %F %e %E %g %G %p %% with flags, width, precision
// ('*' takes an int), and the length modifiers hh h l ll z j t L. Returns kSuccess and the
// length, or kErrorInvalidFormat for a conversion it does not know, or kErrorAllocation when the
// text does not fit.
ViStatus FormatMessage(const char *format, va_list *args, char *out, size_t capacity,
                       size_t *length);

// Parses `input` (`length` bytes, one message) with a read format, storing into the destinations
// taken from `args` in order. Conversions: %d %i %u %x %X %o %f %e %g (with l, ll, h, hh, L),
// %s (a word), %c, %[set], %t (the whole rest of the message, termination included), %T (the
// rest without its line end), '*' to skip a field, and '#' on %s %c %[ %t %T: the argument
// before the buffer is a pointer to its size in characters, which receives the count stored.
// Without '#', %s %[ %t %T are bounded by 4096 bytes. Returns kSuccess, or
// kErrorInvalidFormat for an unknown conversion.
ViStatus ScanMessage(const char *format, const char *input, size_t length, va_list *args);

inline constexpr ViStatus kErrorInvalidFormat = ErrorStatus(0xBFFF003Fu);

}  // namespace kelvor::visa

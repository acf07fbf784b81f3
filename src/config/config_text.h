// Text helpers of the serial-number and communication-setting operations: digit tests, dotted
// numbers, hardware-version texts and IP texts. Pure functions, no I/O.
//
// Caller texts are NUL-terminated. A null text is never dereferenced: IsDigitText and
// IsValidIpText answer false, ParseDottedNumber gives no value and FormatHardwareText fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace kelvor {

// Work area of ParseDottedNumber: a text of at most 19 characters and its NUL.
inline constexpr size_t kDottedWorkSize = 20;
inline constexpr size_t kMaxDottedTextLength = kDottedWorkSize - 1;

// Result area of FormatHardwareText: at most 15 characters and a NUL. A text of n >= 2
// characters becomes n + 1 characters, so texts up to 14 characters can be formatted.
inline constexpr size_t kHardwareTextSize = 16;
inline constexpr size_t kMaxHardwareTextLength = kHardwareTextSize - 2;

// Binary serial numbers are eight decimal digits.
inline constexpr int32_t kMinSerialNumber = 10000000;
inline constexpr int32_t kMaxSerialNumber = 99999999;

// True when every character of `text` is one of 0..9; true for the empty text, false for null.
bool IsDigitText(const char *text);

// Splits `text` at '.' (empty parts skipped) and folds the parts as value = value x 256 + part,
// modulo 2^32, from 0: "192.168.1.20" gives the four bytes C0 A8 01 14, a digit-only text its
// decimal value, the empty text 0. Each part is read as a leading decimal integer (white space
// and a sign allowed, 0 when there are no digits, clamped to the int32_t range).
// No value for null or for a text longer than kMaxDottedTextLength (19) characters: longer
// texts are refused, never cut.
std::optional<int32_t> ParseDottedNumber(const char *text);

// Writes the hardware-version text of `text` into `out` (zero-filled first): a text of fewer
// than 2 characters as it is, a longer one with a point after its first character ("23" gives
// "2.3", "123" gives "1.23"). Returns false, leaving `out` empty, for null or for a text longer
// than kMaxHardwareTextLength (14) characters, whose result would not fit.
bool FormatHardwareText(const char *text, char (&out)[kHardwareTextSize]);

// True for a dotted address a.b.c.d whose four parts have 1 to 3 decimal digits, values up to
// 255 and no leading 0 (a part starting with 0 is exactly "0"), within 192.168.1.0 to
// 192.168.1.254. False for null.
bool IsValidIpText(const char *text);

}  // namespace kelvor

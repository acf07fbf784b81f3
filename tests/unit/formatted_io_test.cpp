/*
 * Tests the built-in formatted I/O. FormatMessage builds text from a printf-style format and a
 * va_list; ScanMessage parses a byte buffer with a scanf-style format plus the extra %t and %T
 * conversions. Two variadic helpers turn plain argument lists into the va_list pointer that both
 * functions take.
 */
#include <cstdarg>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "visa/builtin/formatted_io.h"

using namespace kelvor::visa;

namespace {

// The arguments are copied into a second va_list whose address the formatter consumes. The result
// is built from the reported length rather than a terminator, and any negative status becomes the
// marker <error>.
std::string Format(const char *format, ...) {
    char out[256];
    size_t length = 0;
    va_list args;
    va_start(args, format);
    va_list ap;
    va_copy(ap, args);
    ViStatus status = FormatMessage(format, &ap, out, sizeof out, &length);
    va_end(ap);
    va_end(args);
    if (status < 0) return "<error>";
    return std::string(out, length);
}

// va_start needs a last named argument that is not a reference.
ViStatus ScanBytes(const char *format, const char *data, size_t size, ...) {
    va_list args;
    va_start(args, size);
    va_list ap;
    va_copy(ap, args);
    ViStatus status = ScanMessage(format, data, size, &ap);
    va_end(ap);
    va_end(args);
    return status;
}

// Forwards the string's data and size, so the input need not be terminated and may hold any bytes.
template <typename... Outputs>
ViStatus Scan(const char *format, const std::string &input, Outputs... outputs) {
    return ScanBytes(format, input.data(), input.size(), outputs...);
}

TEST(FormattedWrite, PrintfConversions) {
    EXPECT_EQ(Format("*IDN?\n"), "*IDN?\n");
    EXPECT_EQ(Format(":VOLT %d;:CURR %5.2f\n", -12, 3.14159), ":VOLT -12;:CURR  3.14\n");
    EXPECT_EQ(Format("%x %X %o %u %%", 255u, 255u, 8u, 4000000000u), "ff FF 10 4000000000 %");
    EXPECT_EQ(Format("%-4s|%c|%e", "ab", 'Z', 1500.0), "ab  |Z|1.500000e+03");
    EXPECT_EQ(Format("%*d|%.*f|%lld", 4, 7, 1, 2.25, 1234567890123ll), "   7|2.2|1234567890123");
    // %hhd narrows 300 to a signed char: 300 - 256 = 44.
    EXPECT_EQ(Format("%g %hhd %ld", 0.0001, 300, -5l), "0.0001 44 -5");
    EXPECT_EQ(Format("%q"), "<error>");
    EXPECT_EQ(Format("50%"), "<error>");
}

TEST(FormattedRead, ScanfConversionsAndVisaAdditions) {
    int i = 0;
    double d = 0;
    char word[32] = "";
    ASSERT_EQ(Scan("%d,%lf,%s", "42,2.5e3,hello world\n", &i, &d, word), 0);
    EXPECT_EQ(i, 42);
    EXPECT_DOUBLE_EQ(d, 2500.0);
    EXPECT_STREQ(word, "hello");

    char all[64] = "";
    ASSERT_EQ(Scan("%t", "VM,QL713B,SN1,1.0\n", all), 0);
    EXPECT_STREQ(all, "VM,QL713B,SN1,1.0\n");
    ASSERT_EQ(Scan("%T", "VM,QL713B,SN1,1.0\r\n", all), 0);
    EXPECT_STREQ(all, "VM,QL713B,SN1,1.0");

    // '#' passes the buffer size and receives the count stored.
    char small[6];
    ViUInt32 size = sizeof small;
    // With 6 bytes, 'a long reply' is cut to 'a lon' plus a terminator, and size comes back as 5.
    ASSERT_EQ(Scan("%#t", "a long reply\n", &size, small), 0);
    EXPECT_STREQ(small, "a lon");
    EXPECT_EQ(size, 5u);

    unsigned x = 0;
    char set[16] = "";
    int skipped = 7;
    // %*d consumes 99 without storing, so no pointer is passed for it and skipped keeps 7; %[A-Z]
    // stops at the first lowercase letter.
    ASSERT_EQ(Scan("%x %*d %[A-Z]", "1f 99 ABCdef", &x, set), 0);
    EXPECT_EQ(x, 0x1Fu);
    EXPECT_STREQ(set, "ABC");
    EXPECT_EQ(skipped, 7);
    float f = 0;
    char c[2] = {0, 0};
    ASSERT_EQ(Scan("%f%c", "1.5X", &f, c), 0);
    EXPECT_FLOAT_EQ(f, 1.5f);
    EXPECT_EQ(c[0], 'X');

    int untouched = 5;
    EXPECT_EQ(Scan("%d", "abc", &untouched), 0);  // no number: nothing stored
    EXPECT_EQ(untouched, 5);
    // Only an unknown conversion is an error; the failed match above still returned 0.
    EXPECT_EQ(Scan("%y", "1", &untouched), kErrorInvalidFormat);
}

}  // namespace

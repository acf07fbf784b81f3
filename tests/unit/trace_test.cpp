/*
 * Checks how FormatTraceBytes renders bytes for tracing: text is quoted with C-style escapes,
 * binary bytes become spaced hex, long input is cut with a byte count, and output never exceeds
 * the given size.
 */
#include <string>

#include <gtest/gtest.h>

#include "visa/trace.h"

using kelvor::visa::FormatTraceBytes;

namespace {

// out has 4096 bytes, so any size up to that is safe; size is what bounds FormatTraceBytes.
std::string Shown(const std::string &bytes, size_t size = 256) {
    char out[4096];
    FormatTraceBytes(reinterpret_cast<const unsigned char *>(bytes.data()),
                     static_cast<uint32_t>(bytes.size()), out, size);
    return out;
}

TEST(Trace, TextIsEscapedAndBinaryIsHex) {
    EXPECT_EQ(Shown("*IDN?\n"), "\"*IDN?\\n\"");
    EXPECT_EQ(Shown("-113,\"Undefined header\"\r\n"), "\"-113,\\\"Undefined header\\\"\\r\\n\"");
    EXPECT_EQ(Shown(std::string("\x13\x00\x0A\x00\xFF", 5)), "13 00 0A 00 FF");
    EXPECT_EQ(Shown(""), "");
    EXPECT_EQ(Shown(std::string(600, 'a'), 4096).substr(514), " ... (600 bytes)");
    // A size of 4 leaves room for three characters plus the terminator.
    EXPECT_EQ(Shown("abcdef", 4), "\"ab");  // bounded by the buffer
}

}  // namespace

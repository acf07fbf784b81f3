// The bounded writers' quick paths: decimal numbers without formatted printing, and driver
// words written last to first. Both must write what their slower equivalents write, and never
// past the end of the buffer.
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/bounded.h"

using kelvor::FrameWriter;
using kelvor::TextBuilder;

namespace {

TEST(TextBuilderDecimal, SameTextAsFormatIncludingTheCut) {
    // Every capacity from 0 to past the longest text, for numbers of every length, after a
    // prefix: the text, its length and the cut flag match Format("%u"); the byte after the
    // buffer is never touched.
    const uint32_t values[] = {0, 7, 10, 99, 120, 12345, 100000, 4294967295u};
    for (uint32_t value : values) {
        for (size_t capacity = 0; capacity <= 16; ++capacity) {
            SCOPED_TRACE(std::to_string(value) + " in " + std::to_string(capacity) + " bytes");
            char viaFormat[17], viaDigits[17];
            std::memset(viaFormat, '#', sizeof viaFormat);
            std::memset(viaDigits, '#', sizeof viaDigits);
            TextBuilder expected(viaFormat, capacity), actual(viaDigits, capacity);
            expected.Append(",");
            actual.Append(",");
            const bool expectedFit = expected.Format("%u", value);
            EXPECT_EQ(actual.AppendUnsigned(value), expectedFit);
            EXPECT_EQ(actual.view(), expected.view());
            EXPECT_EQ(actual.size(), expected.size());
            EXPECT_EQ(actual.Truncated(), expected.Truncated());
            if (capacity > 0) {
                EXPECT_EQ(viaDigits[actual.size()], '\0');
            }
            EXPECT_EQ(viaDigits[capacity], '#');
        }
    }
}

TEST(FrameWriterWords, DescendingWordsAllOrNothing) {
    const std::vector<uint16_t> words = {0x0102, 0xA0B0, 0x00FF};
    uint8_t bytes[10];
    std::memset(bytes, 0xEE, sizeof bytes);
    FrameWriter fits(std::span<uint8_t>(bytes, 8));
    fits.Word(0x1234);
    fits.WordsDescending(words);
    EXPECT_FALSE(fits.Overflow());
    EXPECT_EQ(fits.size(), 8u);
    const uint8_t expected[] = {0x34, 0x12, 0xFF, 0x00, 0xB0, 0xA0, 0x02, 0x01, 0xEE, 0xEE};
    EXPECT_EQ(std::memcmp(bytes, expected, sizeof bytes), 0);

    // One byte short: nothing of the words is written.
    std::memset(bytes, 0xEE, sizeof bytes);
    FrameWriter tooSmall(std::span<uint8_t>(bytes, 7));
    tooSmall.Word(0x1234);
    tooSmall.WordsDescending(words);
    EXPECT_TRUE(tooSmall.Overflow());
    EXPECT_EQ(tooSmall.size(), 2u);
    EXPECT_EQ(bytes[2], 0xEE);
    EXPECT_EQ(bytes[7], 0xEE);
}

}  // namespace

// Reply fields: each comma-separated field converted whole, as its characters arrive, however
// long it is and however the reply is cut into reads.
#include "session/reply_fields.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

using namespace kelvor;

namespace {

std::string Zeros(size_t n) { return std::string(n, '0'); }

TEST(ReplyFields, HexFieldsAreConvertedWhole) {
    struct Case {
        std::string field;
        uint32_t value;
    };
    const Case cases[] = {
        {"", 0},
        {"0", 0},
        {"0x", 0},
        {"1F", 0x1F},
        {"0x0000000F", 15},
        {"0X00000001\r\n", 1},
        {" ff", 0xFF},
        {"0x 0x10", 0x10},  // white space, then "0x" once more
        {"0x0x5", 5},
        {" 0x5", 5},
        {" 0xz", 0},  // "0x" before no digit: the number is the 0
        {"00x5", 0},
        {"zz", 0},
        {"0x12q", 0x12},
        {"-1", 0},
        {"FFFFFFFF", 0xFFFFFFFF},
        {"100000000", 0xFFFFFFFF},
        // Leading zeros of any length count for nothing.
        {"0x" + Zeros(40) + "1F", 0x1F},
        {"0x" + Zeros(5000) + "1", 1},
        {Zeros(5000) + "1", 1},
        {"0X" + Zeros(100) + "FFFFFFFF\n", 0xFFFFFFFF},
        {"0x" + Zeros(30) + "123456789", 0xFFFFFFFF},
        {"0x" + Zeros(64), 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.field.size() > 60 ? c.field.substr(0, 60) + "..." : c.field);
        EXPECT_EQ(FieldValue<HexField>(c.field), c.value);
    }
}

// What the C library makes of the start of a text, clamped to 32 bits: the reading the decimal
// fields must give, also for texts far longer than any buffer a field could be cut to.
int32_t ClampedStrtoll(const std::string &text) {
    errno = 0;
    long long value = std::strtoll(text.c_str(), nullptr, 10);
    if (value > INT32_MAX) return INT32_MAX;
    if (value < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(value);
}

TEST(ReplyFields, DecimalFieldsReadAsTheCLibraryReadsThem) {
    struct Case {
        std::string field;
        int32_t value;
    };
    const Case cases[] = {
        {"", 0},
        {"42", 42},
        {"  -7", -7},
        {"+7", 7},
        {"\t\r 12\r\n", 12},
        {"-", 0},
        {"+-5", 0},
        {"- 5", 0},
        {"x", 0},
        {"12x3", 12},
        {"2147483647", INT32_MAX},
        {"2147483648", INT32_MAX},
        {"-2147483648", INT32_MIN},
        {"-2147483649", INT32_MIN},
        {"99999999999999999999999", INT32_MAX},
        {Zeros(5000) + "1", 1},
        {"-" + Zeros(100) + "3", -3},
        {" " + Zeros(70) + "257", 257},
        {Zeros(40) + "1234567\n", 1234567},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.field.size() > 60 ? c.field.substr(0, 60) + "..." : c.field);
        EXPECT_EQ(FieldValue<DecimalField>(c.field), c.value);
        EXPECT_EQ(FieldValue<DecimalField>(c.field), ClampedStrtoll(c.field));
    }
}

// Feeds `reply` to a splitter in pieces of `piece` bytes; returns the values visited, at most
// `limit` of them.
template <typename Field>
auto Split(const std::string &reply, size_t piece, size_t limit = SIZE_MAX) {
    std::vector<decltype(Field{}.value())> values;
    auto visit = [&](auto value) {
        if (values.size() >= limit) return false;
        values.push_back(value);
        return true;
    };
    FieldSplitter<Field, decltype(visit)> splitter(',', visit);
    for (size_t at = 0; at < reply.size(); at += piece)
        splitter.Take(reply.data() + at, std::min(piece, reply.size() - at));
    splitter.Finish();
    return values;
}

TEST(ReplyFields, FieldsThatStraddleReadsConvertAsAWhole) {
    // A reply arrives in reads of up to 1024 bytes; a field may begin in one and end in another.
    const std::string hex = "0x" + Zeros(5000) + "1F,,0X0000F, 7,\n";
    const std::string decimal = Zeros(3000) + "12,-" + Zeros(2000) + "5,,x,+3";
    for (size_t piece :
         {size_t{1}, size_t{2}, size_t{3}, size_t{7}, size_t{128}, size_t{1024}, SIZE_MAX}) {
        SCOPED_TRACE("pieces of " + std::to_string(piece));
        // The line end after the last comma is a field of its own, with no digits.
        EXPECT_EQ(Split<HexField>(hex, piece), (std::vector<uint32_t>{0x1F, 0xF, 7, 0}));
        EXPECT_EQ(Split<DecimalField>(decimal, piece), (std::vector<int32_t>{12, -5, 0, 3}));
        EXPECT_EQ(Split<DecimalField>(decimal, piece, 2), (std::vector<int32_t>{12, -5}));
    }
    EXPECT_TRUE(Split<HexField>(",,,", 1).empty());
    EXPECT_TRUE(Split<HexField>("", 1).empty());
}

}  // namespace

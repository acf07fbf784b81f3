// Numbers read from text. The field readers convert a field fed one character at a time, so a
// field of any length (thousands of leading zeros, say) converts to the value it spells, even
// when it arrives in pieces; LeadingInteger reads the number at the start of a whole text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kelvor {
// White space as the C library's number conversions skip it.
constexpr bool IsFieldSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

constexpr int HexDigitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// An unsigned hexadecimal field, fed one character at a time. "0x" or "0X" at the very start
// is dropped; then white space is skipped, and "0x" is dropped once more when a hex digit
// follows it (as strtoul reads it); the digits run to the first character that is not one (a
// line end, say). Leading zeros count for nothing however many there are; a value above
// 0xFFFFFFFF gives 0xFFFFFFFF; no digits give 0.
class HexField {
public:
    constexpr void Put(char c) {
        switch (state_) {
            case State::kStart:
                if (c == '0') {
                    state_ = State::kLeadingZero;
                } else if (IsFieldSpace(c)) {
                    state_ = State::kSpace;
                } else {
                    Digit(c);
                }
                return;
            case State::kLeadingZero:  // the field began with "0": a prefix or a digit
                if (c == 'x' || c == 'X')
                    state_ = State::kSpace;
                else
                    Digit(c);
                return;
            case State::kSpace:
                if (IsFieldSpace(c)) return;
                if (c == '0')
                    state_ = State::kZero;
                else
                    Digit(c);
                return;
            case State::kZero:  // a "0" where the number begins: a digit, or "0x" begins
                if (c == 'x' || c == 'X')
                    state_ = State::kZeroX;
                else
                    Digit(c);
                return;
            case State::kZeroX:  // "0x" is a prefix only before a digit; else the number was 0
                if (HexDigitValue(c) < 0)
                    state_ = State::kDone;
                else
                    Digit(c);
                return;
            case State::kDigits:
                Digit(c);
                return;
            case State::kDone:
                return;
        }
    }

    constexpr uint32_t value() const {
        return value_ > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(value_);
    }

private:
    enum class State : uint8_t { kStart, kLeadingZero, kSpace, kZero, kZeroX, kDigits, kDone };

    constexpr void Digit(char c) {
        const int digit = HexDigitValue(c);
        if (digit < 0) {
            state_ = State::kDone;
            return;
        }
        state_ = State::kDigits;
        // Once above 32 bits the value stays there: it is reported saturated.
        if (value_ <= UINT32_MAX) value_ = value_ * 16 + static_cast<uint64_t>(digit);
    }

    State state_ = State::kStart;
    uint64_t value_ = 0;
};

// A signed decimal field, fed one character at a time, read as strtoll reads the start of a
// text: white space skipped, one sign allowed, the digits up to the first non-digit. The value
// is clamped to the int32_t range; no digits give 0.
class DecimalField {
public:
    constexpr void Put(char c) {
        switch (state_) {
            case State::kStart:
                if (IsFieldSpace(c)) return;
                if (c == '+' || c == '-') {
                    negative_ = c == '-';
                    state_ = State::kSign;
                    return;
                }
                Digit(c);
                return;
            case State::kSign:
            case State::kDigits:
                Digit(c);
                return;
            case State::kDone:
                return;
        }
    }

    constexpr int32_t value() const {
        if (negative_)
            return magnitude_ >= kMagnitudeLimit ? INT32_MIN : -static_cast<int32_t>(magnitude_);
        return magnitude_ >= kMagnitudeLimit ? INT32_MAX : static_cast<int32_t>(magnitude_);
    }

private:
    enum class State : uint8_t { kStart, kSign, kDigits, kDone };
    static constexpr uint64_t kMagnitudeLimit = uint64_t{1} << 31;  // |INT32_MIN|

    constexpr void Digit(char c) {
        if (c < '0' || c > '9') {
            state_ = State::kDone;
            return;
        }
        state_ = State::kDigits;
        if (magnitude_ <= kMagnitudeLimit)
            magnitude_ = magnitude_ * 10 + static_cast<uint64_t>(c - '0');
    }

    State state_ = State::kStart;
    bool negative_ = false;
    uint64_t magnitude_ = 0;
};

// The value of a whole text as `Field` reads it.
template <typename Field>
constexpr auto FieldValue(std::string_view text) {
    Field field;
    for (char c : text) field.Put(c);
    return field.value();
}

// The decimal integer at the start of `text` (leading white space and a sign allowed), 0 when
// there is none; clamped to the range of int32_t.
int32_t LeadingInteger(const char *text);

}  // namespace kelvor

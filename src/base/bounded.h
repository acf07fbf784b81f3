// Bounded writers: every write into a buffer in the library goes through one of these, so a
// write past the end of a buffer cannot happen whatever an instrument or a caller sends.
#pragma once

#include <charconv>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <span>
#include <string_view>

namespace kelvor {

// Length of a NUL-terminated text, never looking past `limit` bytes.
inline size_t BoundedLength(const char *text, size_t limit) {
    if (text == nullptr) return 0;
    const void *end = std::memchr(text, '\0', limit);
    return end ? static_cast<size_t>(static_cast<const char *>(end) - text) : limit;
}

// Copies `text` into a caller's buffer of `size` bytes: the whole text and its NUL when it is
// shorter than `size`, else its first size - 1 characters and a NUL. Size 0 writes nothing.
// Returns the number of characters written (without the NUL).
inline size_t CopyText(char *out, size_t size, std::string_view text) {
    if (out == nullptr || size == 0) return 0;
    size_t n = text.size() < size ? text.size() : size - 1;
    if (n > 0) std::memcpy(out, text.data(), n);
    out[n] = '\0';
    return n;
}

// A NUL-terminated text built in a fixed buffer. Appends that do not fit are cut at the end of
// the buffer; `Truncated()` tells whether anything was lost.
class TextBuilder {
public:
    TextBuilder(char *buffer, size_t capacity) : buffer_(buffer), capacity_(capacity) {
        if (capacity_ > 0) buffer_[0] = '\0';
    }
    template <size_t N>
    explicit TextBuilder(char (&buffer)[N]) : TextBuilder(buffer, N) {}

    // Continue an existing NUL-terminated text in the buffer.
    static TextBuilder Continue(char *buffer, size_t capacity) {
        TextBuilder b(buffer, capacity, 0);
        b.length_ = BoundedLength(buffer, capacity > 0 ? capacity - 1 : 0);
        if (capacity > 0) buffer[b.length_] = '\0';
        return b;
    }

    bool Append(std::string_view text) {
        if (capacity_ == 0) return text.empty() ? true : (truncated_ = true, false);
        size_t room = capacity_ - 1 - length_;
        size_t n = text.size() <= room ? text.size() : room;
        if (n > 0) std::memcpy(buffer_ + length_, text.data(), n);
        length_ += n;
        buffer_[length_] = '\0';
        if (n < text.size()) truncated_ = true;
        return n == text.size();
    }

    // Appends one character (nothing, and remembered, when the buffer is full).
    bool Append(char c) {
        if (Room() == 0) return (truncated_ = true, false);
        buffer_[length_++] = c;
        buffer_[length_] = '\0';
        return true;
    }

    // Appends `value` in decimal, without the C library's formatted printing: the text of
    // Format("%u", value), cut at the end of the buffer like every other append.
    bool AppendUnsigned(uint32_t value) {
        constexpr size_t kDigits = 10;  // 4294967295
        if (Room() >= kDigits) {
            char *out = buffer_ + length_;
            if (value < 10) {  // the numbers of a route list are mostly one or two digits
                *out++ = static_cast<char>('0' + value);
            } else if (value < 100) {
                out[0] = static_cast<char>('0' + value / 10);
                out[1] = static_cast<char>('0' + value % 10);
                out += 2;
            } else {
                out = std::to_chars(out, out + kDigits, value).ptr;
            }
            *out = '\0';
            length_ = static_cast<size_t>(out - buffer_);
            return true;
        }
        char digits[kDigits];
        char *end = std::to_chars(digits, digits + kDigits, value).ptr;
        return Append(std::string_view(digits, static_cast<size_t>(end - digits)));
    }

    __attribute__((format(printf, 2, 3))) bool Format(const char *format, ...) {
        if (capacity_ == 0) return (truncated_ = true, false);
        va_list args;
        va_start(args, format);
        size_t room = capacity_ - length_;
        int wanted = std::vsnprintf(buffer_ + length_, room, format, args);
        va_end(args);
        if (wanted < 0) {
            buffer_[length_] = '\0';
            truncated_ = true;
            return false;
        }
        if (static_cast<size_t>(wanted) >= room) {
            length_ = capacity_ - 1;
            truncated_ = true;
            return false;
        }
        length_ += static_cast<size_t>(wanted);
        return true;
    }

    const char *c_str() const { return buffer_; }
    size_t size() const { return length_; }
    size_t capacity() const { return capacity_; }
    size_t Room() const { return capacity_ == 0 ? 0 : capacity_ - 1 - length_; }
    bool Truncated() const { return truncated_; }
    std::string_view view() const { return {buffer_, length_}; }

private:
    TextBuilder(char *buffer, size_t capacity, int) : buffer_(buffer), capacity_(capacity) {}
    char *buffer_;
    size_t capacity_;
    size_t length_ = 0;
    bool truncated_ = false;
};

// Little-endian 16-bit words into a byte span. Words past the end are dropped and remembered.
class FrameWriter {
public:
    explicit FrameWriter(std::span<uint8_t> bytes) : bytes_(bytes) {}

    void Word(uint16_t value) {
        if (position_ + 2 > bytes_.size()) {
            overflow_ = true;
            return;
        }
        bytes_[position_] = static_cast<uint8_t>(value & 0xFF);
        bytes_[position_ + 1] = static_cast<uint8_t>(value >> 8);
        position_ += 2;
    }
    // Writes the words last to first, each little-endian. All or nothing: when they do not all
    // fit, nothing is written and the overflow is remembered.
    void WordsDescending(std::span<const uint16_t> words) {
        if (words.size() > (bytes_.size() - position_) / 2) {
            overflow_ = true;
            return;
        }
        uint8_t *out = bytes_.data() + position_;
        for (size_t i = words.size(); i-- > 0; out += 2) {
            out[0] = static_cast<uint8_t>(words[i] & 0xFF);
            out[1] = static_cast<uint8_t>(words[i] >> 8);
        }
        position_ += 2 * words.size();
    }
    void Byte(uint8_t value) {
        if (position_ + 1 > bytes_.size()) {
            overflow_ = true;
            return;
        }
        bytes_[position_++] = value;
    }
    void Bytes(std::span<const uint8_t> data) {
        for (uint8_t b : data) Byte(b);
    }
    size_t size() const { return position_; }
    bool Overflow() const { return overflow_; }

private:
    std::span<uint8_t> bytes_;
    size_t position_ = 0;
    bool overflow_ = false;
};

// Reads a little-endian 16-bit word at `offset`, 0 when it lies outside the span.
inline uint16_t WordAt(std::span<const uint8_t> bytes, size_t offset) {
    if (offset + 2 > bytes.size()) return 0;
    return static_cast<uint16_t>(bytes[offset] | (bytes[offset + 1] << 8));
}

}  // namespace kelvor

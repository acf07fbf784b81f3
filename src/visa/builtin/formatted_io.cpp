/*
 * Implements printf- and scanf-like processing of VISA message text. FormatMessage copies plain
 * format text and rebuilds each conversion into a small text with '*' widths and precisions
 * replaced by their argument values, then formats it with the argument read at the matching type
 * into a bounded TextBuilder. ScanMessage walks the format against counted input, parsing numbers
 * through a NUL-terminated copy and storing text through TakeTextDestination and StoreText, which
 * apply the '#' size-pointer convention and a default capacity. Both read arguments through a
 * va_list pointer, so the caller's list advances as they go. Bad formats return
 * kErrorInvalidFormat; a scan stopped by input that does not match still returns kSuccess.
 */
#include "visa/builtin/formatted_io.h"

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/bounded.h"

namespace kelvor::visa {
namespace {

enum class Length { None, hh, h, l, ll, z, j, t, L };

// Advances p past a recognized modifier, two characters for "hh" and "ll", and leaves p alone when
// there is none.
Length ParseLength(const char *&p) {
    switch (*p) {
        case 'h':
            if (p[1] == 'h') {
                p += 2;
                return Length::hh;
            }
            ++p;
            return Length::h;
        case 'l':
            if (p[1] == 'l') {
                p += 2;
                return Length::ll;
            }
            ++p;
            return Length::l;
        case 'z': ++p; return Length::z;
        case 'j': ++p; return Length::j;
        case 't': ++p; return Length::t;
        case 'L': ++p; return Length::L;
        default: return Length::None;
    }
}

// Appends one conversion's output. `conversionText` is the conversion text with '*' widths resolved.
template <typename T>
bool Emit(TextBuilder &out, const char *conversionText, T value) {
    // The bool result goes unchecked by FormatMessage, which asks the builder about truncation
    // once at the end.
    return out.Format(conversionText, value);  // NOLINT: conversionText is built from a checked conversion
}

}  // namespace

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"

ViStatus FormatMessage(const char *format, va_list *args, char *outBuffer, size_t capacity,
                       size_t *length) {
    TextBuilder out(outBuffer, capacity);
    // Early error returns leave *length at zero; only the final path stores the real size.
    if (length) *length = 0;
    if (format == nullptr) return kErrorInvalidFormat;
    for (const char *p = format; *p;) {
        if (*p != '%') {
            out.Append(std::string_view(p, 1));
            ++p;
            continue;
        }
        if (p[1] == '%') {
            out.Append("%");
            p += 2;
            continue;
        }
        // Build the conversion text in `conversionText`, resolving '*' from the arguments.
        char conversionText[64];
        TextBuilder s(conversionText);
        s.Append("%");
        ++p;
        while (*p && std::strchr("-+ #0", *p)) s.Append(std::string_view(p++, 1));
        if (*p == '*') {
            // A '*' width reads an int argument before the value and writes its digits into the
            // text: "%-*.*f" with 8, 3, 2.5 builds "%-8.3f"; a width of -5 yields "%-5", which
            // printf reads as left-justified width 5.
            s.Format("%d", va_arg(*args, int));
            ++p;
        } else {
            while (std::isdigit(static_cast<unsigned char>(*p))) s.Append(std::string_view(p++, 1));
        }
        if (*p == '.') {
            s.Append(".");
            ++p;
            if (*p == '*') {
                s.Format("%d", va_arg(*args, int));
                ++p;
            } else {
                while (std::isdigit(static_cast<unsigned char>(*p))) s.Append(std::string_view(p++, 1));
            }
        }
        // The modifier is copied verbatim into the text and also recorded to pick the va_arg type.
        const char *lengthStart = p;
        Length len = ParseLength(p);
        s.Append(std::string_view(lengthStart, static_cast<size_t>(p - lengthStart)));
        char conversion = *p;
        if (conversion == '\0') return kErrorInvalidFormat;
        s.Append(std::string_view(p, 1));
        ++p;
        // A conversion too long for conversionText is rejected rather than formatted cut short.
        if (s.Truncated()) return kErrorInvalidFormat;
        switch (conversion) {
            case 'd':
            case 'i':
                switch (len) {
                    case Length::l: Emit(out, conversionText, va_arg(*args, long)); break;
                    case Length::ll: Emit(out, conversionText, va_arg(*args, long long)); break;
                    case Length::z: Emit(out, conversionText, va_arg(*args, size_t)); break;
                    case Length::j: Emit(out, conversionText, va_arg(*args, intmax_t)); break;
                    case Length::t: Emit(out, conversionText, va_arg(*args, ptrdiff_t)); break;
                    // hh and h values reach varargs promoted to int, so they are read as int; 'c'
                    // below relies on the same promotion.
                    default: Emit(out, conversionText, va_arg(*args, int)); break;  // hh, h promote
                }
                break;
            case 'u':
            case 'x':
            case 'X':
            case 'o':
                switch (len) {
                    case Length::l: Emit(out, conversionText, va_arg(*args, unsigned long)); break;
                    case Length::ll: Emit(out, conversionText, va_arg(*args, unsigned long long)); break;
                    case Length::z: Emit(out, conversionText, va_arg(*args, size_t)); break;
                    case Length::j: Emit(out, conversionText, va_arg(*args, uintmax_t)); break;
                    case Length::t: Emit(out, conversionText, va_arg(*args, ptrdiff_t)); break;
                    default: Emit(out, conversionText, va_arg(*args, unsigned)); break;
                }
                break;
            case 'c': Emit(out, conversionText, va_arg(*args, int)); break;
            case 's': {
                const char *text = va_arg(*args, const char *);
                // A null string argument prints as empty text.
                Emit(out, conversionText, text ? text : "");
                break;
            }
            case 'p': Emit(out, conversionText, va_arg(*args, void *)); break;
            case 'f':
            case 'F':
            case 'e':
            case 'E':
            case 'g':
            case 'G':
            case 'a':
            case 'A':
                // float values arrive as double; only L reads long double.
                if (len == Length::L)
                    Emit(out, conversionText, va_arg(*args, long double));
                else
                    Emit(out, conversionText, va_arg(*args, double));
                break;
            // Any other conversion, 'n' included, rejects the format; text already appended stays
            // in the buffer while *length stays zero.
            default: return kErrorInvalidFormat;
        }
    }
    if (length) *length = out.size();
    // Overflowing the output buffer reports kErrorAllocation, with *length still set from the
    // builder.
    return out.Truncated() ? kErrorAllocation : kSuccess;
}

namespace {

// Capacity for text destinations given without '#', terminator included, so such a conversion
// stores at most 4095 characters.
constexpr size_t kUnsizedLimit = 4096;

// Where a text conversion stores: the buffer and its capacity in characters (with '#').
struct TextDestination {
    char *buffer;
    size_t capacity;       // characters the buffer holds, terminator included
    ViUInt32 *sizeInOut;   // with '#': receives the count stored
};

// Argument order is the size pointer, then the buffer; a suppressed conversion reads neither. A
// null size pointer gives capacity zero, so nothing is stored.
TextDestination TakeTextDestination(va_list *args, bool sized, bool suppress) {
    if (suppress) return {nullptr, 0, nullptr};
    TextDestination d{nullptr, kUnsizedLimit, nullptr};
    if (sized) {
        d.sizeInOut = va_arg(*args, ViUInt32 *);
        d.capacity = d.sizeInOut ? *d.sizeInOut : 0;
    }
    d.buffer = va_arg(*args, char *);
    return d;
}

// Copies what fits and drops the rest silently. Example: capacity 4, text "hello", terminating:
// room is 3, "hel" and '\0' are written, and 3 goes to sizeInOut.
void StoreText(const TextDestination &d, std::string_view text, bool terminate) {
    if (d.buffer == nullptr) return;
    size_t room = terminate ? (d.capacity > 0 ? d.capacity - 1 : 0) : d.capacity;
    size_t n = text.size() < room ? text.size() : room;
    if (n > 0) std::memcpy(d.buffer, text.data(), n);
    if (terminate && d.capacity > 0) d.buffer[n] = '\0';
    if (d.sizeInOut) *d.sizeInOut = static_cast<ViUInt32>(n);
}

// Unlike the expression sets, bytes compare exactly, so case matters; ranges compare unsigned
// values, and a '-' first or last is a literal member.
bool InSet(const char *setStart, const char *setEnd, char c) {
    bool negate = *setStart == '^';
    const char *q = negate ? setStart + 1 : setStart;
    bool found = false;
    for (; q < setEnd; ++q) {
        if (q + 2 < setEnd && q[1] == '-') {
            if (static_cast<unsigned char>(c) >= static_cast<unsigned char>(q[0]) &&
                static_cast<unsigned char>(c) <= static_cast<unsigned char>(q[2]))
                found = true;
            q += 2;
        } else if (*q == c) {
            found = true;
        }
    }
    return found != negate;
}

}  // namespace

ViStatus ScanMessage(const char *format, const char *input, size_t length, va_list *args) {
    if (format == nullptr) return kErrorInvalidFormat;
    size_t pos = 0;
    auto skipSpace = [&] {
        while (pos < length && std::isspace(static_cast<unsigned char>(input[pos]))) ++pos;
    };
    // A NUL-terminated copy of the rest of the input, for the number conversions.
    char number[128];
    // There is no count of assigned items: callers see only kSuccess or kErrorInvalidFormat, so a
    // scan stopped early leaves later arguments unwritten.
    for (const char *p = format; *p;) {
        // One whitespace character in the format skips any run of input whitespace, including
        // none.
        if (std::isspace(static_cast<unsigned char>(*p))) {
            skipSpace();
            ++p;
            continue;
        }
        // A plain character or "%%" must equal the next input byte.
        if (*p != '%' || p[1] == '%') {
            char literal = *p == '%' ? '%' : *p;
            p += *p == '%' ? 2 : 1;
            if (pos < length && input[pos] == literal) ++pos;
            else return kSuccess;  // input does not match: stop, as scanf does
            continue;
        }
        ++p;
        bool suppress = false, sized = false;
        // '*' and '#' may come in any order; '*' reads no argument, '#' adds a ViUInt32 size
        // pointer before a text buffer.
        for (;; ++p) {
            if (*p == '*') suppress = true;
            else if (*p == '#') sized = true;
            else break;
        }
        size_t width = 0;
        while (std::isdigit(static_cast<unsigned char>(*p))) width = width * 10 + static_cast<size_t>(*p++ - '0');
        // Only h, hh, l, ll and L modify reads: 't' is VISA's whole-message conversion here.
        Length len = (*p == 'h' || *p == 'l' || *p == 'L') ? ParseLength(p) : Length::None;
        // Only h, hh, l, ll and L are parsed as modifiers, so 'z', 'j' and 't' are read as
        // conversion characters.
        char conversion = *p;
        if (conversion == '\0') return kErrorInvalidFormat;
        ++p;
        switch (conversion) {
            case 'd': case 'i': case 'u': case 'x': case 'X': case 'o': {
                skipSpace();
                // input is counted rather than terminated, so strtoll and its relatives work on a
                // terminated copy of at most width and at most 127 characters; a longer digit run
                // is only partly read.
                size_t n = length - pos;
                if (width && width < n) n = width;
                if (n >= sizeof number) n = sizeof number - 1;
                std::memcpy(number, input + pos, n);
                number[n] = '\0';
                char *end = nullptr;
                // Base 0 for 'i' lets "0x1F" read as hex and "017" as octal; base 16 also accepts
                // an optional "0x" prefix.
                int base = conversion == 'x' || conversion == 'X' ? 16 : conversion == 'o' ? 8 : conversion == 'i' ? 0 : 10;
                bool isSigned = conversion == 'd' || conversion == 'i';
                long long sv = 0;
                unsigned long long uv = 0;
                if (isSigned) sv = std::strtoll(number, &end, base);
                else uv = std::strtoull(number, &end, base);
                if (end == number) return kSuccess;
                // pos advances by exactly the characters the conversion consumed.
                pos += static_cast<size_t>(end - number);
                if (suppress) break;
                // The value is narrowed by a cast to the target type with no range check.
                if (isSigned) {
                    switch (len) {
                        case Length::hh: *va_arg(*args, signed char *) = static_cast<signed char>(sv); break;
                        case Length::h: *va_arg(*args, short *) = static_cast<short>(sv); break;
                        case Length::l: *va_arg(*args, long *) = static_cast<long>(sv); break;
                        case Length::ll: *va_arg(*args, long long *) = sv; break;
                        default: *va_arg(*args, int *) = static_cast<int>(sv); break;
                    }
                } else {
                    switch (len) {
                        case Length::hh: *va_arg(*args, unsigned char *) = static_cast<unsigned char>(uv); break;
                        case Length::h: *va_arg(*args, unsigned short *) = static_cast<unsigned short>(uv); break;
                        case Length::l: *va_arg(*args, unsigned long *) = static_cast<unsigned long>(uv); break;
                        case Length::ll: *va_arg(*args, unsigned long long *) = uv; break;
                        default: *va_arg(*args, unsigned *) = static_cast<unsigned>(uv); break;
                    }
                }
                break;
            }
            case 'f': case 'F': case 'e': case 'E': case 'g': case 'G': case 'a': case 'A': {
                skipSpace();
                size_t n = length - pos;
                if (width && width < n) n = width;
                if (n >= sizeof number) n = sizeof number - 1;
                std::memcpy(number, input + pos, n);
                number[n] = '\0';
                char *end = nullptr;
                long double v = std::strtold(number, &end);
                if (end == number) return kSuccess;
                pos += static_cast<size_t>(end - number);
                if (suppress) break;
                // Following scanf's pointer types, the default target is float, l gives double and
                // L long double.
                if (len == Length::l) *va_arg(*args, double *) = static_cast<double>(v);
                else if (len == Length::L) *va_arg(*args, long double *) = v;
                else *va_arg(*args, float *) = static_cast<float>(v);
                break;
            }
            case 's': {
                skipSpace();
                size_t start = pos;
                while (pos < length && !std::isspace(static_cast<unsigned char>(input[pos])) &&
                       (width == 0 || pos - start < width))
                    ++pos;
                if (pos == start) return kSuccess;
                StoreText(TakeTextDestination(args, sized, suppress), std::string_view(input + start, pos - start), true);
                break;
            }
            case 'c': {
                // 'c' skips no whitespace and needs n characters left, or the scan stops.
                size_t n = width ? width : 1;
                if (length - pos < n) return kSuccess;
                TextDestination d = TakeTextDestination(args, sized, suppress);
                // Without '#', capacity is exactly n, so n characters are copied with no
                // terminator.
                if (!sized) d.capacity = n;
                StoreText(d, std::string_view(input + pos, n), false);
                // pos passes all n characters even when a '#' capacity stored fewer.
                pos += n;
                break;
            }
            case '[': {
                // As in expression sets, a ']' right after '[' or '[^' is a member, so "%[]x]"
                // accepts ']' and 'x'.
                const char *setStart = p;
                if (*p == '^') ++p;
                if (*p == ']') ++p;
                while (*p && *p != ']') ++p;
                if (*p != ']') return kErrorInvalidFormat;
                const char *setEnd = p++;
                size_t start = pos;
                while (pos < length && InSet(setStart, setEnd, input[pos]) && (width == 0 || pos - start < width)) ++pos;
                if (pos == start) return kSuccess;
                StoreText(TakeTextDestination(args, sized, suppress), std::string_view(input + start, pos - start), true);
                break;
            }
            case 't':
            case 'T': {
                // 't' takes all remaining input, spaces included, ignoring width; 'T' also drops
                // trailing '\r' and '\n', so "ok\r\n" stores "ok".
                std::string_view rest(input + pos, length - pos);
                if (conversion == 'T') {
                    while (!rest.empty() && (rest.back() == '\n' || rest.back() == '\r')) rest.remove_suffix(1);
                }
                StoreText(TakeTextDestination(args, sized, suppress), rest, true);
                pos = length;
                break;
            }
            case 'n':
                // Stores the count of input characters consumed so far, always through an int
                // pointer.
                if (!suppress) *va_arg(*args, int *) = static_cast<int>(pos);
                break;
            default:
                return kErrorInvalidFormat;
        }
    }
    // Reaching the end of the format is success even if input remains.
    return kSuccess;
}

#pragma GCC diagnostic pop

}  // namespace kelvor::visa

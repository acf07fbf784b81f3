/*
 * Turns a VISA resource name into a ResourceName by splitting it at "::" and choosing the form by
 * the case-insensitive keyword that begins the first part, which also carries the board or serial
 * number. SameResource parses both names this way and compares the parsed fields kind by kind, or
 * compares the texts without regard to case when parsing says nothing more. Every parse starts
 * from a default ResourceName, so the fields a form does not use stay zero or empty, and
 * SameResource can compare them directly.
 */
#include "visa/builtin/resource_name.h"

#include <cctype>

#include "base/bounded.h"

namespace kelvor::visa {
namespace {

// Bytes go to toupper as unsigned char, so bytes above 127 are never passed as negative values. A
// text shorter than the prefix never matches.
bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i)
        if (std::toupper(static_cast<unsigned char>(text[i])) !=
            std::toupper(static_cast<unsigned char>(prefix[i])))
            return false;
    return true;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
    // Equal lengths plus a prefix match over the full length amount to whole-text equality without
    // regard to case.
    return a.size() == b.size() && StartsWithNoCase(a, b);
}

// Reads decimal digits at the front of `text` (none: 0); false on overflow or junk.
bool Number(std::string_view text, unsigned long &value) {
    // An empty text leaves 0 and returns true, which is how "TCPIP" and "USB" without a board
    // number read as board 0.
    value = 0;
    for (char c : text) {
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
        value = value * 10 + static_cast<unsigned long>(c - '0');
        // Checked after each digit. Callers narrow the value further with their own range checks
        // (port 65535, interface 255).
        if (value > 0xFFFFFFFFul) return false;
    }
    return true;
}

// Reads a USB vendor or product id: hexadecimal after "0x" (either case) or decimal, at most
// 0xFFFF.
bool UsbId(std::string_view text, uint16_t &id) {
    unsigned long value = 0;
    // At least one character must follow the prefix. "0x" alone falls to the decimal branch and
    // fails there on the 'x'.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text.remove_prefix(2);
        if (text.size() > 4) {  // leading zeros allowed, but keep the count bounded
            while (text.size() > 4 && text.front() == '0') text.remove_prefix(1);
            // For example, "0x00001AB1" keeps "1AB1" once the zeros are dropped, while "0x11AB1"
            // still has five digits and is refused.
            if (text.size() > 4) return false;
        }
        for (char c : text) {
            if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
            // Hex letters map to 10..15 through toupper, so 'b' and 'B' both give 11.
            int digit = std::isdigit(static_cast<unsigned char>(c))
                            ? c - '0'
                            : std::toupper(static_cast<unsigned char>(c)) - 'A' + 10;
            value = value * 16 + static_cast<unsigned long>(digit);
        }
    } else if (text.empty() || !Number(text, value)) {
        return false;
    }
    // Four hex digits cannot exceed 0xFFFF, so in practice this bounds decimal ids such as
    // "65536".
    if (value > 0xFFFF) return false;
    id = static_cast<uint16_t>(value);
    return true;
}

constexpr int kMaxParts = 6;

// Splits at "::" into at most kMaxParts parts; returns the number of parts (kMaxParts + 1:
// too many).
int Split(std::string_view text, std::string_view (&parts)[kMaxParts]) {
    int n = 0;
    size_t start = 0;
    // Each pass takes the text before the next "::". Whatever follows the last separator becomes
    // the final part, so "A::B::" gives three parts, the last one empty.
    while (n < kMaxParts) {
        size_t sep = text.find("::", start);
        if (sep == std::string_view::npos) {
            parts[n++] = text.substr(start);
            return n;
        }
        parts[n++] = text.substr(start, sep - start);
        start = sep + 2;
    }
    // Reached only when six parts were taken and a separator still followed, so the caller sees
    // one more part than it accepts.
    return kMaxParts + 1;
}

// USB[board]::vendor::product::serial[::interface]::INSTR, `head` being "USB[board]".
bool ParseUsbInstr(std::string_view (&parts)[kMaxParts], int n, ResourceName &out) {
    unsigned long number = 0;
    // Five parts without an interface number, six with one; in both cases the last part must be
    // INSTR.
    if ((n != 5 && n != 6) || !EqualsNoCase(parts[n - 1], "INSTR")) return false;
    // The caller has checked that parts[0] begins with USB, so substr(3) holds the board digits;
    // an empty rest means board 0.
    if (!Number(parts[0].substr(3), number)) return false;
    out.board = static_cast<unsigned>(number);
    if (!UsbId(parts[1], out.usbVendor) || !UsbId(parts[2], out.usbProduct)) return false;
    // An empty serial is refused, and so is one as long as the array or longer, rather than being
    // cut short.
    if (parts[3].empty() || parts[3].size() >= sizeof out.usbSerial) return false;
    CopyText(out.usbSerial, sizeof out.usbSerial, parts[3]);
    // A name without a sixth part keeps kUsbFirstInterface, which SameResource treats as distinct
    // from every numbered interface.
    out.usbInterface = kUsbFirstInterface;
    if (n == 6) {
        if (parts[4].empty() || !Number(parts[4], number) || number > 255) return false;
        out.usbInterface = static_cast<int>(number);
    }
    out.kind = ResourceKind::UsbInstr;
    return true;
}

}  // namespace

bool ParseResourceName(std::string_view text, ResourceName &out) {
    // Reset first, so a failed parse never leaves behind fields from an earlier call.
    out = ResourceName{};
    std::string_view parts[kMaxParts];
    int n = Split(text, parts);
    // One part (no "::") or seven or more parts is no resource name.
    if (n < 2 || n > kMaxParts) return false;
    if (StartsWithNoCase(parts[0], "USB")) {
        if (ParseUsbInstr(parts, n, out)) return true;
        // A malformed USB INSTR name is not refused: it is reset and kept as the generic Usb kind.
        out = ResourceName{};
        out.kind = ResourceKind::Usb;
        return true;
    }
    // The non-USB forms have at most four parts, as in TCPIP::host::device::INSTR.
    if (n > 4) return false;
    std::string_view head = parts[0];
    std::string_view last = parts[n - 1];
    unsigned long number = 0;

    if (StartsWithNoCase(head, "TCPIP")) {
        // The number of an empty suffix is 0, so "TCPIP" and "TCPIP0" parse alike. A host part is
        // required.
        if (!Number(head.substr(5), number) || n < 3 || parts[1].empty()) return false;
        out.board = static_cast<unsigned>(number);
        if (parts[1].size() >= sizeof out.host) return false;
        CopyText(out.host, sizeof out.host, parts[1]);
        if (EqualsNoCase(last, "SOCKET")) {
            // Port 0 and values above 65535 are refused; "TCPIP::h::0::SOCKET" fails here.
            if (n != 4 || !Number(parts[2], number) || number == 0 || number > 65535) return false;
            out.port = static_cast<uint16_t>(number);
            out.kind = ResourceKind::TcpipSocket;
            return true;
        }
        if (!EqualsNoCase(last, "INSTR")) return false;
        // Three parts means no device was written. It defaults to "inst0", so SameResource treats
        // both spellings as one.
        std::string_view device = n == 4 ? parts[2] : std::string_view("inst0");
        if (device.empty() || device.size() >= sizeof out.device) return false;
        CopyText(out.device, sizeof out.device, device);
        out.kind = ResourceKind::TcpipInstr;
        return true;
    }
    if (StartsWithNoCase(head, "ASRL")) {
        if (n != 2 || !EqualsNoCase(last, "INSTR")) return false;
        std::string_view rest = head.substr(4);
        // A '/' after ASRL marks a device path, kept exactly as written; otherwise the rest must
        // be a number from 1 up.
        if (!rest.empty() && rest.front() == '/') {
            if (rest.size() >= sizeof out.path) return false;
            CopyText(out.path, sizeof out.path, rest);
        } else {
            if (rest.empty() || !Number(rest, number) || number == 0) return false;
            out.serialIndex = static_cast<unsigned>(number);
        }
        out.kind = ResourceKind::Serial;
        return true;
    }
    if (StartsWithNoCase(head, "GPIB")) {
        // GPIB names are recognised by keyword alone; nothing after the keyword is checked.
        out.kind = ResourceKind::Gpib;
        return true;
    }
    return false;
}

bool SameResource(std::string_view a, std::string_view b) {
    ResourceName x, y;
    bool parsedA = ParseResourceName(a, x);
    bool parsedB = ParseResourceName(b, y);
    // Two unparsable texts compare as text. An unparsable text never equals a parsed one.
    if (!parsedA || !parsedB) return !parsedA && !parsedB && EqualsNoCase(a, b);
    // For GPIB and plain USB the board stays 0 from the reset, so for those kinds the text
    // comparison below decides.
    if (x.kind != y.kind || x.board != y.board) return false;
    switch (x.kind) {
        case ResourceKind::TcpipInstr:
            return EqualsNoCase(x.host, y.host) && EqualsNoCase(x.device, y.device);
        case ResourceKind::TcpipSocket:
            return EqualsNoCase(x.host, y.host) && x.port == y.port;
        case ResourceKind::Serial:
            // The parse leaves either the index or the path at zero or empty. Comparing both
            // therefore matches ASRL3 only with ASRL3, and a path only with the same path.
            return x.serialIndex == y.serialIndex && std::string_view(x.path) == y.path;
        case ResourceKind::UsbInstr:
            // usbInterface is compared by value, so kUsbFirstInterface (-1) never equals an
            // explicit interface 0..255.
            return x.usbVendor == y.usbVendor && x.usbProduct == y.usbProduct &&
                   std::string_view(x.usbSerial) == y.usbSerial && x.usbInterface == y.usbInterface;
        default:
            return EqualsNoCase(a, b);  // GPIB and other USB names: parsed no further
    }
}

}  // namespace kelvor::visa

// Caller texts and the small text parsers: IP address texts, dotted numbers, hardware-version
// texts, digit texts, leading integers, card names, error-code messages, and the serial-number
// and address texts that are written to an instrument. The first byte of an input chooses the
// routine, the rest is the text (a NUL-terminated copy in a buffer of exactly its size, so a
// read past its end is caught by AddressSanitizer).
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/number_fields.h"
#include "config/config_text.h"
#include "fuzz_support.h"
#include "kelvor.h"
#include "session/transport.h"

using fuzz_support::Guarded;
using fuzz_support::Require;

namespace {

// An exactly sized heap copy of `text` with its NUL.
std::unique_ptr<char[]> CopyOf(std::string_view text) {
    std::unique_ptr<char[]> copy(new char[text.size() + 1]);
    std::memcpy(copy.get(), text.data(), text.size());
    copy[text.size()] = '\0';
    return copy;
}

// An independent reading of the address rule: four parts of 1-3 digits, no leading 0 unless
// the part is "0", each up to 255, within 192.168.1.0 - 192.168.1.254.
bool ReferenceIpRule(const char *text) {
    int values[4];
    int part = 0;
    const char *p = text;
    while (true) {
        const char *start = p;
        int value = 0;
        while (*p >= '0' && *p <= '9' && p - start < 4) value = value * 10 + (*p++ - '0');
        const long digits = p - start;
        if (digits < 1 || digits > 3) return false;
        if (digits > 1 && *start == '0') return false;
        if (value > 255) return false;
        values[part++] = value;
        if (part == 4) {
            if (*p != '\0') return false;
            break;
        }
        if (*p != '.') return false;
        ++p;
    }
    return values[0] == 192 && values[1] == 168 && values[2] == 1 && values[3] != 255;
}

void FuzzIpText(const char *text) {
    const bool valid = kelvor::IsValidIpText(text);
    Require(valid == ReferenceIpRule(text), "IsValidIpText agrees with the address rule");
    if (valid) {
        std::optional<int32_t> value = kelvor::ParseDottedNumber(text);
        Require(value.has_value(), "a valid address is a dotted number");
        Require((static_cast<uint32_t>(*value) & 0xFFFFFF00u) == 0xC0A80100u,
                "a valid address folds to C0 A8 01 xx");
        Require(std::strtol(std::strrchr(text, '.') + 1, nullptr, 10) ==
                    static_cast<long>(static_cast<uint32_t>(*value) & 0xFF),
                "the last byte is the last part");
    }
    // The export refuses every invalid text before it looks for the instrument.
    const int32_t status = KELVOR_SetIPAddress(0, text);
    Require(status == (valid ? KELVOR_E_HANDLE : KELVOR_E_BAD_IP), "SetIPAddress status");
}

void FuzzDottedNumber(const char *text) {
    std::optional<int32_t> value = kelvor::ParseDottedNumber(text);
    const size_t textLength = std::strlen(text);
    Require(value.has_value() == (textLength <= kelvor::kMaxDottedTextLength),
            "dotted numbers: refused exactly when too long");
    if (value && textLength > 0 && textLength <= 9 && kelvor::IsDigitText(text))
        Require(*value == static_cast<int32_t>(std::strtol(text, nullptr, 10)),
                "a digit text of up to 9 digits is its decimal value");
}

void FuzzHardwareText(const char *text) {
    char out[kelvor::kHardwareTextSize];
    const bool ok = kelvor::FormatHardwareText(text, out);
    const size_t textLength = std::strlen(text);
    Require(ok == (textLength <= kelvor::kMaxHardwareTextLength),
            "hardware texts: refused exactly when too long");
    Require(std::memchr(out, '\0', sizeof out) != nullptr, "hardware text terminated");
    if (!ok) {
        Require(out[0] == '\0', "a refused hardware text leaves the result empty");
    } else if (textLength < 2) {
        Require(std::strcmp(out, text) == 0, "a short hardware text is kept");
    } else {
        Require(std::strlen(out) == textLength + 1 && out[0] == text[0] && out[1] == '.' &&
                    std::strcmp(out + 2, text + 1) == 0,
                "the point goes after the first character");
    }
}

void FuzzDigitsAndIntegers(const char *text) {
    const bool digits = kelvor::IsDigitText(text);
    Require(digits == (std::strspn(text, "0123456789") == std::strlen(text)), "IsDigitText");
    const int32_t value = kelvor::LeadingInteger(text);
    if (digits && text[0] != '\0') {
        // Without leading zeros, up to 9 digits are read exactly; more clamp to INT32_MAX.
        const char *first = text + std::strspn(text, "0");
        const size_t significant = std::strlen(first);
        if (significant <= 9) {
            Require(value == static_cast<int32_t>(std::strtol(text, nullptr, 10)),
                    "LeadingInteger of a short digit text");
        } else if (significant > 10) {
            Require(value == INT32_MAX, "LeadingInteger clamps large numbers");
        }
    }
    if (text[0] == '-') {
        const char *first = text + 1 + std::strspn(text + 1, "0");
        if (std::strspn(first, "0123456789") > 10)
            Require(value == INT32_MIN, "LeadingInteger clamps large negative numbers");
    }
}

void FuzzCardName(const char *text) {
    Guarded<char> size(16);
    Require(KELVOR_GetCardSize(text, size.get()) == 0, "GetCardSize answers 0");
    size.Check("KELVOR_GetCardSize");
    Require(size.Terminated(16), "card size text terminated");
}

void FuzzErrorCodeText(std::string_view rest) {
    // Code and size from the input; the message is bounded by the size given.
    if (rest.size() < 6) return;
    int32_t code;
    std::memcpy(&code, rest.data(), 4);
    uint32_t size = static_cast<uint8_t>(rest[4]) | (static_cast<uint32_t>(rest[5]) & 0x7F) << 8;
    Guarded<char> message(size);
    KELVOR_ErrorCodeToMessage(code, message.get(), size);
    message.Check("KELVOR_ErrorCodeToMessage");
    if (size > 0) Require(message.Terminated(size) || message.get()[0] == static_cast<char>(0xA5),
                          "message terminated or untouched");
}

// Caller texts that travel to an instrument: serial number, hardware version and IP address on
// an installed instrument of any model. Input: model byte, then serial NUL hardware NUL address.
// A text is either refused before anything is sent or arrives whole in the bytes written.
void FuzzTextsOnTheWire(std::string_view rest) {
    if (rest.empty()) return;
    const char *model = fuzz_support::kModels[static_cast<uint8_t>(rest[0]) %
                                              fuzz_support::kModelCount];
    rest.remove_prefix(1);
    std::string texts[3];
    for (std::string &text : texts) {
        const size_t end = rest.find('\0');
        text = std::string(rest.substr(0, end));
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    }
    const std::string &serial = texts[0], &hardware = texts[1], &ip = texts[2];
    const bool scpi = fuzz_support::IsScpi(model);
    fuzz_support::ResetAll();
    const uint32_t session = fuzz_support::Install(model).session;
    scripted::ScriptedVisa &visa = fuzz_support::Visa();
    const std::vector<std::string> okReplies = {"1\n", "0\n", "1\n", "0\n"};
    const std::string echo("\x02\x00\x00\x00", 4);

    fuzz_support::Script(scpi ? okReplies : std::vector<std::string>{echo});
    const int32_t status = KELVOR_SetSN(session, serial.c_str(), hardware.c_str());
    const std::vector<std::string> writes = visa.Writes(fuzz_support::kResource);
    if (status == KELVOR_E_SN_INPUT || status == KELVOR_E_HARDWARE_NUMBER) {
        Require(writes.empty(), "a refused serial text sends nothing");
    } else if (scpi) {
        Require(!writes.empty() && writes[0] == ":SYSTem:IDENtify:BOARd:SN " + serial + "\n",
                "the serial text arrives whole");
    } else {
        Require(kelvor::IsDigitText(serial.c_str()) && kelvor::IsDigitText(hardware.c_str()),
                "binary serial texts are digits");
        const long value = std::strtol(serial.c_str(), nullptr, 10);
        Require(serial.size() <= kelvor::kMaxDottedTextLength && value >= kelvor::kMinSerialNumber &&
                    value <= kelvor::kMaxSerialNumber,
                "binary serial numbers have eight digits");
        Require(!writes.empty() && writes[0].size() == 24, "board serial frame of 24 bytes");
        const auto *b = reinterpret_cast<const uint8_t *>(writes[0].data());
        const uint32_t sent = uint32_t{b[4]} << 24 | uint32_t{b[6]} << 16 | uint32_t{b[8]} << 8 | b[10];
        Require(b[0] == 0x02 && b[1] == 0 && sent == static_cast<uint32_t>(value),
                "the serial number's four bytes, most significant first");
    }

    fuzz_support::Script(scpi ? okReplies : std::vector<std::string>{echo});
    const int32_t ipStatus = KELVOR_SetIPAddress(session, ip.c_str());
    const std::vector<std::string> ipWrites = visa.Writes(fuzz_support::kResource);
    if (!kelvor::IsValidIpText(ip.c_str())) {
        Require(ipStatus == KELVOR_E_BAD_IP && ipWrites.empty(), "a bad address sends nothing");
    } else if (scpi) {
        std::string expected = ":SYSTem:COMMunication:LAN:IP:ADDRess " + ip + "\n";
        for (char &c : expected)
            if (c == '.') c = ',';
        Require(ipWrites.size() == 1 && ipWrites[0] == expected, "the address arrives whole");
    } else {
        Require(ipWrites.size() == 1 && ipWrites[0].size() == 20, "address frame of 20 bytes");
        const auto *b = reinterpret_cast<const uint8_t *>(ipWrites[0].data());
        const long last = std::strtol(ip.c_str() + ip.rfind('.') + 1, nullptr, 10);
        Require(b[0] == 0x0D && b[4] == 192 && b[6] == 168 && b[8] == 1 && b[10] == last &&
                    b[18] == 1,
                "the address bytes and the gateway");
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz_support::InitializeOnce();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    fuzz_support::Input input(data, size);
    const uint8_t choice = input.Byte();
    const std::string_view rest = input.Rest();
    if (choice % 8 == 6) {
        FuzzErrorCodeText(rest);
        return 0;
    }
    if (choice % 8 == 7) {
        FuzzTextsOnTheWire(rest);
        return 0;
    }
    // The routines take NUL-terminated texts: a text ends at its first NUL.
    std::unique_ptr<char[]> text = CopyOf(rest);
    switch (choice % 8) {
        case 0: FuzzIpText(text.get()); break;
        case 1: FuzzDottedNumber(text.get()); break;
        case 2: FuzzHardwareText(text.get()); break;
        case 3: FuzzDigitsAndIntegers(text.get()); break;
        case 4: FuzzCardName(text.get()); break;
        case 5:
            // Every routine on the same text.
            FuzzIpText(text.get());
            FuzzDottedNumber(text.get());
            FuzzHardwareText(text.get());
            FuzzDigitsAndIntegers(text.get());
            break;
    }
    return 0;
}

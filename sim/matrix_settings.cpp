/*
 * Turns bench-file and configure values into the forms the instrument families keep, and turns
 * some of them back into text for replies and state. Each reader accepts the JSON forms its error
 * text names and otherwise throws through Bad, with a message that names the key. ReadSlots merges
 * per-slot settings into an existing slot list, and ApplySlots converts that list to and from a
 * family's own slot records. BaseConfig and PointList shape data for the common instrument part
 * and for state output.
 */
#include "matrix_settings.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <stdexcept>

namespace sim {
namespace {

// Never returns, so each reader can end its fall-through path with a call here and needs no return
// after it.
[[noreturn]] void Bad(const char *key, const std::string &why) {
    throw std::invalid_argument(std::string("setting \"") + key + "\": " + why);
}

// A non-negative integer, whether the JSON holds it signed or unsigned.
bool IsCount(const Json &value) {
    // A signed integer is checked for sign before any caller reads it, so an accepted value can
    // always be read with get<uint64_t>.
    return value.is_number_unsigned() || (value.is_number_integer() && value.get<int64_t>() >= 0);
}

// An empty text is rejected here, so the string readers never hand an empty string to std::stoull
// or std::stol.
bool AllDigits(const std::string &text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return std::isdigit(static_cast<unsigned char>(c)) != 0;
    });
}

}  // namespace

uint32_t ReadSerialNumber(const Json &value, const char *key) {
    if (IsCount(value)) {
        uint64_t n = value.get<uint64_t>();
        if (n > 0xFFFFFFFFu) Bad(key, "serial number too large");
        return static_cast<uint32_t>(n);
    }
    if (value.is_string()) {
        std::string text = value.get<std::string>();
        // The ten-digit cap keeps std::stoull within its range; a ten-digit value above 4294967295
        // still fails on the check that follows.
        if (!AllDigits(text) || text.size() > 10) Bad(key, "serial number is not a number");
        uint64_t n = std::stoull(text);
        if (n > 0xFFFFFFFFu) Bad(key, "serial number too large");
        return static_cast<uint32_t>(n);
    }
    Bad(key, "serial number must be a number or a text of digits");
}

std::string ReadSerialText(const Json &value, const char *key) {
    // A number is written back as plain decimal digits, and a text is kept exactly as given, with
    // no digit check.
    if (IsCount(value)) return std::to_string(value.get<uint64_t>());
    if (value.is_string()) return value.get<std::string>();
    Bad(key, "serial number must be a number or a text");
}

uint8_t ReadHardwareByte(const Json &value, const char *key) {
    long n = -1;
    if (IsCount(value)) {
        // Clamping to 1000 keeps a huge count from wrapping when cast to long, while still failing
        // the 0..255 check below.
        n = static_cast<long>(std::min<uint64_t>(value.get<uint64_t>(), 1000));
    } else if (value.is_string()) {
        std::string text = value.get<std::string>();
        // Dots are dropped before the digit check, so "2.3" and "23" both read as 23.
        text.erase(std::remove(text.begin(), text.end(), '.'), text.end());
        if (AllDigits(text) && text.size() <= 3) n = std::stol(text);
    }
    // n stays -1 for any other JSON type, or for a text that is not one to three digits once the
    // dots are removed, and fails here.
    if (n < 0 || n > 255) Bad(key, "hardware version must be 0..255 (23 or \"2.3\" for 2.3)");
    return static_cast<uint8_t>(n);
}

std::string ReadHardwareText(const Json &value, const char *key) {
    if (value.is_string()) return value.get<std::string>();
    if (IsCount(value)) {
        std::string digits = std::to_string(value.get<uint64_t>());
        // The first digit becomes the major part: 23 gives "2.3", 123 gives "1.23", and a single
        // digit 7 stays "7".
        return digits.size() < 2 ? digits : digits.substr(0, 1) + "." + digits.substr(1);
    }
    Bad(key, "hardware version must be a number or a text");
}

// Only the first point splits the text; a second point ends up in the minor part and fails the
// hexadecimal check.
std::pair<uint8_t, uint8_t> ReadFirmwareBytes(const std::string &text, const char *key) {
    size_t point = text.find('.');
    auto part = [&](const std::string &digits) {
        if (digits.empty() || digits.size() > 2 ||
            !std::all_of(digits.begin(), digits.end(),
                         [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); }))
            Bad(key, "firmware version must look like 3.06");
        // Base 16 keeps the digits as written in the byte: "10" gives 0x10, not 10.
        return static_cast<uint8_t>(std::stoul(digits, nullptr, 16));
    };
    if (point == std::string::npos) Bad(key, "firmware version must look like 3.06");
    return {part(text.substr(0, point)), part(text.substr(point + 1))};
}

std::string FirmwareText(uint8_t major, uint8_t minor) {
    char text[16];
    // The inverse of ReadFirmwareBytes: major 3 with minor 6 gives "3.06", and a minor of 0x10
    // gives "3.10".
    std::snprintf(text, sizeof text, "%x.%02x", major, minor);
    return text;
}

std::array<uint8_t, 4> ReadIpAddress(const Json &value, const char *key) {
    if (!value.is_string()) Bad(key, "an address text a.b.c.d");
    std::string text = value.get<std::string>();
    unsigned parts[4];
    char tail = 0;
    if (std::sscanf(text.c_str(), "%u.%u.%u.%u%c", &parts[0], &parts[1], &parts[2], &parts[3],
                    &tail) != 4)
        Bad(key, "an address text a.b.c.d");
    std::array<uint8_t, 4> address{};
    for (int i = 0; i < 4; ++i) {
        if (parts[i] > 255) Bad(key, "address parts are 0..255");
        address[i] = static_cast<uint8_t>(parts[i]);
    }
    return address;
}

std::string IpText(const std::array<uint8_t, 4> &a) {
    return std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." +
           std::to_string(a[3]);
}

int ReadLanMode(const Json &value, const char *key) {
    if (value.is_string()) {
        std::string text = value.get<std::string>();
        if (text == "manual") return 0;
        if (text == "auto") return 1;
    } else if (value.is_number_integer()) {
        long n = value.get<long>();
        if (n == 0 || n == 1) return static_cast<int>(n);
    }
    Bad(key, "\"manual\" or \"auto\" (0 or 1)");
}

bool ReadFlag(const Json &value, const char *key) {
    if (!value.is_boolean()) Bad(key, "true or false");
    return value.get<bool>();
}

long ReadInteger(const Json &value, const char *key, long low, long high) {
    if (!value.is_number_integer()) Bad(key, "an integer");
    long n = value.get<long>();
    if (n < low || n > high)
        Bad(key, "must lie in " + std::to_string(low) + ".." + std::to_string(high));
    return n;
}

void ReadSlots(const Json &settings, std::vector<SlotSettings> &slots) {
    // fittedSlots is applied first and clears every slot before marking the listed ones. An empty
    // array removes all boards, a repeated number is harmless, and a later slots entry with its
    // own fitted key overrides it.
    if (settings.contains("fittedSlots")) {
        const Json &list = settings["fittedSlots"];
        if (!list.is_array()) Bad("fittedSlots", "an array of slot numbers");
        for (SlotSettings &slot : slots) slot.fitted = false;
        for (const Json &n : list) {
            long number = ReadInteger(n, "fittedSlots", 1, static_cast<long>(slots.size()));
            slots[static_cast<size_t>(number - 1)].fitted = true;
        }
    }
    if (!settings.contains("slots")) return;
    const Json &list = settings["slots"];
    // Fewer entries than slots are allowed; slots past the end of the array keep their values.
    if (!list.is_array() || list.size() > slots.size())
        Bad("slots", "an array of at most " + std::to_string(slots.size()) + " slot entries");
    for (size_t i = 0; i < list.size(); ++i) {
        const Json &entry = list[i];
        if (!entry.is_object()) Bad("slots", "each entry is an object");
        SlotSettings &slot = slots[i];
        if (entry.contains("fitted")) slot.fitted = ReadFlag(entry["fitted"], "slots.fitted");
        if (entry.contains("loopBack"))
            slot.loopBack = ReadFlag(entry["loopBack"], "slots.loopBack");
        // Serial and hardware are stored unchecked; ApplySlots converts them afterwards with the
        // family's own readers.
        if (entry.contains("serial")) slot.serial = entry["serial"];
        if (entry.contains("hardware")) slot.hardware = entry["hardware"];
    }
}

Json BaseConfig(const Json &config) {
    // Works on a copy. Only numeric serial and firmware values become decimal text, and every
    // other key passes through unchanged.
    Json base = config;
    for (const char *key : {"serial", "firmware"})
        if (base.contains(key) && IsCount(base[key]))
            base[key] = std::to_string(base[key].get<uint64_t>());
    return base;
}

Json PointList(const std::vector<std::pair<int, int>> &points) {
    std::vector<std::pair<int, int>> sorted = points;
    // Pairs sort by row, then by column, so the output order does not depend on the order the
    // points were gathered in.
    std::sort(sorted.begin(), sorted.end());
    Json list = Json::array();
    for (auto [row, column] : sorted) list.push_back({row, column});
    return list;
}

}  // namespace sim

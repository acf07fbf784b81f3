/*
 * Turns SCPI text into parsed commands and checks them against header patterns: SplitCommands cuts
 * a message at line ends and ';', ParseCommand splits each piece into upper-case keywords with
 * their numeric suffixes, a query flag and the trimmed arguments, and Matches compares those
 * keywords with each pattern keyword's long and short forms. The argument helpers return nothing
 * as soon as any part is malformed. ErrorQueue keeps errors oldest first in a bounded deque and
 * counts command errors apart from its contents.
 */
#include "scpi_parser.h"

#include <cctype>
#include <charconv>

namespace sim {
namespace {

// The cast to unsigned char keeps std::toupper defined for bytes above 0x7F.
char Upper(char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); }

std::string UpperText(std::string_view text) {
    std::string out(text);
    for (char &c : out) c = Upper(c);
    return out;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Splits `text` at `separator`, keeping empty parts.
std::vector<std::string_view> SplitAt(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    while (true) {
        size_t end = text.find(separator, start);
        // At the last part, substr with npos takes the rest: "a::b" gives "a", "", "b", and an
        // empty text gives one empty part.
        parts.push_back(text.substr(start, end == std::string_view::npos ? end : end - start));
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return parts;
}

// One keyword of a pattern: its long form, its short form (the leading upper-case letters) and
// whether it takes a numeric suffix.
struct PatternKeyword {
    std::string longForm;
    std::string shortForm;
    bool suffix;
};

PatternKeyword ParsePatternKeyword(std::string_view word) {
    PatternKeyword k{};
    // The '#' marker is removed before either form is built, so it never shows in the forms.
    if (!word.empty() && word.back() == '#') {
        k.suffix = true;
        word.remove_suffix(1);
    }
    k.longForm = UpperText(word);
    size_t n = 0;
    while (n < word.size() && !std::islower(static_cast<unsigned char>(word[n]))) ++n;
    k.shortForm = UpperText(word.substr(0, n));
    return k;
}

}  // namespace

std::string_view Trim(std::string_view text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())))
        text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
        text.remove_suffix(1);
    return text;
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
    if (prefix.size() > text.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i)
        if (Upper(text[i]) != Upper(prefix[i])) return false;
    return true;
}

ScpiCommand ParseCommand(std::string_view text) {
    ScpiCommand command;
    text = Trim(text);
    command.text = std::string(text);
    // The header ends at the first whitespace: "ROUT:CLOS (@1!2)" gives header "ROUT:CLOS" and
    // arguments "(@1!2)".
    size_t space = 0;
    while (space < text.size() && !std::isspace(static_cast<unsigned char>(text[space]))) ++space;
    std::string_view header = text.substr(0, space);
    command.arguments = std::string(Trim(text.substr(space)));
    if (!header.empty() && header.back() == '?') {
        command.query = true;
        header.remove_suffix(1);
    }
    if (!header.empty() && header.front() == ':') header.remove_prefix(1);
    for (std::string_view word : SplitAt(header, ':')) {
        size_t digits = word.size();
        while (digits > 0 && IsDigit(word[digits - 1])) --digits;
        int suffix = -1;
        // Trailing digits become the suffix only when a non-digit precedes them: "SLOT2" gives
        // "SLOT" and 2, while "2" stays a keyword with suffix -1.
        if (digits < word.size() && digits > 0) {
            // A suffix too large for int leaves from_chars' target untouched, so it stays -1.
            std::from_chars(word.data() + digits, word.data() + word.size(), suffix);
            word = word.substr(0, digits);
        }
        command.keywords.push_back(UpperText(word));
        command.suffixes.push_back(suffix);
    }
    return command;
}

std::vector<ScpiCommand> SplitCommands(std::string_view message) {
    std::vector<ScpiCommand> commands;
    size_t start = 0;
    // Running to i == size also ends the last piece, which has no separator; Trim drops carriage
    // returns.
    for (size_t i = 0; i <= message.size(); ++i) {
        if (i < message.size() && message[i] != '\n' && message[i] != ';') continue;
        std::string_view piece = Trim(message.substr(start, i - start));
        if (!piece.empty()) commands.push_back(ParseCommand(piece));
        start = i + 1;
    }
    return commands;
}

bool Matches(const ScpiCommand &command, std::string_view pattern) {
    bool query = !pattern.empty() && pattern.back() == '?';
    if (query) pattern.remove_suffix(1);
    if (query != command.query) return false;
    if (!pattern.empty() && pattern.front() == ':') pattern.remove_prefix(1);
    std::vector<std::string_view> words = SplitAt(pattern, ':');
    // Keyword counts must be equal; a pattern has no optional keywords.
    if (words.size() != command.keywords.size()) return false;
    for (size_t i = 0; i < words.size(); ++i) {
        PatternKeyword k = ParsePatternKeyword(words[i]);
        const std::string &given = command.keywords[i];
        if (given != k.longForm && given != k.shortForm) return false;
        // A suffix is required exactly where the pattern has '#': "SLOT#" accepts "SLOT2" but not
        // "SLOT".
        if (k.suffix != (command.suffixes[i] >= 0)) return false;
    }
    return true;
}

std::optional<long> ParseInteger(std::string_view text) {
    text = Trim(text);
    // std::from_chars rejects a leading '+', so it is removed here; "-5" is accepted as it stands.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    long value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be consumed: "12a" and "" both give nothing.
    if (text.empty() || error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

std::optional<std::vector<long>> ParseIntegerList(std::string_view text) {
    std::vector<long> values;
    // Empty text splits into one empty part, which fails, so "" gives nothing, as does "1,,2".
    for (std::string_view part : SplitAt(Trim(text), ',')) {
        std::optional<long> value = ParseInteger(part);
        if (!value) return std::nullopt;
        values.push_back(*value);
    }
    return values;
}

std::optional<std::vector<Channel>> ParseChannelList(std::string_view text) {
    text = Trim(text);
    // "(@)" passes this check but its single empty entry then fails ParseInteger.
    if (text.size() < 3 || text.substr(0, 2) != "(@" || text.back() != ')') return std::nullopt;
    text = text.substr(2, text.size() - 3);
    std::vector<Channel> channels;
    for (std::string_view entry : SplitAt(text, ',')) {
        size_t bang = entry.find('!');
        std::optional<long> first = ParseInteger(entry.substr(0, bang));
        if (!first) return std::nullopt;
        long second = -1;
        if (bang != std::string_view::npos) {
            std::optional<long> value = ParseInteger(entry.substr(bang + 1));
            // Only the part after '!' must be non-negative; the first number may be negative.
            if (!value || *value < 0) return std::nullopt;
            second = *value;
        }
        channels.push_back({*first, second});
    }
    return channels;
}

void ErrorQueue::Push(const ScpiError &error) {
    // Counted before the capacity check, so errors lost to overflow still count.
    if (error.code <= -100 && error.code >= -199) ++commandErrors_;
    if (errors_.size() >= kCapacity) {
        // A full queue stays at kCapacity entries, its newest replaced by the overflow error.
        errors_.back() = {-350, "Queue overflow"};
        return;
    }
    errors_.push_back(error);
}

std::string ErrorQueue::Pop() {
    if (errors_.empty()) return "0,\"No error\"";
    ScpiError e = errors_.front();
    errors_.pop_front();
    return std::to_string(e.code) + ",\"" + e.message + "\"";
}

}  // namespace sim

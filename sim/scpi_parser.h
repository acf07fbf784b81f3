// SCPI text handling shared by the simulated SCPI instruments: splitting a written message into
// commands, matching command headers against their long and short forms, and the instrument's
// error queue.
#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

// One command of a message, e.g. ":SYSTem:IDENtify:MODule:SLOT2:SN 12345678".
struct ScpiCommand {
    std::string text;                   // the command as written, trimmed
    std::vector<std::string> keywords;  // header keywords, upper case, numeric suffix removed
    std::vector<int> suffixes;          // numeric suffix of each keyword, -1 when none
    bool query = false;                 // the header ends with '?'
    std::string arguments;              // everything after the header, trimmed
};

// Splits a message into commands at line ends and ';' (carriage returns and blank commands are
// dropped) and parses each one.
std::vector<ScpiCommand> SplitCommands(std::string_view message);
ScpiCommand ParseCommand(std::string_view text);

// True when the command's header matches `pattern`, written in the usual SCPI notation:
// keywords separated by ':', each keyword accepted in its long form or in its short form (its
// leading upper-case letters), case-insensitively; a keyword ending in '#' takes a numeric
// suffix; a trailing '?' marks a query. The leading ':' is optional in the command.
//   Matches(command, ":SYSTem:IDENtify:MODule:SLOT#:SN?")
bool Matches(const ScpiCommand &command, std::string_view pattern);

// Parsing helpers for arguments. Each returns nothing when the text is not of that form.
std::optional<long> ParseInteger(std::string_view text);
// "a,b,c" -> integers.
std::optional<std::vector<long>> ParseIntegerList(std::string_view text);
// A channel list "(@c!r,c!r,...)" -> (column, row) pairs; "(@n,m,...)" -> (n, -1) entries.
struct Channel {
    long first;
    long second;  // -1 when the entry has no '!'
};
std::optional<std::vector<Channel>> ParseChannelList(std::string_view text);

std::string_view Trim(std::string_view text);
bool StartsWithNoCase(std::string_view text, std::string_view prefix);

// Standard error codes and messages.
struct ScpiError {
    int code;
    std::string message;
};
inline const ScpiError kUndefinedHeader{-113, "Undefined header"};
inline const ScpiError kMissingParameter{-109, "Missing parameter"};
inline const ScpiError kDataTypeError{-104, "Data type error"};
inline const ScpiError kIllegalValue{-224, "Illegal parameter value"};
inline const ScpiError kOutOfRange{-222, "Data out of range"};
inline const ScpiError kSettingsConflict{-221, "Settings conflict"};
inline const ScpiError kHardwareMissing{-241, "Hardware missing"};
inline const ScpiError kHardwareError{-240, "Hardware error"};

// The instrument's error queue: oldest first, at most kCapacity entries; when it is full the
// newest entry becomes -350,"Queue overflow", as SCPI instruments do.
class ErrorQueue {
public:
    static constexpr size_t kCapacity = 32;

    void Push(const ScpiError &error);
    // The oldest error as the ":SYSTem:ERRor:NEXT?" reply text: -113,"Undefined header";
    // 0,"No error" when the queue is empty.
    std::string Pop();
    void Clear() { errors_.clear(); }
    size_t Count() const { return errors_.size(); }
    const std::deque<ScpiError> &Entries() const { return errors_; }
    // Command errors (-100..-199) ever queued: what a garbled or cut message gives.
    size_t CommandErrors() const { return commandErrors_; }

private:
    std::deque<ScpiError> errors_;
    size_t commandErrors_ = 0;
};

}  // namespace sim

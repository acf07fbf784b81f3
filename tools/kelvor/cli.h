// The pieces every command of the kelvor tool shares: failures and their report, JSON and text
// output, the model facts and reaching an instrument, and the shape of a command.
//
// Every subcommand that reports something prints a human-readable text, or one JSON document
// with --json. The exit status is 0 on success; on failure the library's message goes to stderr
// and the status is 1 (2 for a problem with the command line itself). The tool uses nothing but
// the public header: what it can do, any program linking the library can do.
#pragma once

#include <CLI/CLI.hpp>
#include <cstdint>
#include <functional>
#include <string>
#include <type_traits>
#include <vector>

#include "kelvor.h"

namespace kelvor_cli {

// ----------------------------------------------------------------------------------------------
// Failures

// A failed step: the library status and what the tool was doing.
struct Failure {
    int32_t status;
    std::string what;
    std::string detail;  // extra text, for example the instrument's own error text
};

std::string MessageOf(int32_t status);

// Throws a Failure for a negative status; gives back the status otherwise.
int32_t Check(int32_t status, const std::string &what, uint32_t session = 0);

// ----------------------------------------------------------------------------------------------
// JSON output, written by hand: the documents are small and flat.

std::string Quote(const std::string &text);

// Builds one JSON object, member by member; values are given already encoded.
class Object {
public:
    Object &Raw(const std::string &key, const std::string &encoded) {
        text_ += (text_.empty() ? "{" : ",") + Quote(key) + ":" + encoded;
        return *this;
    }
    Object &Text(const std::string &key, const std::string &value) {
        return Raw(key, Quote(value));
    }
    Object &Number(const std::string &key, long long value) {
        return Raw(key, std::to_string(value));
    }
    Object &Bool(const std::string &key, bool value) { return Raw(key, value ? "true" : "false"); }
    Object &Null(const std::string &key) { return Raw(key, "null"); }
    std::string str() const { return text_.empty() ? "{}" : text_ + "}"; }

private:
    std::string text_;
};

template <typename T>
std::string Array(const std::vector<T> &values) {
    std::string out = "[";
    for (size_t i = 0; i < values.size(); ++i) {
        if (i) out += ",";
        if constexpr (std::is_same_v<T, std::string>)
            out += values[i];  // already encoded
        else
            out += std::to_string(values[i]);
    }
    return out + "]";
}

std::string Trim(const std::string &text);

// ----------------------------------------------------------------------------------------------
// Models

struct ModelFacts {
    uint16_t code;
    const char *name;
    int slots;  // card slots
    bool scpi;  // answers text commands
};

const ModelFacts *FactsOf(uint16_t code);
std::string ModelName(uint16_t code);

// ----------------------------------------------------------------------------------------------
// Reaching an instrument

// The options before the subcommand, and the card index the card commands share.
struct Options {
    std::string resource;
    bool json = false;
    int card = 0;
};

struct Found {
    std::vector<KELVOR_InstrumentListEntry> entries;
};

// Every instrument the expression finds (every bus when it is empty).
Found Search(const std::string &expression);

struct Instrument {
    uint32_t session = 0;
    std::string resource;
    uint16_t modelCode = 0;
    const ModelFacts *facts = nullptr;
};

// Searches, picks the resource (the only instrument when none is named) and connects.
Instrument Reach(const Options &options);

// Init before the card is open: it reads what card open needs (firmware version, control
// mode) and finds no card to clear yet, which is expected here.
void InitBeforeCard(const Instrument &inst, int card);

// Init, then card open; gives back the card that opened.
int32_t OpenCard(const Instrument &inst, int card);

// ----------------------------------------------------------------------------------------------
// Output

// The JSON document with --json, the text otherwise (nothing for an empty text).
void Print(const Options &o, const std::string &json, const std::string &text);

// The JSON document of a command that has nothing to report but success.
std::string OkJson(const std::string &operation);

// The message on stderr, and the JSON document with --json, for a failed command.
void Report(const Options &o, const Failure &f);

// ----------------------------------------------------------------------------------------------
// Commands

// Runs a parsed command; `inst` is the instrument reached for it, or an empty one for a
// command that reaches none. A failure is thrown as a Failure.
using Runner = std::function<void(const Options &o, const Instrument &inst)>;

// Adds a command's own options to its subcommand and gives back what runs it; the options it
// fills live in the runner.
using Define = Runner (*)(CLI::App &sub, Options &o);

// The -c/--card option of the card commands.
void AddCardOption(CLI::App &sub, Options &o,
                   const char *help = "card index (0, 1 or 2; QL710/QL710B)");

}  // namespace kelvor_cli

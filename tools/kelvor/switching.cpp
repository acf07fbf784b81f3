// Card set-up and switching: init, open-card, close, open, matrix, clear, state.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <utility>

#include "commands.h"

namespace kelvor_cli {
namespace {

// "R,C" or "R:C" into 1-based row and column.
bool ParsePoint(const std::string &text, int &row, int &column) {
    // The first comma or colon splits the text, so "3:12" gives row 3 and column 12.
    size_t sep = text.find_first_of(",:");
    if (sep == std::string::npos) return false;
    char *end = nullptr;
    const std::string r = text.substr(0, sep), c = text.substr(sep + 1);
    long rv = std::strtol(r.c_str(), &end, 10);
    // An empty part or trailing characters reject the text, so "3,x" and ",4" fail. Values are not
    // range-checked here.
    if (r.empty() || *end != '\0') return false;
    long cv = std::strtol(c.c_str(), &end, 10);
    if (c.empty() || *end != '\0') return false;
    row = static_cast<int>(rv);
    column = static_cast<int>(cv);
    return true;
}

// Accepts an optional 0x or 0X prefix and then 1 to 8 hex digits, so the value always fits 32
// bits; "0xFF" gives 255. A bare "0x" fails because the 'x' is left unparsed.
bool ParseHexWord(const std::string &text, uint32_t &word) {
    std::string t = text;
    if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) t = t.substr(2);
    if (t.empty() || t.size() > 8) return false;
    char *end = nullptr;
    // errno is cleared first so that only an error from this conversion is seen.
    errno = 0;
    unsigned long v = std::strtoul(t.c_str(), &end, 16);
    if (*end != '\0' || errno != 0) return false;
    word = static_cast<uint32_t>(v);
    return true;
}

// Formats a word as eight zero-padded upper-case hex digits, so 255 becomes "0x000000FF".
std::string Hex(uint32_t word) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", word);
    return text;
}

// Card geometry from the card type, for drawing the state grid.
struct Geometry {
    std::string type;
    // Rows and columns stay 0 when the size is unknown, so the state grid draws no cells.
    int rows = 0;
    int columns = 0;
};

// If the type lookup fails, the result is an empty geometry. The size string is parsed as "R*C",
// so "8*16" gives 8 rows and 16 columns; any other form leaves both at 0.
Geometry CardGeometry(const Instrument &inst, int card) {
    Geometry g;
    char name[16] = {};
    if (KELVOR_GetCardType(inst.session, static_cast<uint32_t>(card), name) != 0) return g;
    g.type = name;
    char size[16] = {};
    // The return value is ignored; if nothing is written, the zeroed buffer makes the sscanf below
    // fail.
    KELVOR_GetCardSize(name, size);
    int rows = 0, columns = 0;
    if (std::sscanf(size, "%d*%d", &rows, &columns) == 2) {
        g.rows = rows;
        g.columns = columns;
    }
    return g;
}

// What close and open are given: crosspoints and switch channels.
struct Targets {
    std::vector<std::string> points;
    std::vector<int> channels;
};

// close and open differ only in the direction the relays move.
Runner DefineSwitch(CLI::App &sub, Options &o, bool closing) {
    // Shared so that the lambda keeps the parsed positional points and channels after this
    // function returns.
    auto targets = std::make_shared<Targets>();
    AddCardOption(sub, o);
    sub.add_option("points", targets->points, "crosspoints as ROW,COLUMN");
    sub.add_option("--channel", targets->channels,
                   "auxiliary switch channel number (QL713H: 1 or 2); repeatable")
        ->allow_extra_args(false);
    return [targets, closing](const Options &o, const Instrument &inst) {
        const uint32_t s = inst.session;
        // Failing here means the card is never opened when nothing was asked for.
        if (targets->points.empty() && targets->channels.empty())
            throw Failure{KELVOR_E_PARAMETER, closing ? "close" : "open",
                          "give crosspoints as ROW,COLUMN or --channel N"};
        std::vector<std::pair<int, int>> parsed;
        // Every point is parsed before any hardware call, so one malformed point leaves all relays
        // untouched.
        for (const auto &p : targets->points) {
            int r = 0, c = 0;
            if (!ParsePoint(p, r, c))
                throw Failure{KELVOR_E_PARAMETER, "crosspoint '" + p + "'", "expected ROW,COLUMN"};
            parsed.emplace_back(r, c);
        }
        OpenCard(inst, o.card);
        // Where the instrument can tell its crosspoint state, start from it, so that points
        // closed earlier stay closed.
        uint32_t current[4] = {};
        // The state buffer holds 4 words, room for 128 crosspoints. A failed read or a zero count
        // skips the restore without an error.
        int32_t count = 0;
        if (KELVOR_GetPointState(s, &count, current) == 0 && count > 0)
            Check(KELVOR_OpMatrix(s, o.card, current, static_cast<uint32_t>(count)),
                  "restore the crosspoint state", s);
        for (auto [r, c] : parsed)
            Check(KELVOR_OpSwitch(s, o.card, 0, r, c, closing ? 1 : 0),
                  std::string(closing ? "close " : "open ") + std::to_string(r) + "," +
                      std::to_string(c),
                  s);
        for (int ch : targets->channels)
            Check(KELVOR_OpSwitch(s, o.card, 1, ch, 0, closing ? 1 : 0),
                  std::string(closing ? "close" : "open") + " channel " + std::to_string(ch), s);
        Print(o, OkJson(closing ? "close" : "open"), "");
    };
}

}  // namespace

// Opens the selected card before initialising it, because init acts on that card.
Runner DefineInit(CLI::App &sub, Options &o) {
    AddCardOption(sub, o);
    return [](const Options &o, const Instrument &inst) {
        OpenCard(inst, o.card);
        Check(KELVOR_Init(inst.session, o.card), "init", inst.session);
        Print(o, OkJson("init"),
              "initialised " + inst.resource + ", card " + std::to_string(o.card));
    };
}

Runner DefineOpenCard(CLI::App &sub, Options &o) {
    AddCardOption(sub, o);
    return [](const Options &o, const Instrument &inst) {
        // The card number returned by OpenCard, rather than the requested one, is used for the
        // geometry lookup and the output.
        int32_t opened = OpenCard(inst, o.card);
        Geometry g = CardGeometry(inst, opened);
        char size[16] = {};
        // If the type lookup failed, the type is empty and the size shown is whatever the call
        // leaves in the zeroed buffer.
        KELVOR_GetCardSize(g.type.c_str(), size);
        Print(o, Object().Number("card", opened).Text("type", g.type).Text("boardSize", size).str(),
              "card " + std::to_string(opened) + ": " + g.type + " (" + size + " per board)");
    };
}

Runner DefineClose(CLI::App &sub, Options &o) { return DefineSwitch(sub, o, true); }

Runner DefineOpen(CLI::App &sub, Options &o) { return DefineSwitch(sub, o, false); }

// Sends a whole crosspoint pattern at once, taken from hex words on the command line and/or read
// from a file.
Runner DefineMatrix(CLI::App &sub, Options &o) {
    struct Given {
        std::vector<std::string> words;
        std::string file;
    };
    auto given = std::make_shared<Given>();
    AddCardOption(sub, o);
    sub.add_option("words", given->words,
                   "pattern words in hex, word 0 first (bit p = crosspoint p)");
    sub.add_option("-f,--file", given->file,
                   "read the hex words from a file (spaces, commas or lines)")
        ->check(CLI::ExistingFile);
    return [given](const Options &o, const Instrument &inst) {
        // Positional words come first and words from the file are appended after them, so the file
        // continues the word sequence.
        std::vector<std::string> tokens = given->words;
        if (!given->file.empty()) {
            std::ifstream in(given->file);
            std::string token;
            while (in >> token) {
                // The stream already splits on whitespace; turning commas into spaces also splits
                // "1,2" into two tokens.
                std::replace(token.begin(), token.end(), ',', ' ');
                std::istringstream parts(token);
                std::string part;
                while (parts >> part) tokens.push_back(part);
            }
        }
        std::vector<uint32_t> pattern;
        for (const auto &t : tokens) {
            uint32_t w = 0;
            if (!ParseHexWord(t, w))
                throw Failure{KELVOR_E_PARAMETER, "pattern word '" + t + "'",
                              "expected a hexadecimal 32-bit word"};
            pattern.push_back(w);
        }
        // With no words at all, a single zero word is sent, which is a pattern with no bits set.
        if (pattern.empty()) pattern.push_back(0);
        OpenCard(inst, o.card);
        Check(KELVOR_OpMatrix(inst.session, o.card, pattern.data(),
                              static_cast<uint32_t>(pattern.size())),
              "set the pattern", inst.session);
        Print(o, OkJson("matrix"), "");
    };
}

Runner DefineClear(CLI::App &sub, Options &o) {
    AddCardOption(sub, o);
    return [](const Options &o, const Instrument &inst) {
        OpenCard(inst, o.card);
        Check(KELVOR_Clear(inst.session, o.card), "clear", inst.session);
        Print(o, OkJson("clear"), "");
    };
}

// Always reads card 0. It reports the crosspoint grid and/or the relay positions, depending on
// which of the two reads the model supports.
Runner DefineState(CLI::App &, Options &) {
    return [](const Options &o, const Instrument &inst) {
        const uint32_t s = inst.session;
        OpenCard(inst, 0);
        Object doc;
        std::ostringstream text;
        uint32_t stateWords[4] = {};
        int32_t count = 0;
        // Both reads are made before any check, so the code can tell whether the model supports
        // neither, one or both.
        int32_t pointStatus = KELVOR_GetPointState(s, &count, stateWords);
        // A static buffer keeps 1024 bytes off the stack; at most 712 entries are later taken from
        // it.
        static uint8_t relays[1024];
        int32_t relayCount = 0;
        int32_t relayStatus = KELVOR_GetRelayPosition(s, 0, &relayCount, relays);
        // Only when both reads are not supported does this report a failure naming the model.
        if (pointStatus == KELVOR_E_NOT_SUPPORTED && relayStatus == KELVOR_E_NOT_SUPPORTED)
            Check(pointStatus, "read the state of a " + ModelName(inst.modelCode), s);
        if (pointStatus != KELVOR_E_NOT_SUPPORTED) {
            Check(pointStatus, "read the crosspoint state", s);
            Geometry g = CardGeometry(inst, 0);
            std::vector<uint32_t> ws(stateWords, stateWords + count);
            std::vector<std::string> closed;
            auto bit = [&](int p) {
                // Point p lives in word p/32 at bit p%32, so p = 40 is word 1, bit 8. Bits beyond
                // the words returned count as open.
                return p / 32 < count && ((stateWords[p / 32] >> (p % 32)) & 1u) != 0;
            };
            text << "crosspoints (" << g.type << ", " << g.rows << " rows x " << g.columns
                 << " columns; X closed)\n    ";
            // The header prints only the last digit of each column number: 1 to 9, then 0, and so
            // on.
            for (int c = 1; c <= g.columns; ++c) text << (c % 10);
            text << "\n";
            for (int r = 1; r <= g.rows; ++r) {
                char label[16];
                std::snprintf(label, sizeof label, "%3d ", r);
                text << label;
                for (int c = 1; c <= g.columns; ++c) {
                    // Points are numbered row-major from 0, so row 2, column 3 on a 16-column card
                    // is point 1*16 + 2 = 18.
                    const bool on = bit((r - 1) * g.columns + (c - 1));
                    text << (on ? 'X' : '.');
                    if (on) closed.push_back(Array(std::vector<int>{r, c}));
                }
                text << "\n";
            }
            std::vector<std::string> hexWords;
            for (uint32_t w : ws) hexWords.push_back(Quote(Hex(w)));
            doc.Text("cardType", g.type)
                .Number("rows", g.rows)
                .Number("columns", g.columns)
                .Raw("words", Array(hexWords))
                .Raw("closed", Array(closed));
        }
        if (relayStatus != KELVOR_E_NOT_SUPPORTED) {
            Check(relayStatus, "read the relay positions", s);
            // QL713B and QL713H report one less than the positions they give.
            int n = relayCount + (inst.modelCode == KELVOR_MODEL_QL711 ? 0 : 1);
            // Clamped to 0..712, which also keeps the copy within the 1024-byte buffer.
            n = std::clamp(n, 0, 712);
            std::vector<int> positions(relays, relays + n);
            doc.Raw("relays", Array(positions));
            text << "relays (1 closed)\n";
            for (int i = 0; i < n; ++i) {
                // Twenty positions per line; each line starts with the 1-based index of its first
                // relay: 1, 21, 41 and so on.
                if (i % 20 == 0) {
                    char label[16];
                    std::snprintf(label, sizeof label, "%s%4d ", i ? "\n" : "", i + 1);
                    text << label;
                }
                text << static_cast<int>(positions[static_cast<size_t>(i)]);
            }
            text << "\n";
        }
        Print(o, doc.str(), text.str());
    };
}

}  // namespace kelvor_cli

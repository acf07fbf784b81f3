// kelvor: the library's operations from a shell.
//
// Every subcommand that reports something prints a human-readable text, or one JSON document
// with --json. The exit status is 0 on success; on failure the library's message goes to stderr
// and the status is 1 (2 for a problem with the command line itself). The tool uses nothing but
// the public header: what it can do, any program linking the library can do.
#include <CLI/CLI.hpp>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "kelvor.h"

namespace {

// ----------------------------------------------------------------------------------------------
// Failures

// A failed step: the library status and what the tool was doing.
struct Failure {
    int32_t status;
    std::string what;
    std::string detail;  // extra text, for example the instrument's own error text
};

std::string MessageOf(int32_t status) {
    if (status >= KELVOR_E_VISA_API && status <= KELVOR_E_SEND_FAIL) {
        char text[128] = {};
        if (KELVOR_ErrorCodeToMessage(status, text, sizeof text) == 0 && text[0] != '\0')
            return text;
        switch (status) {  // codes whose table entry has no text of its own
        case KELVOR_E_NOT_SUPPORTED: return "Not supported by this model or firmware";
        case KELVOR_E_ADAPTER: return "The instrument's adapter reported a failure";
        case KELVOR_E_GPIB_ADDRESS: return "GPIB address out of range (1..30)";
        case KELVOR_E_BAUD_RATE: return "Baud rate not supported";
        case KELVOR_E_LAN_MODE: return "LAN mode not valid";
        case KELVOR_E_INSTRUMENT_ERROR: return "The instrument reported an error";
        default: return "error " + std::to_string(status);
        }
    }
    char text[64];
    if (status < KELVOR_E_VISA_API) {
        std::snprintf(text, sizeof text, "VISA status 0x%08X", static_cast<uint32_t>(status));
        return text;
    }
    return "failed with status " + std::to_string(status);
}

// Throws a Failure for a negative status; gives back the status otherwise.
int32_t Check(int32_t status, const std::string &what, uint32_t session = 0) {
    if (status >= 0) return status;
    Failure failure{status, what, {}};
    if (status == KELVOR_E_INSTRUMENT_ERROR && session != 0) {
        char text[256] = {};
        if (KELVOR_GetLastError(session, text, sizeof text) == 0) failure.detail = text;
    }
    throw failure;
}

// ----------------------------------------------------------------------------------------------
// JSON output, written by hand: the documents are small and flat.

std::string Quote(const std::string &text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20 || c >= 0x7F) {
                char esc[8];
                std::snprintf(esc, sizeof esc, "\\u%04x", c);
                out += esc;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out + "\"";
}

// Builds one JSON object, member by member; values are given already encoded.
class Object {
public:
    Object &Raw(const std::string &key, const std::string &encoded) {
        text_ += (text_.empty() ? "{" : ",") + Quote(key) + ":" + encoded;
        return *this;
    }
    Object &Text(const std::string &key, const std::string &value) { return Raw(key, Quote(value)); }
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

std::string Trim(const std::string &text) {
    size_t b = text.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return "";
    size_t e = text.find_last_not_of(" \t\r\n");
    return text.substr(b, e - b + 1);
}

// ----------------------------------------------------------------------------------------------
// Models

struct ModelFacts {
    uint16_t code;
    const char *name;
    int slots;     // card slots
    bool scpi;     // answers text commands
};

constexpr ModelFacts kModels[] = {
    {KELVOR_MODEL_QL710, "QL710", 6, false},   {KELVOR_MODEL_QL710B, "QL710B", 6, false},
    {KELVOR_MODEL_QL711, "QL711", 4, true},    {KELVOR_MODEL_QL712, "QL712", 21, false},
    {KELVOR_MODEL_QL713, "QL713", 1, false},   {KELVOR_MODEL_QL713B, "QL713B", 1, true},
    {KELVOR_MODEL_QL713H, "QL713H", 1, true},
};

const ModelFacts *FactsOf(uint16_t code) {
    for (const auto &m : kModels)
        if (m.code == code) return &m;
    return nullptr;
}

std::string ModelName(uint16_t code) {
    if (const ModelFacts *m = FactsOf(code)) return m->name;
    char text[16];
    std::snprintf(text, sizeof text, "%04X", code);
    return text;
}

// ----------------------------------------------------------------------------------------------
// Reaching an instrument

struct Options {
    std::string resource;
    bool json = false;
    int card = 0;
};

struct Found {
    std::vector<KELVOR_InstrumentListEntry> entries;
};

Found Search(const std::string &expression) {
    Found found;
    found.entries.resize(32);
    int32_t count = 0;
    if (expression.empty())
        Check(KELVOR_FindRsrc(found.entries.data(), &count), "search");
    else
        Check(KELVOR_FindRsrcEx(found.entries.data(), expression.c_str(), &count), "search");
    found.entries.resize(static_cast<size_t>(std::max<int32_t>(count, 0)));
    return found;
}

struct Instrument {
    uint32_t session = 0;
    std::string resource;
    uint16_t modelCode = 0;
    const ModelFacts *facts = nullptr;
};

// The search for one named instrument: only that resource is opened and asked who it is, not
// every instrument on every bus. The bus names in the dead alternatives tell the library that
// the search covered every bus, so that connecting does not search everything again. A name
// with characters that mean something in a search expression gets the full search instead.
std::string ExpressionFor(const std::string &resource) {
    if (resource.empty() || resource.find_first_of("?*[]()|!+\\") != std::string::npos) return "";
    return "(" + resource + "|GPIB-none|USB-none|ASRL-none|TCPIP-none)";
}

// Searches, picks the resource (the only instrument when none is named) and connects.
Instrument Reach(const Options &options) {
    Found found = Search(ExpressionFor(options.resource));
    Instrument inst;
    if (options.resource.empty()) {
        if (found.entries.size() != 1) {
            throw Failure{KELVOR_E_RESOURCE_NOT_PRESENT, "choose an instrument",
                          found.entries.empty()
                              ? "no instrument found"
                              : std::to_string(found.entries.size()) +
                                    " instruments found: name one with -r/--resource or "
                                    "KELVOR_RESOURCE (see 'kelvor list')"};
        }
        inst.resource = found.entries[0].resourceName;
    } else {
        inst.resource = options.resource;
    }
    Check(KELVOR_Connect(inst.resource.c_str(), &inst.session), "connect to " + inst.resource);
    for (const auto &e : found.entries)
        if (inst.resource == e.resourceName) inst.modelCode = e.modelCode;
    inst.facts = FactsOf(inst.modelCode);
    return inst;
}

bool IsNoCardStatus(int32_t status) {
    return status == KELVOR_E_NO_TYPE0_CARD || status == KELVOR_E_NO_TYPE1_CARD ||
           status == KELVOR_E_NO_TYPE2_CARD || status == -1;
}

// Init before the card is open: it reads what card open needs (firmware version, control
// mode) and finds no card to clear yet, which is expected here.
void InitBeforeCard(const Instrument &inst, int card) {
    int32_t status = KELVOR_Init(inst.session, card);
    if (status < 0 && !IsNoCardStatus(status)) Check(status, "init", inst.session);
}

int32_t OpenCard(const Instrument &inst, int card) {
    InitBeforeCard(inst, card);
    int32_t opened = 0;
    Check(KELVOR_OpenSpecifiedCard(inst.session, card, &opened), "open card " + std::to_string(card),
          inst.session);
    return opened;
}

// ----------------------------------------------------------------------------------------------
// Parsing helpers

// "R,C" or "R:C" into 1-based row and column.
bool ParsePoint(const std::string &text, int &row, int &column) {
    size_t sep = text.find_first_of(",:");
    if (sep == std::string::npos) return false;
    char *end = nullptr;
    const std::string r = text.substr(0, sep), c = text.substr(sep + 1);
    long rv = std::strtol(r.c_str(), &end, 10);
    if (r.empty() || *end != '\0') return false;
    long cv = std::strtol(c.c_str(), &end, 10);
    if (c.empty() || *end != '\0') return false;
    row = static_cast<int>(rv);
    column = static_cast<int>(cv);
    return true;
}

bool ParseHexWord(const std::string &text, uint32_t &word) {
    std::string t = text;
    if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) t = t.substr(2);
    if (t.empty() || t.size() > 8) return false;
    char *end = nullptr;
    errno = 0;
    unsigned long v = std::strtoul(t.c_str(), &end, 16);
    if (*end != '\0' || errno != 0) return false;
    word = static_cast<uint32_t>(v);
    return true;
}

std::string Hex(uint32_t word) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", word);
    return text;
}

// ----------------------------------------------------------------------------------------------
// Card geometry from the card type, for drawing the state grid.

struct Geometry {
    std::string type;
    int rows = 0;
    int columns = 0;
};

Geometry CardGeometry(const Instrument &inst, int card) {
    Geometry g;
    char name[16] = {};
    if (KELVOR_GetCardType(inst.session, static_cast<uint32_t>(card), name) != 0) return g;
    g.type = name;
    char size[16] = {};
    KELVOR_GetCardSize(name, size);
    int rows = 0, columns = 0;
    if (std::sscanf(size, "%d*%d", &rows, &columns) == 2) {
        g.rows = rows;
        g.columns = columns;
    }
    return g;
}

// ----------------------------------------------------------------------------------------------
// Progress bar and cancellation of the firmware update

volatile std::sig_atomic_t gInterrupted = 0;
extern "C" void OnInterrupt(int) { gInterrupted = 1; }

struct ProgressView {
    bool draw = false;
    int lastPercent = -1;
    uint64_t reports = 0;
};

int32_t ReportProgress(uint64_t sent, uint64_t total, void *user) {
    auto *view = static_cast<ProgressView *>(user);
    ++view->reports;
    if (view->draw) {
        int percent = total ? static_cast<int>(sent * 100 / total) : 100;
        if (percent != view->lastPercent) {
            view->lastPercent = percent;
            constexpr int kWidth = 40;
            int filled = percent * kWidth / 100;
            std::fprintf(stderr, "\r[%.*s%*s] %3d%% %llu/%llu bytes", filled,
                         "========================================", kWidth - filled, "", percent,
                         static_cast<unsigned long long>(sent),
                         static_cast<unsigned long long>(total));
            std::fflush(stderr);
        }
    }
    return gInterrupted ? 1 : 0;
}

// ----------------------------------------------------------------------------------------------

void Print(const Options &o, const std::string &json, const std::string &text) {
    if (o.json)
        std::cout << json << "\n";
    else if (!text.empty())
        std::cout << text << (text.back() == '\n' ? "" : "\n");
}

std::string OkJson(const std::string &operation) {
    return Object().Bool("ok", true).Text("operation", operation).str();
}

}  // namespace

int main(int argc, char **argv) {
    CLI::App app{"kelvor: drive relay-matrix instruments from the shell"};
    app.require_subcommand(1);
    app.fallthrough();
    Options o;
    if (const char *env = std::getenv("KELVOR_RESOURCE")) o.resource = env;
    app.add_option("-r,--resource", o.resource,
                   "VISA resource of the instrument (default: $KELVOR_RESOURCE, or the only "
                   "instrument found)");
    app.add_flag("--json", o.json, "print the result as JSON");
    char version[16] = {};
    KELVOR_GetLibVersion(version);
    app.set_version_flag("--version", std::string("kelvor ") + version);

    auto cardOption = [&o](CLI::App *sub, const char *help = "card index (0, 1 or 2; QL710/QL710B)") {
        sub->add_option("-c,--card", o.card, help)->check(CLI::Range(0, 2));
    };

    // list
    std::string expression;
    auto *list = app.add_subcommand("list", "search for instruments: resource, model, serial, firmware");
    list->add_option("-e,--expression", expression, "VISA search expression (default: every bus)");

    auto *info = app.add_subcommand("info", "model, vendor, serial numbers, firmware and hardware versions");

    auto *init = app.add_subcommand("init", "bring the instrument to its start state and open every crosspoint");
    cardOption(init);

    auto *openCard = app.add_subcommand("open-card", "find the boards of a card and name its type");
    cardOption(openCard);

    // close / open
    std::vector<std::string> points;
    std::vector<int> channels;
    auto *close = app.add_subcommand("close", "close crosspoints (ROW,COLUMN, 1-based) or switch channels");
    auto *open = app.add_subcommand("open", "open crosspoints (ROW,COLUMN, 1-based) or switch channels");
    for (auto *sub : {close, open}) {
        cardOption(sub);
        sub->add_option("points", points, "crosspoints as ROW,COLUMN");
        sub->add_option("--channel", channels, "auxiliary switch channel number (QL713H: 1 or 2); repeatable")
            ->allow_extra_args(false);
    }

    // matrix
    std::vector<std::string> words;
    std::string wordFile;
    auto *matrix = app.add_subcommand("matrix", "set the whole crosspoint pattern from 32-bit hex words");
    cardOption(matrix);
    matrix->add_option("words", words, "pattern words in hex, word 0 first (bit p = crosspoint p)");
    matrix->add_option("-f,--file", wordFile, "read the hex words from a file (spaces, commas or lines)")
        ->check(CLI::ExistingFile);

    auto *clear = app.add_subcommand("clear", "open every crosspoint of a card");
    cardOption(clear);

    auto *state = app.add_subcommand("state", "crosspoint state as a row-by-column grid, and relay positions");

    int kind = 0;
    auto *selftest = app.add_subcommand("selftest", "run the self test (0 matrix, 1 RF card, 2 adapter plate)");
    selftest->add_option("-k,--kind", kind, "test kind")->check(CLI::Range(0, 2));
    auto *loopback = app.add_subcommand("loopback", "SPI loop-back result of every position");
    loopback->add_option("-k,--kind", kind, "test kind")->check(CLI::Range(0, 2));

    auto *boards = app.add_subcommand("boards", "which card slots have a board fitted");

    auto *counters = app.add_subcommand("counters", "relay life counters");
    int resetSlot = 0;
    std::optional<int> resetRelay;
    auto *resetCounters = app.add_subcommand("reset-counters", "reset every relay life counter, or one");
    resetCounters->add_option("--relay", resetRelay, "reset only this relay's counter");
    resetCounters->add_option("--slot", resetSlot, "slot of that relay (QL711)");

    // settings
    std::optional<uint32_t> setBaud, setGpib;
    std::optional<std::string> setLanMode, setIp;
    std::optional<int> setControl;
    auto *settings = app.add_subcommand("settings", "show the communication settings, or change them");
    settings->add_option("--baud", setBaud, "serial baud rate (QL711)");
    settings->add_option("--gpib", setGpib, "GPIB address 1..30");
    settings->add_option("--lan-mode", setLanMode, "LAN addressing: manual or auto")
        ->check(CLI::IsMember({"manual", "auto", "0", "1"}));
    settings->add_option("--ip", setIp, "IP address a.b.c.d");
    settings->add_option("--control-mode", setControl, "control mode (QL711: 0 local, 1 remote)");

    // serial
    std::optional<std::string> setSerial;
    std::string hardware;
    std::optional<uint32_t> serialSlot;
    auto *serial = app.add_subcommand("serial", "show the serial numbers, or write one");
    serial->add_option("--set", setSerial, "serial number to write");
    serial->add_option("--hardware", hardware, "hardware version digits written with it (\"23\" = 2.3)");
    serial->add_option("--slot", serialSlot, "write a card slot's number instead of the main board's");

    std::string imagePath;
    bool forceProgress = false, noProgress = false;
    auto *update = app.add_subcommand("update", "load a firmware image (Ctrl-C cancels between blocks)");
    update->add_option("image", imagePath, "firmware image file")->required();
    update->add_flag("--progress", forceProgress, "draw the progress bar even when stderr is no terminal");
    update->add_flag("--no-progress", noProgress, "draw no progress bar");

    std::string rawData;
    bool rawQuery = false, rawHex = false, rawNoNewline = false;
    auto *raw = app.add_subcommand("raw", "write bytes to the instrument, and read its reply with --query");
    raw->add_option("data", rawData, "text to write (a line feed is added), or hex bytes with --hex")
        ->required();
    raw->add_flag("-q,--query", rawQuery, "read the reply after writing");
    raw->add_flag("-x,--hex", rawHex, "data and reply as hex bytes (\"0B 00 00 00\")");
    raw->add_flag("-n,--no-newline", rawNoNewline, "add no line feed to text data");

    std::vector<int32_t> codes;
    auto *errors = app.add_subcommand("errors", "message of a status code (every code without one)");
    errors->add_option("codes", codes, "status codes, for example -10012");

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        // Help and version end here with 0; a mistake on the command line with 2.
        return app.exit(e) == 0 ? 0 : 2;
    }

    try {
        // ---- no instrument needed
        if (*errors) {
            if (codes.empty())
                for (int32_t c = KELVOR_E_SEND_FAIL; c >= KELVOR_E_VISA_API; --c) codes.push_back(c);
            std::vector<std::string> items;
            std::string text;
            for (int32_t c : codes) {
                char message[128] = {};
                int32_t status = KELVOR_ErrorCodeToMessage(c, message, sizeof message);
                if (status < 0) Check(status, "message of " + std::to_string(c));
                std::string m = message[0] ? message : MessageOf(c);
                items.push_back(Object().Number("code", c).Text("message", m).str());
                text += std::to_string(c) + "  " + m + "\n";
            }
            Print(o, codes.size() == 1 ? items[0] : Array(items), text);
            return 0;
        }

        if (*list) {
            Found found = Search(expression);
            std::vector<std::string> items;
            std::ostringstream table;
            char line[256];
            std::snprintf(line, sizeof line, "%-40s %-8s %-10s %s\n", "RESOURCE", "MODEL", "SERIAL",
                          "FIRMWARE");
            table << line;
            for (const auto &e : found.entries) {
                uint32_t session = 0;
                char model[32] = {}, vendor[32] = {}, sn[32] = {}, fw[32] = {};
                // Instruments of other families answer only the identity query.
                if (FactsOf(e.modelCode) != nullptr && KELVOR_Connect(e.resourceName, &session) == 0)
                    KELVOR_GetDeviceInfo(session, model, vendor, sn, fw, sizeof sn);
                const std::string name = ModelName(e.modelCode);
                items.push_back(Object()
                                    .Text("resource", e.resourceName)
                                    .Text("model", name)
                                    .Number("modelCode", e.modelCode)
                                    .Text("serial", Trim(sn))
                                    .Text("firmware", Trim(fw))
                                    .str());
                std::snprintf(line, sizeof line, "%-40s %-8s %-10s %s\n", e.resourceName,
                              name.c_str(), Trim(sn).c_str(), Trim(fw).c_str());
                table << line;
            }
            if (found.entries.empty()) table << "(no instruments found)\n";
            Print(o, Array(items), table.str());
            return 0;
        }

        Instrument inst = Reach(o);
        const uint32_t s = inst.session;
        const std::string modelName = ModelName(inst.modelCode);

        if (*info) {
            char model[32] = {}, vendor[32] = {}, sn[32] = {}, fw[32] = {};
            Check(KELVOR_GetDeviceInfo(s, model, vendor, sn, fw, sizeof sn), "device info", s);
            Object doc;
            doc.Text("resource", inst.resource).Text("model", modelName).Text("modelText", Trim(model))
                .Text("vendor", Trim(vendor)).Text("serial", Trim(sn)).Text("firmware", Trim(fw));
            std::ostringstream text;
            text << "resource  " << inst.resource << "\nmodel     " << modelName << "\nvendor    "
                 << Trim(vendor) << "\nserial    " << Trim(sn) << "\nfirmware  " << Trim(fw) << "\n";
            const int slots = inst.facts ? inst.facts->slots : 0;
            std::vector<char> versions(static_cast<size_t>(slots + 1) * 10, '\0');
            if (slots > 0 && KELVOR_GetHWVersion(s, versions.data()) == 0) {
                std::vector<std::string> hw;
                for (int i = 0; i <= slots; ++i) {
                    std::string v(versions.data() + i * 10, strnlen(versions.data() + i * 10, 10));
                    hw.push_back(Quote(Trim(v)));
                    text << (i == 0 ? "hardware  main " : "          slot " + std::to_string(i) + " ")
                         << Trim(v) << "\n";
                }
                doc.Raw("hardware", Array(hw));
            }
            Print(o, doc.str(), text.str());
            return 0;
        }

        if (*init) {
            OpenCard(inst, o.card);
            Check(KELVOR_Init(s, o.card), "init", s);
            Print(o, OkJson("init"), "initialised " + inst.resource + ", card " + std::to_string(o.card));
            return 0;
        }

        if (*openCard) {
            int32_t opened = OpenCard(inst, o.card);
            Geometry g = CardGeometry(inst, opened);
            char size[16] = {};
            KELVOR_GetCardSize(g.type.c_str(), size);
            Print(o, Object().Number("card", opened).Text("type", g.type).Text("boardSize", size).str(),
                  "card " + std::to_string(opened) + ": " + g.type + " (" + size + " per board)");
            return 0;
        }

        if (*close || *open) {
            const bool closing = close->parsed();
            if (points.empty() && channels.empty())
                throw Failure{KELVOR_E_PARAMETER, closing ? "close" : "open",
                              "give crosspoints as ROW,COLUMN or --channel N"};
            std::vector<std::pair<int, int>> parsed;
            for (const auto &p : points) {
                int r = 0, c = 0;
                if (!ParsePoint(p, r, c))
                    throw Failure{KELVOR_E_PARAMETER, "crosspoint '" + p + "'", "expected ROW,COLUMN"};
                parsed.emplace_back(r, c);
            }
            OpenCard(inst, o.card);
            // Where the instrument can tell its crosspoint state, start from it, so that points
            // closed earlier stay closed.
            uint32_t current[4] = {};
            int32_t count = 0;
            if (KELVOR_GetPointState(s, &count, current) == 0 && count > 0)
                Check(KELVOR_OpMatrix(s, o.card, current, static_cast<uint32_t>(count)),
                      "restore the crosspoint state", s);
            for (auto [r, c] : parsed)
                Check(KELVOR_OpSwitch(s, o.card, 0, r, c, closing ? 1 : 0),
                      std::string(closing ? "close " : "open ") + std::to_string(r) + "," +
                          std::to_string(c),
                      s);
            for (int ch : channels)
                Check(KELVOR_OpSwitch(s, o.card, 1, ch, 0, closing ? 1 : 0),
                      std::string(closing ? "close" : "open") + " channel " + std::to_string(ch), s);
            Print(o, OkJson(closing ? "close" : "open"), "");
            return 0;
        }

        if (*matrix) {
            std::vector<std::string> tokens = words;
            if (!wordFile.empty()) {
                std::ifstream in(wordFile);
                std::string token;
                while (in >> token) {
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
            if (pattern.empty()) pattern.push_back(0);
            OpenCard(inst, o.card);
            Check(KELVOR_OpMatrix(s, o.card, pattern.data(), static_cast<uint32_t>(pattern.size())),
                  "set the pattern", s);
            Print(o, OkJson("matrix"), "");
            return 0;
        }

        if (*clear) {
            OpenCard(inst, o.card);
            Check(KELVOR_Clear(s, o.card), "clear", s);
            Print(o, OkJson("clear"), "");
            return 0;
        }

        if (*state) {
            OpenCard(inst, 0);
            Object doc;
            std::ostringstream text;
            uint32_t stateWords[4] = {};
            int32_t count = 0;
            int32_t pointStatus = KELVOR_GetPointState(s, &count, stateWords);
            static uint8_t relays[1024];
            int32_t relayCount = 0;
            int32_t relayStatus = KELVOR_GetRelayPosition(s, 0, &relayCount, relays);
            if (pointStatus == KELVOR_E_NOT_SUPPORTED && relayStatus == KELVOR_E_NOT_SUPPORTED)
                Check(pointStatus, "read the state of a " + modelName, s);
            if (pointStatus != KELVOR_E_NOT_SUPPORTED) {
                Check(pointStatus, "read the crosspoint state", s);
                Geometry g = CardGeometry(inst, 0);
                std::vector<uint32_t> ws(stateWords, stateWords + count);
                std::vector<std::string> closed;
                auto bit = [&](int p) {
                    return p / 32 < count && ((stateWords[p / 32] >> (p % 32)) & 1u) != 0;
                };
                text << "crosspoints (" << g.type << ", " << g.rows << " rows x " << g.columns
                     << " columns; X closed)\n    ";
                for (int c = 1; c <= g.columns; ++c) text << (c % 10);
                text << "\n";
                for (int r = 1; r <= g.rows; ++r) {
                    char label[16];
                    std::snprintf(label, sizeof label, "%3d ", r);
                    text << label;
                    for (int c = 1; c <= g.columns; ++c) {
                        const bool on = bit((r - 1) * g.columns + (c - 1));
                        text << (on ? 'X' : '.');
                        if (on) closed.push_back(Array(std::vector<int>{r, c}));
                    }
                    text << "\n";
                }
                std::vector<std::string> hexWords;
                for (uint32_t w : ws) hexWords.push_back(Quote(Hex(w)));
                doc.Text("cardType", g.type).Number("rows", g.rows).Number("columns", g.columns)
                    .Raw("words", Array(hexWords)).Raw("closed", Array(closed));
            }
            if (relayStatus != KELVOR_E_NOT_SUPPORTED) {
                Check(relayStatus, "read the relay positions", s);
                // QL713B and QL713H report one less than the positions they give.
                int n = relayCount + (inst.modelCode == KELVOR_MODEL_QL711 ? 0 : 1);
                n = std::clamp(n, 0, 712);
                std::vector<int> positions(relays, relays + n);
                doc.Raw("relays", Array(positions));
                text << "relays (1 closed)\n";
                for (int i = 0; i < n; ++i) {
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
            return 0;
        }

        if (*selftest) {
            InitBeforeCard(inst, kind);
            char text[512] = {};
            int32_t status = KELVOR_SelfTest(s, kind, text, sizeof text);
            if (status < 0) throw Failure{status, "self test", Trim(text)};
            Print(o, Object().Bool("passed", true).Text("text", Trim(text)).str(), Trim(text));
            return 0;
        }

        if (*loopback) {
            InitBeforeCard(inst, kind);
            int32_t values[32] = {};
            int32_t positions = 0;
            Check(KELVOR_SPILoopTestInfo(s, kind, values, &positions), "loop-back test", s);
            const int n = std::clamp(positions, 0, 21);
            std::vector<int32_t> v(values, values + n);
            std::string text;
            for (int i = 0; i < n; ++i) text += "position " + std::to_string(i) + ": " + std::to_string(values[i]) + "\n";
            Print(o, Object().Number("positions", positions).Raw("values", Array(v)).str(), text);
            return 0;
        }

        if (*boards) {
            int32_t values[32] = {};
            int32_t slots = 0;
            Check(KELVOR_BoardInPlaceInfo(s, values, &slots), "board query", s);
            // Binary models give slots + 1 values (bit i of the slot mask); QL711 one per slot;
            // QL713B/QL713H one value.
            int n = inst.facts && !inst.facts->scpi ? slots + 1
                    : inst.modelCode == KELVOR_MODEL_QL711 ? slots : 1;
            n = std::clamp(n, 0, 22);
            std::vector<int32_t> v(values, values + n);
            std::string text;
            for (int i = 0; i < n; ++i)
                text += "position " + std::to_string(i) + ": " + (values[i] ? "fitted" : "empty") + "\n";
            Print(o, Object().Number("slots", slots).Raw("values", Array(v)).str(), text);
            return 0;
        }

        if (*counters) {
            OpenCard(inst, 0);
            static int32_t values[KELVOR_MAX_RELAY_COUNTERS];
            int32_t count = 0;
            Check(KELVOR_GetRelayCount(s, 0, &count, values), "read the relay counters", s);
            int n = count + (inst.modelCode == KELVOR_MODEL_QL711 ? 0 : 1);
            n = std::clamp(n, 0, KELVOR_MAX_RELAY_COUNTERS);
            std::vector<int32_t> v(values, values + n);
            std::string text;
            for (int i = 0; i < n; ++i) text += "relay " + std::to_string(i + 1) + ": " + std::to_string(values[i]) + "\n";
            Print(o, Object().Raw("counters", Array(v)).str(), text);
            return 0;
        }

        if (*resetCounters) {
            if (resetRelay)
                Check(KELVOR_ResetSpecifeidRelayCount(s, resetSlot, *resetRelay), "reset the counter", s);
            else
                Check(KELVOR_ResetAllRelayCount(s), "reset the counters", s);
            Print(o, OkJson("reset-counters"), "");
            return 0;
        }

        if (*settings) {
            const bool anySet = setBaud || setGpib || setLanMode || setIp || setControl;
            if (anySet) {
                if (setBaud) Check(KELVOR_SetBaudRate(s, *setBaud), "set the baud rate", s);
                if (setGpib) Check(KELVOR_SetGPIBAddress(s, *setGpib), "set the GPIB address", s);
                if (setLanMode) {
                    uint32_t mode = (*setLanMode == "auto" || *setLanMode == "1") ? 1 : 0;
                    Check(KELVOR_SetLANMode(s, mode), "set the LAN mode", s);
                }
                if (setIp) Check(KELVOR_SetIPAddress(s, setIp->c_str()), "set the IP address", s);
                if (setControl) Check(KELVOR_SetControlMode(s, *setControl), "set the control mode", s);
                Print(o, OkJson("settings"), "");
                return 0;
            }
            // Each setting the model has; the others are null (not supported).
            Object doc;
            std::ostringstream text;
            auto number = [&](const char *key, const char *label, int32_t status, int32_t value) {
                if (status == KELVOR_E_NOT_SUPPORTED) {
                    doc.Null(key);
                    return;
                }
                Check(status, std::string("read the ") + label, s);
                doc.Number(key, value);
                text << label << ": " << value << "\n";
            };
            int32_t value = 0;
            int32_t st = KELVOR_GetBaudRate(s, &value);
            number("baudRate", "baud rate", st, value);
            st = KELVOR_GetGPIBAddress(s, &value);
            number("gpibAddress", "GPIB address", st, value);
            st = KELVOR_GetLANMode(s, &value);
            if (st == KELVOR_E_NOT_SUPPORTED) {
                doc.Null("lanMode");
            } else {
                Check(st, "read the LAN mode", s);
                doc.Text("lanMode", value ? "auto" : "manual");
                text << "LAN mode: " << (value ? "auto" : "manual") << "\n";
            }
            char ip[1024] = {};
            st = KELVOR_GetCOMMIPAddr(s, ip);
            if (st == KELVOR_E_NOT_SUPPORTED) {
                doc.Null("ipAddress");
            } else {
                Check(st, "read the IP address", s);
                doc.Text("ipAddress", Trim(ip));
                text << "IP address: " << Trim(ip) << "\n";
            }
            st = KELVOR_GetControlMode(s, &value);
            number("controlMode", "control mode", st, value);
            if (text.str().empty()) text << "(a " << modelName << " reports none of these settings)\n";
            Print(o, doc.str(), text.str());
            return 0;
        }

        if (*serial) {
            if (setSerial) {
                if (serialSlot)
                    Check(KELVOR_SetCardSN(s, setSerial->c_str(), hardware.c_str(), *serialSlot),
                          "write the serial number of slot " + std::to_string(*serialSlot), s);
                else
                    Check(KELVOR_SetSN(s, setSerial->c_str(), hardware.c_str()),
                          "write the serial number", s);
                Print(o, OkJson("serial"), "");
                return 0;
            }
            const int n = inst.facts ? inst.facts->slots + 1 : 2;
            int32_t serials[32] = {};
            Check(KELVOR_GetSN(s, serials, static_cast<uint64_t>(n)), "read the serial numbers", s);
            std::vector<int32_t> v(serials, serials + n);
            std::string text = "main    " + std::to_string(serials[0]) + "\n";
            for (int i = 1; i < n; ++i)
                text += "slot " + std::to_string(i) + "  " + std::to_string(serials[i]) + "\n";
            Print(o, Object().Number("main", serials[0]).Raw("serials", Array(v)).str(), text);
            return 0;
        }

        if (*update) {
            ProgressView view;
            view.draw = !noProgress && (forceProgress || ::isatty(STDERR_FILENO));
            std::signal(SIGINT, OnInterrupt);
            int32_t status = KELVOR_OnlineUpdateProgress(s, imagePath.c_str(), ReportProgress, &view);
            std::signal(SIGINT, SIG_DFL);
            if (view.draw && view.lastPercent >= 0) std::fputc('\n', stderr);
            if (status != 0 && gInterrupted)
                throw Failure{status, "update", "cancelled: the instrument holds a partial image"};
            Check(status, "update", s);
            Print(o, Object().Bool("ok", true).Text("operation", "update")
                         .Number("blocks", static_cast<long long>(view.reports)).str(),
                  "firmware image loaded");
            return 0;
        }

        if (*raw) {
            std::string bytes;
            if (rawHex) {
                std::istringstream in(rawData);
                std::string b;
                while (in >> b) {
                    char *end = nullptr;
                    unsigned long v = std::strtoul(b.c_str(), &end, 16);
                    if (b.empty() || b.size() > 2 || *end != '\0')
                        throw Failure{KELVOR_E_PARAMETER, "hex byte '" + b + "'", "expected 00..FF"};
                    bytes += static_cast<char>(v);
                }
            } else {
                bytes = rawData + (rawNoNewline ? "" : "\n");
            }
            uint32_t written = 0;
            int32_t status = KELVOR_viWrite(s, reinterpret_cast<const uint8_t *>(bytes.data()),
                                            static_cast<uint32_t>(bytes.size()), &written);
            Check(status, "write", s);
            if (!rawQuery) {
                Print(o, Object().Number("written", written).str(), "");
                return 0;
            }
            static uint8_t reply[65536];
            uint32_t got = 0;
            status = KELVOR_viRead(s, reply, sizeof reply, &got);
            Check(status, "read", s);
            std::string replyText(reinterpret_cast<char *>(reply), got);
            std::string shown;
            if (rawHex) {
                for (size_t i = 0; i < replyText.size(); ++i) {
                    char h[4];
                    std::snprintf(h, sizeof h, "%02X", static_cast<uint8_t>(replyText[i]));
                    shown += (i ? " " : "") + std::string(h);
                }
            } else {
                shown = replyText;
                while (!shown.empty() && (shown.back() == '\n' || shown.back() == '\r')) shown.pop_back();
            }
            Print(o, Object().Number("written", written).Text("reply", shown).str(), shown);
            return 0;
        }
    } catch (const Failure &f) {
        std::fprintf(stderr, "kelvor: %s: %s (%d)%s%s\n", f.what.c_str(), MessageOf(f.status).c_str(),
                     f.status, f.detail.empty() ? "" : ": ", f.detail.c_str());
        if (o.json)
            std::cout << Object().Bool("ok", false).Number("status", f.status)
                             .Text("message", MessageOf(f.status)).Text("operation", f.what)
                             .Text("detail", f.detail).str()
                      << "\n";
        return 1;
    }
    return 0;
}

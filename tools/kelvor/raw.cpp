// raw: bytes to the instrument as they are, and its reply with --query.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>

#include "commands.h"

namespace kelvor_cli {

Runner DefineRaw(CLI::App &sub, Options &) {
    struct Given {
        std::string data;
        bool query = false, hex = false, noNewline = false;
    };
    // CLI11 fills the options into this shared Given when it parses; the runner reads them
    // afterwards.
    auto given = std::make_shared<Given>();
    sub.add_option("data", given->data,
                   "text to write (a line feed is added), or hex bytes with --hex")
        ->required();
    sub.add_flag("-q,--query", given->query, "read the reply after writing");
    sub.add_flag("-x,--hex", given->hex, "data and reply as hex bytes (\"0B 00 00 00\")");
    sub.add_flag("-n,--no-newline", given->noNewline, "add no line feed to text data");
    return [given](const Options &o, const Instrument &inst) {
        const uint32_t s = inst.session;
        const Given &g = *given;
        std::string bytes;
        // The hex data is split on whitespace, and each token must be one or two hex digits: "0B
        // 00" gives two bytes, while "1FF" fails the size test and "G1" fails the end test.
        if (g.hex) {
            std::istringstream in(g.data);
            std::string b;
            while (in >> b) {
                char *end = nullptr;
                unsigned long v = std::strtoul(b.c_str(), &end, 16);
                if (b.empty() || b.size() > 2 || *end != '\0')
                    throw Failure{KELVOR_E_PARAMETER, "hex byte '" + b + "'", "expected 00..FF"};
                bytes += static_cast<char>(v);
            }
        } else {
            // Text is sent as given, with a line feed added unless -n is set.
            bytes = g.data + (g.noNewline ? "" : "\n");
        }
        uint32_t written = 0;
        int32_t status = KELVOR_viWrite(s, reinterpret_cast<const uint8_t *>(bytes.data()),
                                        static_cast<uint32_t>(bytes.size()), &written);
        Check(status, "write", s);
        // Without --query, only the written count is reported, and nothing is printed in text
        // mode.
        if (!g.query) {
            Print(o, Object().Number("written", written).str(), "");
            return;
        }
        // One read takes at most 65536 bytes; the buffer is static, so it stays off the stack.
        static uint8_t reply[65536];
        uint32_t got = 0;
        status = KELVOR_viRead(s, reply, sizeof reply, &got);
        Check(status, "read", s);
        std::string replyText(reinterpret_cast<char *>(reply), got);
        std::string shown;
        // Each reply byte becomes two uppercase hex digits, separated by single spaces, as in "0B
        // 00".
        if (g.hex) {
            for (size_t i = 0; i < replyText.size(); ++i) {
                char h[4];
                std::snprintf(h, sizeof h, "%02X", static_cast<uint8_t>(replyText[i]));
                shown += (i ? " " : "") + std::string(h);
            }
        } else {
            shown = replyText;
            // Trailing CR and LF characters are dropped from text replies only; hex mode shows
            // every byte.
            while (!shown.empty() && (shown.back() == '\n' || shown.back() == '\r'))
                shown.pop_back();
        }
        // The JSON "reply" holds the same shown form as the text output.
        Print(o, Object().Number("written", written).Text("reply", shown).str(), shown);
    };
}

}  // namespace kelvor_cli

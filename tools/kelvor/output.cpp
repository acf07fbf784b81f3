// Failures, their report, and the JSON and text output of the kelvor tool.
#include <cstdio>
#include <iostream>

#include "cli.h"

namespace kelvor_cli {

std::string MessageOf(int32_t status) {
    // Codes from KELVOR_E_VISA_API to KELVOR_E_SEND_FAIL are the library's own. Its message table
    // is tried first.
    if (status >= KELVOR_E_VISA_API && status <= KELVOR_E_SEND_FAIL) {
        char text[128] = {};
        if (KELVOR_ErrorCodeToMessage(status, text, sizeof text) == 0 && text[0] != '\0')
            return text;
        // This switch serves only when the table gives an empty text or a nonzero status.
        switch (status) {  // codes whose table entry has no text of its own
            case KELVOR_E_NOT_SUPPORTED:
                return "Not supported by this model or firmware";
            case KELVOR_E_ADAPTER:
                return "The instrument's adapter reported a failure";
            case KELVOR_E_GPIB_ADDRESS:
                return "GPIB address out of range (1..30)";
            case KELVOR_E_BAUD_RATE:
                return "Baud rate not supported";
            case KELVOR_E_LAN_MODE:
                return "LAN mode not valid";
            case KELVOR_E_INSTRUMENT_ERROR:
                return "The instrument reported an error";
            default:
                return "error " + std::to_string(status);
        }
    }
    // This code lies outside the library range, so it gets its own text here.
    if (status == KELVOR_RESOURCE_LOCKED)
        return "The instrument is in use: another program holds it locked (try again when it "
               "is done)";
    char text[64];
    // Statuses below the library range are shown as the hex of their 32-bit pattern.
    if (status < KELVOR_E_VISA_API) {
        std::snprintf(text, sizeof text, "VISA status 0x%08X", static_cast<uint32_t>(status));
        return text;
    }
    // Any status not caught above, including every one at zero or above, ends up here.
    return "failed with status " + std::to_string(status);
}

int32_t Check(int32_t status, const std::string &what, uint32_t session) {
    // Status values of zero or more come back unchanged, so callers can use a positive result;
    // only negative values throw.
    if (status >= 0) return status;
    Failure failure{status, what, {}};
    // Only an instrument error on a real session (nonzero) asks for the instrument's own text, and
    // the failure keeps no detail if that request fails.
    if (status == KELVOR_E_INSTRUMENT_ERROR && session != 0) {
        char text[256] = {};
        if (KELVOR_GetLastError(session, text, sizeof text) == 0) failure.detail = text;
    }
    throw failure;
}

std::string Quote(const std::string &text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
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

std::string Trim(const std::string &text) {
    size_t b = text.find_first_not_of(" \t\r\n");
    // Text that is all whitespace, or empty, gives an empty string.
    if (b == std::string::npos) return "";
    size_t e = text.find_last_not_of(" \t\r\n");
    return text.substr(b, e - b + 1);
}

void Print(const Options &o, const std::string &json, const std::string &text) {
    // With --json, the JSON is always printed; otherwise only nonempty text is printed, with a
    // line feed added when it lacks one.
    if (o.json)
        std::cout << json << "\n";
    else if (!text.empty())
        std::cout << text << (text.back() == '\n' ? "" : "\n");
}

std::string OkJson(const std::string &operation) {
    return Object().Bool("ok", true).Text("operation", operation).str();
}

void Report(const Options &o, const Failure &f) {
    // The message always goes to stderr, with the detail after a colon when there is one; with
    // --json, a failure object also goes to stdout.
    std::fprintf(stderr, "kelvor: %s: %s (%d)%s%s\n", f.what.c_str(), MessageOf(f.status).c_str(),
                 f.status, f.detail.empty() ? "" : ": ", f.detail.c_str());
    if (o.json)
        std::cout << Object()
                         .Bool("ok", false)
                         .Number("status", f.status)
                         .Text("message", MessageOf(f.status))
                         .Text("operation", f.what)
                         .Text("detail", f.detail)
                         .str()
                  << "\n";
}

}  // namespace kelvor_cli

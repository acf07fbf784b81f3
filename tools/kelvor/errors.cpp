// errors: the message of a status code, with no instrument.
#include <memory>

#include "commands.h"

namespace kelvor_cli {

Runner DefineErrors(CLI::App &sub, Options &) {
    // The shared vector is filled at parse time and read by the runner, which needs no instrument.
    auto given = std::make_shared<std::vector<int32_t>>();
    sub.add_option("codes", *given, "status codes, for example -10012");
    return [given](const Options &o, const Instrument &) {
        std::vector<int32_t> codes = *given;
        // With no codes given, every code from KELVOR_E_SEND_FAIL down to KELVOR_E_VISA_API is
        // listed, the same range MessageOf treats as the library's codes.
        if (codes.empty())
            for (int32_t c = KELVOR_E_SEND_FAIL; c >= KELVOR_E_VISA_API; --c) codes.push_back(c);
        std::vector<std::string> items;
        std::string text;
        for (int32_t c : codes) {
            char message[128] = {};
            int32_t status = KELVOR_ErrorCodeToMessage(c, message, sizeof message);
            if (status < 0) Check(status, "message of " + std::to_string(c));
            // When the library returns an empty text, MessageOf supplies one.
            std::string m = message[0] ? message : MessageOf(c);
            items.push_back(Object().Number("code", c).Text("message", m).str());
            text += std::to_string(c) + "  " + m + "\n";
        }
        // One code prints a single JSON object; any other count prints an array.
        Print(o, codes.size() == 1 ? items[0] : Array(items), text);
    };
}

}  // namespace kelvor_cli

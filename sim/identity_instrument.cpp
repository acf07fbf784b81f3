/*
 * Splits each message at newlines, drops a trailing carriage return, and queues the identity line
 * for each line that is exactly "*IDN?".
 */
#include "identity_instrument.h"

namespace sim {

void IdentityInstrument::Handle(std::string_view message) {
    size_t start = 0;
    while (start < message.size()) {
        size_t end = message.find('\n', start);
        if (end == std::string_view::npos) end = message.size();
        std::string_view line = message.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line == "*IDN?") Reply(identity_ + "\n");
        start = end + 1;
    }
}

}  // namespace sim

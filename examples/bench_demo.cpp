// A first look at Kelvor: discovers the instruments that kelvor-sim serves, prints who they are,
// then closes a few crosspoints on each matrix model and reads them back — through the library
// where the instrument can report them, and as the simulated instrument saw them.
//
// Run it through scripts/demo.sh, which starts the simulator and sets KELVOR_VISA_RESOURCES
// and KELVOR_SIM_CONTROL_PORT.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "kelvor.h"

namespace {

using Json = nlohmann::json;

// Uses the library's own text only when the conversion succeeds and the status is at or above
// KELVOR_E_VISA_API. Any other status, such as one passed through from VISA, is shown as "VISA
// status N".
std::string Message(int32_t status) {
    char text[128];
    if (KELVOR_ErrorCodeToMessage(status, text, sizeof text) == 0 && status >= KELVOR_E_VISA_API)
        return text;
    return "VISA status " + std::to_string(status);
}

// Only the matrix model codes have a name here. Any other code gives nullptr, which both IsMatrix
// and ModelText rely on.
const char *ModelName(uint16_t code) {
    switch (code) {
        case KELVOR_MODEL_QL710: return "QL710";
        case KELVOR_MODEL_QL710B: return "QL710B";
        case KELVOR_MODEL_QL711: return "QL711";
        case KELVOR_MODEL_QL712: return "QL712";
        case KELVOR_MODEL_QL713: return "QL713";
        case KELVOR_MODEL_QL713B: return "QL713B";
        case KELVOR_MODEL_QL713H: return "QL713H";
        default: return nullptr;
    }
}

bool IsMatrix(uint16_t code) { return ModelName(code) != nullptr; }

// The model's name, or its code for the instruments the library knows by name only.
std::string ModelText(uint16_t code) {
    if (const char *name = ModelName(code)) return name;
    char text[24];
    // The code is printed as four hex digits: 0x1A2 prints as "code 01A2".
    std::snprintf(text, sizeof text, "code %04X", code);
    return text;
}

// Asks kelvor-sim's control channel for an instrument's state.
Json SimulatorState(const std::string &resource) {
    // Returns a null Json when KELVOR_SIM_CONTROL_PORT is unset, the resource holds no "::inst",
    // the connect or write fails, or the reply is not an object whose "ok" is true.
    const char *port = std::getenv("KELVOR_SIM_CONTROL_PORT");
    size_t a = resource.find("::inst");
    if (port == nullptr || a == std::string::npos) return {};
    // The name runs from "inst" to the next "::", because a+2 skips only the two colons. So
    // "X::inst3::INSTR" asks for "inst3".
    std::string name = resource.substr(a + 2, resource.find("::", a + 2) - a - 2);
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(std::atoi(port)));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        close(fd);
        return {};
    }
    // The request is one JSON object on one line, ended by a newline.
    std::string request = Json{{"op", "state"}, {"instrument", name}}.dump() + "\n";
    if (write(fd, request.data(), request.size()) < 0) {
        close(fd);
        return {};
    }
    std::string answer;
    char chunk[4096];
    ssize_t n;
    // Reads until a newline has arrived, or until read returns 0 or fails.
    while (answer.find('\n') == std::string::npos && (n = read(fd, chunk, sizeof chunk)) > 0)
        answer.append(chunk, static_cast<size_t>(n));
    close(fd);
    // With exceptions off, bad text parses to a discarded value, which is not an object. A garbled
    // reply then gives null instead of throwing.
    Json parsed = Json::parse(answer, nullptr, false);
    return parsed.is_object() && parsed.value("ok", false) ? parsed["state"] : Json{};
}

// {{1,1},{2,3}} becomes "1!1 2!3". An empty list prints as "(none)".
std::string Points(const std::vector<std::pair<int, int>> &points) {
    std::string out;
    for (auto [row, column] : points)
        out += (out.empty() ? "" : " ") + std::to_string(row) + "!" + std::to_string(column);
    return out.empty() ? "(none)" : out;
}

// The session starts at 0, and the second loop skips any entry whose session is still 0. Serial,
// firmware and cards are filled in only for matrix models.
struct Instrument {
    std::string resource;
    uint16_t model;
    uint32_t session = 0;
    std::string serial, firmware, cards;
};

}  // namespace

int main() {
    char version[16];
    KELVOR_GetLibVersion(version);
    std::printf("Kelvor %s\n\nSearching all buses...\n", version);
    KELVOR_InstrumentListEntry list[32];
    int32_t count = 0;
    int32_t status = KELVOR_FindRsrc(list, &count);
    if (status < 0) {
        std::printf("search failed: %s\n", Message(status).c_str());
        return 1;
    }
    std::vector<Instrument> found;
    for (int32_t i = 0; i < count; ++i) found.push_back({list[i].resourceName, list[i].modelCode});
    std::printf("%d instruments found.\n\n", count);

    for (Instrument &in : found) {
        // An instrument that fails to connect is still listed in the table, with empty fields.
        if (KELVOR_Connect(in.resource.c_str(), &in.session) != 0) continue;
        if (!IsMatrix(in.model)) continue;  // known by name only: nothing more to ask
        char model[16] = "", vendor[16] = "", serial[32] = "", firmware[32] = "";
        if (KELVOR_GetDeviceInfo(in.session, model, vendor, serial, firmware, sizeof serial) == 0) {
            in.serial = serial;
            in.firmware = firmware;
        }
        while (!in.serial.empty() && in.serial.front() == ' ') in.serial.erase(0, 1);
        KELVOR_Init(in.session, 0);  // before card open this reports the missing board
        int32_t opened = -1;
        bool ql710 = in.model == KELVOR_MODEL_QL710 || in.model == KELVOR_MODEL_QL710B;
        // QL710 and QL710B are probed on cards 0 to 2; every other model only on card 0.
        for (int32_t card = 0; card < (ql710 ? 3 : 1); ++card) {
            char name[16] = "";
            // A card is listed only when both the open and the type query succeed. It is added as
            // "name (size)", with entries joined by ", ".
            if (KELVOR_OpenSpecifiedCard(in.session, card, &opened) == 0 &&
                KELVOR_GetCardType(in.session, static_cast<uint32_t>(card), name) == 0) {
                char size[16] = "";
                KELVOR_GetCardSize(name, size);
                in.cards += (in.cards.empty() ? "" : ", ") + std::string(name) + " (" + size + ")";
            }
        }
        KELVOR_Init(in.session, 0);
    }

    std::printf("%-34s %-10s %-12s %-9s %s\n", "RESOURCE", "MODEL", "SERIAL", "FIRMWARE",
                "CARDS");
    for (const Instrument &in : found)
        std::printf("%-34s %-10s %-12s %-9s %s\n", in.resource.c_str(), ModelText(in.model).c_str(),
                    in.serial.c_str(), in.firmware.c_str(), in.cards.c_str());

    std::printf("\nClosing crosspoints (row!column) and reading them back:\n");
    for (const Instrument &in : found) {
        if (!IsMatrix(in.model) || in.session == 0) continue;
        // Points are 1-based row!column pairs. A QL712 gets a fourth point, 10!100.
        std::vector<std::pair<int, int>> points = {{1, 1}, {2, 3}, {3, 5}};
        if (in.model == KELVOR_MODEL_QL712) points.push_back({10, 100});
        std::string failure;
        for (auto [row, column] : points) {
            int32_t s = KELVOR_OpSwitch(in.session, 0, 0, row, column, 1);
            // Only the first failing status is reported; the remaining points are still tried.
            if (s != 0 && failure.empty()) failure = Message(s);
        }
        std::printf("  %-7s closed %-22s", ModelText(in.model).c_str(), Points(points).c_str());
        if (!failure.empty()) std::printf(" failed: %s", failure.c_str());
        // Only QL713B and QL713H are read back through the library.
        if (in.model == KELVOR_MODEL_QL713B || in.model == KELVOR_MODEL_QL713H) {
            uint32_t words[4] = {};
            int32_t n = 0;
            if (KELVOR_GetPointState(in.session, &n, words) == 0) {
                std::vector<std::pair<int, int>> back;
                for (int32_t w = 0; w < n; ++w)
                    for (int b = 0; b < 32; ++b)
                        if (words[w] >> b & 1u) back.push_back({(w * 32 + b) / 12 + 1, (w * 32 + b) % 12 + 1});
                std::printf(" library reads %-20s", Points(back).c_str());
            }
        }
        Json state = SimulatorState(in.resource);
        std::vector<std::pair<int, int>> seen;
        if (state.contains("closed"))
            for (const Json &p : state["closed"]) seen.push_back({p[0].get<int>(), p[1].get<int>()});
        // Also prints "(no simulator)" when the reply had no "state".
        std::printf(" instrument has %s\n", state.is_null() ? "(no simulator)" : Points(seen).c_str());
        KELVOR_Clear(in.session, 0);
    }
    return 0;
}

// What the end-to-end tests share: the simulator's control channel, the bench as discovery found
// it, and the steps every user path begins with.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "kelvor.h"

namespace e2e {

using Json = nlohmann::json;

// A client of kelvor-sim's control channel (TCP on 127.0.0.1:$KELVOR_SIM_CONTROL_PORT, one JSON
// line per command and per answer).
class SimControl {
public:
    // The answer's "ok" is checked: a refused command fails the calling test.
    static Json Send(const Json &command);

    static Json List() { return Send({{"op", "list"}})["instruments"]; }
    static Json State(const std::string &instrument) {
        return Send({{"op", "state"}, {"instrument", instrument}})["state"];
    }
    static void Faults(const std::string &instrument, const Json &faults) {
        Send({{"op", "faults"}, {"instrument", instrument}, {"faults", faults}});
    }
    static void Configure(const std::string &instrument, const Json &settings) {
        Send({{"op", "configure"}, {"instrument", instrument}, {"settings", settings}});
    }
};

struct BenchInstrument {
    std::string name;      // device name on the simulator (inst0, ...)
    std::string model;     // QL710, ...
    std::string resource;  // TCPIP0::127.0.0.1::inst0::INSTR
};

// The instruments of the running simulator, and what the library's search found at start-up.
struct Bench {
    std::vector<BenchInstrument> instruments;
    std::vector<KELVOR_InstrumentListEntry> found;
    int32_t searchStatus = 0;
};
const Bench &TheBench();
const BenchInstrument &Find(const std::string &model);

// Crosspoints as (row, column), 1-based.
using Points = std::vector<std::pair<int, int>>;

// The pattern words of `points` on a card of `columns` columns per row.
std::vector<uint32_t> Pattern(const Points &points, int columns, size_t words);
// The closed crosspoints the simulator reports for an instrument, sorted.
Points ClosedPoints(const std::string &instrument);
Points Sorted(Points points);
// `count` distinct crosspoints picked at random (the same ones for the same seed).
Points RandomPoints(int rows, int columns, size_t count, uint32_t seed);

// A firmware image of `size` bytes in a temporary file, and its SHA-256 (lower-case hex).
struct Image {
    std::string path;
    std::string sha256;
    size_t size;
};
Image MakeImage(size_t size, uint32_t seed);
void RemoveImage(const Image &image);

// Every test starts with a bench free of faults and reaches its instrument as a user does.
class EndToEnd : public ::testing::Test {
protected:
    void SetUp() override;

    // KELVOR_Connect to the bench's instrument of `model`.
    uint32_t Connect(const std::string &model);
    // Connect, Init, open card 0, Init again: the start of every user path.
    uint32_t Ready(const std::string &model);
    // A user path through a firmware update of a 1 MiB image that the simulator confirms.
    void UpdateFirmware(uint32_t session, const std::string &model);
};

}  // namespace e2e

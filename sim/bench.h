// A bench: the simulated instruments kelvor-sim serves, from a JSON file.
//   {"instruments": [{"model": "QL712", "serial": "12345678", "firmware": "1.00", ...}, ...]}
// Each instrument gets the LAN device name instN in bench order unless it names its own.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "instrument.h"

namespace sim {

struct Bench {
    std::vector<std::unique_ptr<Instrument>> instruments;
    std::mutex mutex;  // guards every instrument: the RPC loop and the control channel share them

    Instrument *Find(const std::string &name);
};

Json DefaultBenchJson();
// Throws std::exception with a readable message on a malformed file.
void LoadBench(const Json &description, Bench &bench);
Json ReadJsonFile(const std::string &path);

}  // namespace sim

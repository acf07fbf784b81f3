// A bench: the simulated instruments kelvor-sim serves, from a JSON file.
//   {"instruments": [{"model": "QL712", "serial": "12345678", "firmware": "1.00", ...}, ...]}
// Each instrument gets the LAN device name instN in bench order unless it names its own.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "instrument.h"

namespace sim {

struct Bench {
    std::vector<std::unique_ptr<Instrument>> instruments;
    // Guards every instrument: the transports' threads and the control channel share them. Held
    // only while an instrument is touched, never while waiting for a reply or for a peer.
    std::mutex mutex;
    // Notified (with the mutex held or just released) whenever an instrument may have a reply
    // sooner than it had: a VXI-11 read waits on it for its instrument's next reply.
    std::condition_variable changed;

    Instrument *Find(const std::string &name);
};

Json DefaultBenchJson();
// Throws std::exception with a readable message on a malformed file.
void LoadBench(const Json &description, Bench &bench);
Json ReadJsonFile(const std::string &path);

}  // namespace sim

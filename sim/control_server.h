// The control channel of kelvor-sim: a TCP port on 127.0.0.1 that takes one JSON command per
// line and answers one JSON line. Each connection is served on a thread of its own, so a client
// that stalls holds up no other. Commands:
//   {"op":"list"}                                         the instruments and their resources,
//                                                         and "links": the VXI-11 links open
//                                                         (each instrument's own count too, and
//                                                         whether a VXI-11 link holds its lock)
//   {"op":"state","instrument":"inst0"}                   an instrument's state, among it the
//                                                         VXI-11 lock: "locked", "lockLink" (the
//                                                         holder's link id, 0 for none) and
//                                                         "lockRefusals" (calls refused with
//                                                         "device locked by another link")
//   {"op":"faults","instrument":"inst0","faults":{...}}   set faults ("clear" resets them):
//       noReply, ffReply, refuseBlock, scpiErrorAfter, dropConnection, delayMs, lateMs
//       (see Faults in instrument.h)
//   {"op":"configure","instrument":"inst0","settings":{...}}  change settings at run time
// Answers are {"ok":true,...} or {"ok":false,"error":"..."}.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "bench.h"

namespace sim {

class ControlServer {
public:
    explicit ControlServer(Bench &bench) : bench_(bench) {}
    ~ControlServer();
    bool Start(std::string &error);
    void Stop();
    uint16_t Port() const { return port_; }

    // Handles one command (also used in-process by tests).
    static Json Handle(Bench &bench, const Json &command);

private:
    struct Client {
        int fd = -1;
        std::thread thread;
        std::atomic<bool> finished{false};
    };
    void Accept();
    void Serve(Client &client);
    void Reap(bool all);

    Bench &bench_;
    int socket_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex clientsMutex_;
    std::list<std::unique_ptr<Client>> clients_;
};

}  // namespace sim

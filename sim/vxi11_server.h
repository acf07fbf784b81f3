// Serves the instruments of a bench over the VXI-11 core channel on 127.0.0.1, registered with
// the portmapper, one LAN device name per instrument (inst0, inst1, ...).
#pragma once

#include <cstdint>
#include <string>

#include "bench.h"

namespace sim {

class Vxi11Server {
public:
    explicit Vxi11Server(Bench &bench) : bench_(bench) {}
    ~Vxi11Server();

    // Binds, listens and registers with the portmapper; false with a message on failure.
    bool Start(std::string &error);
    // Serves requests for up to `timeoutMs`.
    void Poll(int timeoutMs);
    // Unregisters from the portmapper.
    void Stop();
    uint16_t Port() const { return port_; }

private:
    Bench &bench_;
    int socket_ = -1;
    uint16_t port_ = 0;
    bool registered_ = false;
};

}  // namespace sim

// Serves the instruments of a bench over the VXI-11 core channel on 127.0.0.1, registered with
// the portmapper, one LAN device name per instrument (inst0, inst1, ...).
//
// Each accepted connection is served by a thread of its own, which reads its RPC records,
// decodes and answers them one after the other: a client that stops in the middle of a record,
// or a device_read waiting for a late reply, holds up nothing but its own connection. A link
// belongs to the connection that created it and is freed when that connection goes.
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

// libtirpc decodes the padding after opaque data into one static scratch buffer: whatever in
// this process decodes XDR on several threads at once holds this lock while it decodes (a few
// microseconds: never while waiting for a peer).
std::mutex &XdrDecodeLock();

class Vxi11Server {
public:
    explicit Vxi11Server(Bench &bench);
    ~Vxi11Server();
    Vxi11Server(const Vxi11Server &) = delete;
    Vxi11Server &operator=(const Vxi11Server &) = delete;

    // Binds, listens, registers with the portmapper (unless told not to: in-process tests reach
    // Port() directly) and serves on threads of its own until Stop(); false with a message on
    // failure.
    bool Start(std::string &error, bool registerWithPortmapper = true);
    // Closes every connection, waits for their threads and unregisters from the portmapper.
    void Stop();
    uint16_t Port() const { return port_; }
    // Connections being served right now.
    size_t Connections();

    struct Connection;

private:
    void AcceptLoop();
    void Serve(Connection &connection);
    void ReapFinished();

    Bench &bench_;
    int socket_ = -1;
    uint16_t port_ = 0;
    bool registered_ = false;
    std::atomic<bool> stop_{false};
    std::atomic<int> nextLid_{1};
    std::thread acceptThread_;
    std::mutex connectionsMutex_;
    std::list<std::unique_ptr<Connection>> connections_;
};

}  // namespace sim

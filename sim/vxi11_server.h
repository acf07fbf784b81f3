// Serves the instruments of a bench over the VXI-11 core channel on 127.0.0.1, registered with
// the portmapper, one LAN device name per instrument (inst0, inst1, ...).
//
// Each accepted connection is served by a thread of its own, which reads its RPC records,
// decodes and answers them one after the other: a client that stops in the middle of a record,
// or a device_read waiting for a late reply, holds up nothing but its own connection. A link
// belongs to the connection that created it and is freed when that connection goes.
//
// Locking, as instruments do it: an instrument's lock belongs to one link (device_lock, or
// create_link with lockDevice). While a link holds it, the calls of every other link to that
// instrument (device_write, device_read, device_readstb, device_clear, device_trigger,
// device_remote, device_local, device_lock, create_link with lockDevice), on this connection or
// another, fail with error 11 ("device locked by another link") at once, or, when they set the
// waitlock flag (create_link with lockDevice always does), wait for the lock up to their
// lock_timeout and then go on (or fail with 11 when the time is up). A wait holds up no other
// link and no other instrument. device_lock by the holder itself also fails with 11 (locks do
// not nest); device_unlock by a link without the lock fails with 12 ("no lock held by this
// link"). destroy_link, and a connection that goes (closed, reset, its client killed), release
// the locks of its links; a client that goes while its call waits is noticed within 100 ms.
// A device_read that waits for a reply ends with 11 when another link takes the lock meanwhile,
// and leaves the replies to the holder. The lock guards the VXI-11 channel only: an instrument
// also served on a serial line or a raw port takes messages there whoever holds it.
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
    // failure. One server per machine: when the portmapper already has a VXI-11 registration
    // whose port accepts connections (another simulator serving), Start fails and leaves it
    // alone; a registration whose port refuses connections (a simulator that was killed) is
    // taken over.
    bool Start(std::string &error, bool registerWithPortmapper = true);
    // Closes every connection, waits for their threads and unregisters from the portmapper
    // (only while the registration is still this server's).
    void Stop();
    uint16_t Port() const { return port_; }
    // Connections being served right now.
    size_t Connections();

    struct Connection;

private:
    bool Register(std::string &error);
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

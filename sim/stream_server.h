// Serves instruments of a bench over byte streams: a pseudo-terminal standing in for a serial
// line (ASRL/dev/pts/N::INSTR) and a raw TCP port on 127.0.0.1 (TCPIP0::127.0.0.1::PORT::SOCKET).
// How messages and replies are framed on a stream is described in stream_server.cpp.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench.h"

namespace sim {

class StreamServer {
public:
    explicit StreamServer(Bench &bench);
    ~StreamServer();
    StreamServer(const StreamServer &) = delete;
    StreamServer &operator=(const StreamServer &) = delete;

    // A pseudo-terminal for `instrument`, listening at `baud` (0: the instrument's own
    // "baudRate" setting when it has one, else 115200). Gives its ASRL resource name.
    bool AddSerial(const std::string &instrument, uint32_t baud, std::string &resource,
                   std::string &error);
    // A TCP listener on 127.0.0.1 (a free port) for `instrument`. Gives its SOCKET resource name.
    bool AddSocket(const std::string &instrument, std::string &resource, std::string &error);

    // Serves every added stream on a thread of its own until Stop().
    void Start();
    void Stop();

    struct Port;

private:
    void Run();

    Bench &bench_;
    std::vector<std::unique_ptr<Port>> ports_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
};

}  // namespace sim

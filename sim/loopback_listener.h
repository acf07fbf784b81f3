#pragma once

#include <cstdint>
#include <string>

namespace sim {

// A TCP socket listening on 127.0.0.1 at a port the system picks. Returns the descriptor and
// the port, or -1 with a message in `error` (nothing left open then).
int ListenOnLoopback(int backlog, uint16_t &port, std::string &error);

}  // namespace sim

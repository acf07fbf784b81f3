// A VXI-11 core-channel link to one LAN device (TCPIP INSTR).
#pragma once

#include <cstdint>

#include "visa/visa_types.h"

namespace kelvor::visa {

struct Vxi11Link;

// True when this build can reach LAN instruments.
bool Vxi11Available();

// Connects to `host` through its portmapper and creates a link to `device`. The time-out bounds
// each call; on failure returns a negative VISA status and leaves `*link` null.
ViStatus Vxi11Open(const char *host, const char *device, uint32_t timeoutMs, Vxi11Link **link);

ViStatus Vxi11Write(Vxi11Link *link, const unsigned char *data, ViUInt32 count, ViUInt32 *written,
                    uint32_t timeoutMs);

// Reads until the device ends its message, the termination character (when `termCharEnabled`)
// or `count` bytes: VISA's success, term-char or max-count status; a time-out gives the VISA
// time-out status with what arrived so far counted in `*read`.
ViStatus Vxi11Read(Vxi11Link *link, unsigned char *buffer, ViUInt32 count, ViUInt32 *read,
                   uint32_t timeoutMs, bool termCharEnabled, char termChar);

ViStatus Vxi11Clear(Vxi11Link *link, uint32_t timeoutMs);

// Destroys the link and the connection.
void Vxi11Close(Vxi11Link *link);

}  // namespace kelvor::visa

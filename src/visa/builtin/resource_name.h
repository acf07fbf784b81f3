// Parsing of VISA resource names for the built-in VISA.
#pragma once

#include <cstdint>
#include <string_view>

namespace kelvor::visa {

enum class ResourceKind { Invalid, TcpipInstr, TcpipSocket, Serial, Gpib, Usb };

struct ResourceName {
    ResourceKind kind = ResourceKind::Invalid;
    unsigned board = 0;
    char host[256] = {};    // TCPIP: host name or address
    char device[64] = {};   // TCPIP INSTR: LAN device name ("inst0" when not given)
    uint16_t port = 0;      // TCPIP SOCKET
    unsigned serialIndex = 0;  // ASRLn
    char path[256] = {};       // ASRL/dev/...: the device path
};

// Understood forms (case-insensitive keywords):
//   TCPIP[board]::host[::device]::INSTR     VXI-11
//   TCPIP[board]::host::port::SOCKET        raw TCP
//   ASRLn::INSTR, ASRL/dev/path::INSTR      serial lines
//   GPIB..., USB...                         recognised, not reachable by the built-in VISA
bool ParseResourceName(std::string_view text, ResourceName &out);

// True when two names designate the same resource as VISA compares them: keywords, host and
// LAN device names without regard to case, "TCPIP" the same as "TCPIP0", a LAN device name left
// out the same as "inst0". Host names are compared as written (no look-up); serial device paths
// exactly. Texts that are no resource names are compared as text without regard to case.
bool SameResource(std::string_view a, std::string_view b);

}  // namespace kelvor::visa

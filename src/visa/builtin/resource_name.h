// Parsing of VISA resource names for the built-in VISA.
#pragma once

#include <cstdint>
#include <string_view>

namespace kelvor::visa {

// UsbInstr: a well-formed USBTMC name (below); Usb: any other name that starts with USB (RAW
// resources, names of other VISAs' forms), recognised and never reachable by the built-in VISA.
enum class ResourceKind { Invalid, TcpipInstr, TcpipSocket, Serial, Gpib, Usb, UsbInstr };

inline constexpr int kUsbFirstInterface = -1;  // a USB name without an interface number

struct ResourceName {
    ResourceKind kind = ResourceKind::Invalid;
    unsigned board = 0;
    char host[256] = {};       // TCPIP: host name or address
    char device[64] = {};      // TCPIP INSTR: LAN device name ("inst0" when not given)
    uint16_t port = 0;         // TCPIP SOCKET
    unsigned serialIndex = 0;  // ASRLn
    char path[256] = {};       // ASRL/dev/...: the device path
    uint16_t usbVendor = 0;    // USB INSTR: idVendor, idProduct, the serial number string and
    uint16_t usbProduct = 0;   // the interface number (kUsbFirstInterface: the device's first
    char usbSerial[256] = {};  // USBTMC interface)
    int usbInterface = kUsbFirstInterface;
};

// Understood forms (case-insensitive keywords):
//   TCPIP[board]::host[::device]::INSTR     VXI-11
//   TCPIP[board]::host::port::SOCKET        raw TCP
//   ASRLn::INSTR, ASRL/dev/path::INSTR      serial lines
//   USB[board]::vendor::product::serial[::interface]::INSTR
//                                           USBTMC; vendor and product ids hexadecimal with 0x
//                                           (either case) or decimal, at most 0xFFFF; the
//                                           serial number string as the device gives it (not
//                                           empty, no "::"); interface decimal, 0..255
//   GPIB..., other USB...                   recognised, not reachable by the built-in VISA
bool ParseResourceName(std::string_view text, ResourceName &out);

// True when two names designate the same resource as VISA compares them: keywords, host and
// LAN device names without regard to case, "TCPIP" the same as "TCPIP0", a LAN device name left
// out the same as "inst0". Host names are compared as written (no look-up); serial device paths
// exactly. USB INSTR: the board, vendor and product ids by value (0x1AB1 = 6833 = 0X1ab1), the
// serial number string exactly (it is the device's, and its case may be all that tells two
// devices apart), the interface by value; a name without an interface number equals only
// another without one (which interface it means depends on the device). Texts that are no
// resource names are compared as text without regard to case.
bool SameResource(std::string_view a, std::string_view b);

}  // namespace kelvor::visa

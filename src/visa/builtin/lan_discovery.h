// Finding VXI-11 instruments on the machine's networks with nothing configured: one portmapper
// GETPORT call for the VXI-11 core program (over TCP) is sent as a UDP broadcast to each target
// address; every host whose portmapper answers with a port within the wait is a LAN instrument,
// listed by the built-in VISA as TCPIP0::<address>::inst0::INSTR.
//
// Settings (read at each search):
//   KELVOR_VISA_DISCOVERY       unset or empty: the broadcast address of every IPv4 interface
//                               that is up and has one, the loopback network's 127.255.255.255
//                               included; "off": no discovery; otherwise the IPv4 broadcast
//                               addresses to use instead, separated by ',' or ';' (say
//                               "127.255.255.255" to stay on this machine). Entries that are no
//                               IPv4 address are left out (the trace says so); when none is left,
//                               nothing is sent: a mistyped setting never widens to every
//                               interface.
//   KELVOR_VISA_DISCOVERY_WAIT  how long answers are awaited, in milliseconds (default 300, at
//                               most 10000; 0 turns discovery off). The wait is paid once per
//                               search, whatever the number of targets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace kelvor::visa {

inline constexpr uint32_t kDefaultDiscoveryWaitMs = 300;
inline constexpr uint32_t kMaxDiscoveryWaitMs = 10000;
inline constexpr int kMaxBroadcastTargets = 32;
inline constexpr int kMaxDiscoveredHosts = 64;
inline constexpr uint32_t kLoopbackBroadcast = 0x7FFFFFFFu;  // 127.255.255.255

// IPv4 addresses are kept in host byte order.
struct DiscoverySettings {
    bool enabled = false;
    bool everyInterface = false;  // no addresses named: every interface's broadcast address
    uint32_t targets[kMaxBroadcastTargets] = {};
    int targetCount = 0;
    int leftOut = 0;  // named entries that are no IPv4 address, or beyond kMaxBroadcastTargets
    uint32_t waitMs = kDefaultDiscoveryWaitMs;
};

// The settings from the two texts (null: unset).
DiscoverySettings ParseDiscoverySettings(const char *discovery, const char *wait);
// The settings from the environment.
DiscoverySettings ReadDiscoverySettings();

// The broadcast address of every IPv4 interface that is up and has one, the loopback interface
// as 127.255.255.255; no duplicates, at most `capacity`.
int InterfaceBroadcastAddresses(uint32_t *out, int capacity);

// The targets the settings name (every interface's when they name none); at most `capacity`.
int BroadcastTargets(const DiscoverySettings &settings, uint32_t *out, int capacity);

// The query sent: the GETPORT call (program 0x0607AF, version 1, TCP) as one UDP datagram.
// Returns its size, 0 when `out` is too small.
size_t EncodeDiscoveryQuery(std::span<uint8_t> out, uint32_t xid);
// True when `datagram` is an accepted reply to call `xid` that gives a port other than 0.
bool IsDiscoveryAnswer(std::span<const uint8_t> datagram, uint32_t xid, uint32_t *port = nullptr);

// Sends the query to `port` (the portmapper's, 111) of every target from one socket, then
// collects the addresses of the hosts that answer until `waitMs` has passed: how many were put
// into `hosts` (each once, in the order they answered, at most `capacity`).
int DiscoverVxi11Hosts(const uint32_t *targets, int targetCount, uint32_t waitMs, uint32_t *hosts,
                       int capacity, uint16_t port = 111);

// Writes "a.b.c.d" for an address (host byte order); `out` holds at least 16 bytes.
void FormatIPv4(uint32_t address, char *out, size_t size);
// Reads "a.b.c.d" (four decimal parts 0..255, nothing else); false otherwise.
bool ParseIPv4(std::span<const char> text, uint32_t *address);

}  // namespace kelvor::visa

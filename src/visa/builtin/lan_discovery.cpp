// Winsock before anything that may bring in windows.h.
#if defined(_WIN32)
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
// clang-format on
#else
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#endif

#include <chrono>
#include <cstdlib>
#include <cstring>

#include "base/bounded.h"
#include "visa/builtin/lan_discovery.h"
#include "visa/builtin/net_socket.h"
#include "visa/builtin/vxi11_wire.h"
#include "visa/trace.h"

namespace kelvor::visa {
namespace {

// Returns true when the address is already among the first `count` entries or was just appended,
// and false only when it is new and the array is full. A duplicate therefore never takes a slot
// and never counts as a failure.
bool AddOnce(uint32_t address, uint32_t *out, int &count, int capacity) {
    for (int i = 0; i < count; ++i)
        if (out[i] == address) return true;
    if (count >= capacity) return false;
    out[count++] = address;
    return true;
}

// Reads a big-endian 32-bit word at `offset`; callers check the span's size first, because span
// indexing does no bounds check.
uint32_t ReadWord(std::span<const uint8_t> bytes, size_t offset) {
    return (uint32_t{bytes[offset]} << 24) | (uint32_t{bytes[offset + 1]} << 16) |
           (uint32_t{bytes[offset + 2]} << 8) | uint32_t{bytes[offset + 3]};
}

// Only space and tab are trimmed from settings text; a newline stays and makes its entry fail to
// parse.
bool IsSpace(char c) { return c == ' ' || c == '\t'; }

}  // namespace

void FormatIPv4(uint32_t address, char *out, size_t size) {
    TextBuilder(out, size).Format("%u.%u.%u.%u", (address >> 24) & 0xFF, (address >> 16) & 0xFF,
                                  (address >> 8) & 0xFF, address & 0xFF);
}

bool ParseIPv4(std::span<const char> text, uint32_t *address) {
    uint32_t value = 0;
    int parts = 0;
    size_t i = 0;
    while (parts < 4) {
        uint32_t part = 0;
        size_t digits = 0;
        // Stopping at four digits keeps `part` at most 9999, so it cannot overflow, yet a
        // four-digit part is still read and then rejected below.
        while (i < text.size() && text[i] >= '0' && text[i] <= '9' && digits < 4) {
            part = part * 10 + static_cast<uint32_t>(text[i] - '0');
            ++i;
            ++digits;
        }
        if (digits == 0 || digits > 3 || part > 255) return false;
        value = (value << 8) | part;
        ++parts;
        if (parts < 4) {
            if (i >= text.size() || text[i] != '.') return false;
            ++i;
        }
    }
    if (i != text.size()) return false;
    *address = value;
    return true;
}

// An unparsable wait such as "abc", "12ms" or "-5" keeps the default of 300 ms, and "25000" is
// clamped to 10000.
DiscoverySettings ParseDiscoverySettings(const char *discovery, const char *wait) {
    DiscoverySettings s;
    s.enabled = true;
    if (wait != nullptr && wait[0] != '\0') {
        char *end = nullptr;
        unsigned long value = std::strtoul(wait, &end, 10);
        if (end != wait && *end == '\0' && wait[0] != '-')
            s.waitMs = value > kMaxDiscoveryWaitMs ? kMaxDiscoveryWaitMs
                                                   : static_cast<uint32_t>(value);
    }
    // Nothing below sets `enabled` back to true, so a wait of 0 keeps discovery off even though
    // the address list is still parsed.
    if (s.waitMs == 0) s.enabled = false;
    std::string_view text(discovery != nullptr ? discovery : "");
    while (!text.empty() && IsSpace(text.front())) text.remove_prefix(1);
    while (!text.empty() && IsSpace(text.back())) text.remove_suffix(1);
    if (text.empty()) {
        s.everyInterface = true;
        return s;
    }
    // Setting bit 0x20 folds uppercase ASCII letters to lowercase, so "OFF" and "Off" also turn
    // discovery off.
    if (text.size() == 3 && (text[0] | 0x20) == 'o' && (text[1] | 0x20) == 'f' &&
        (text[2] | 0x20) == 'f') {
        s.enabled = false;
        return s;
    }
    // An empty entry, as in "a,,b" or after a trailing separator, is skipped and does not count in
    // leftOut.
    while (!text.empty()) {
        size_t end = text.find_first_of(",;");
        std::string_view entry = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        while (!entry.empty() && IsSpace(entry.front())) entry.remove_prefix(1);
        while (!entry.empty() && IsSpace(entry.back())) entry.remove_suffix(1);
        if (entry.empty()) continue;
        uint32_t address = 0;
        // A repeated address is merged silently, because AddOnce reports it as success; only text
        // that is no address, or a new address past kMaxBroadcastTargets, counts in leftOut.
        if (!ParseIPv4(std::span<const char>(entry.data(), entry.size()), &address) ||
            !AddOnce(address, s.targets, s.targetCount, kMaxBroadcastTargets))
            ++s.leftOut;
    }
    if (s.targetCount == 0) s.enabled = false;
    return s;
}

DiscoverySettings ReadDiscoverySettings() {
    return ParseDiscoverySettings(std::getenv("KELVOR_VISA_DISCOVERY"),
                                  std::getenv("KELVOR_VISA_DISCOVERY_WAIT"));
}

// Returns 0 without starting the network for a non-positive capacity. Addresses are in host byte
// order, and several interfaces on one network yield a single target.
int InterfaceBroadcastAddresses(uint32_t *out, int capacity) {
    int count = 0;
    if (capacity <= 0 || !NetworkReady()) return 0;
#if defined(_WIN32)
    SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (s == INVALID_SOCKET) return 0;
    // At most 32 interfaces are listed; if the ioctl fails, nothing is added and 0 is returned.
    INTERFACE_INFO interfaces[32];
    DWORD bytes = 0;
    if (WSAIoctl(s, SIO_GET_INTERFACE_LIST, nullptr, 0, interfaces, sizeof interfaces, &bytes,
                 nullptr, nullptr) == 0) {
        size_t n = bytes / sizeof(INTERFACE_INFO);
        for (size_t i = 0; i < n; ++i) {
            const INTERFACE_INFO &info = interfaces[i];
            if (!(info.iiFlags & IFF_UP) || info.iiAddress.Address.sa_family != AF_INET) continue;
            uint32_t address = ntohl(info.iiAddress.AddressIn.sin_addr.s_addr);
            uint32_t mask = ntohl(info.iiNetmask.AddressIn.sin_addr.s_addr);
            // Winsock's own broadcast field says 255.255.255.255 whatever the network: the
            // directed broadcast comes from the address and its mask.
            if (info.iiFlags & IFF_LOOPBACK)
                AddOnce(kLoopbackBroadcast, out, count, capacity);
            else if (info.iiFlags & IFF_BROADCAST)
                AddOnce((address & mask) | ~mask, out, count, capacity);
        }
    }
    closesocket(s);
#else
    ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0) return 0;
    for (ifaddrs *a = list; a != nullptr; a = a->ifa_next) {
        // getifaddrs gives one entry per address, so entries without an address and non-IPv4
        // entries are skipped.
        if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
        if (!(a->ifa_flags & IFF_UP)) continue;
        if (a->ifa_flags & IFF_LOOPBACK) {
            AddOnce(kLoopbackBroadcast, out, count, capacity);
        } else if ((a->ifa_flags & IFF_BROADCAST) && a->ifa_broadaddr != nullptr &&
                   a->ifa_broadaddr->sa_family == AF_INET) {
            sockaddr_in in{};
            std::memcpy(&in, a->ifa_broadaddr, sizeof in);
            AddOnce(ntohl(in.sin_addr.s_addr), out, count, capacity);
        }
    }
    freeifaddrs(list);
#endif
    return count;
}

// Named targets are copied in order and silently cut at `capacity`. A disabled setting yields
// none, even if addresses were parsed.
int BroadcastTargets(const DiscoverySettings &settings, uint32_t *out, int capacity) {
    if (!settings.enabled || capacity <= 0) return 0;
    if (settings.everyInterface) return InterfaceBroadcastAddresses(out, capacity);
    int count = 0;
    for (int i = 0; i < settings.targetCount && count < capacity; ++i)
        out[count++] = settings.targets[i];
    return count;
}

// Returns 0 both when the encoder produced no more than its record mark and when `out` cannot hold
// the datagram.
size_t EncodeDiscoveryQuery(std::span<uint8_t> out, uint32_t xid) {
    // The stream encoder's record without its 4-byte record mark: over UDP a message is a
    // datagram of its own.
    uint8_t record[64];
    size_t size = vxi11::EncodeGetPort(record, xid, vxi11::kCoreProgram, vxi11::kCoreVersion,
                                       vxi11::kProtocolTcp);
    if (size <= 4 || size - 4 > out.size()) return 0;
    std::memcpy(out.data(), record + 4, size - 4);
    return size - 4;
}

// The 24-byte minimum covers the fixed words through the verifier length at offset 16 before they
// are read. The later reads are checked against the offset computed from that length.
bool IsDiscoveryAnswer(std::span<const uint8_t> datagram, uint32_t xid, uint32_t *port) {
    // xid, REPLY (1), MSG_ACCEPTED (0), verifier flavour and length, its body, SUCCESS (0), port.
    if (datagram.size() < 24 || ReadWord(datagram, 0) != xid || ReadWord(datagram, 4) != 1 ||
        ReadWord(datagram, 8) != 0)
        return false;
    // The verifier body is padded to a multiple of 4. A length of 0 puts the accept state at
    // offset 20 and needs 28 bytes; a length of 5 pads to 8, puts it at 28 and needs 36.
    uint32_t verifierLength = ReadWord(datagram, 16);
    // The 400 cap keeps `verifierLength + 3` and `at + 8` far from wrapping, so the size check
    // stays meaningful.
    if (verifierLength > 400) return false;
    size_t at = 20 + ((verifierLength + 3) & ~3u);
    if (datagram.size() < at + 8 || ReadWord(datagram, at) != 0) return false;
    uint32_t value = ReadWord(datagram, at + 4);
    if (value == 0 || value > 65535) return false;
    if (port != nullptr) *port = value;
    return true;
}

// One deadline covers sending and receiving for all targets, so a search takes about waitMs
// however many targets there are.
int DiscoverVxi11Hosts(const uint32_t *targets, int targetCount, uint32_t waitMs, uint32_t *hosts,
                       int capacity, uint16_t port) {
    if (targetCount <= 0 || capacity <= 0 || !NetworkReady()) return 0;
    using Clock = std::chrono::steady_clock;
    const auto end = Clock::now() + std::chrono::milliseconds(waitMs);
    // The xid changes with the clock from call to call, and IsDiscoveryAnswer accepts only replies
    // that carry this exact value.
    const uint32_t xid = static_cast<uint32_t>(
        Clock::now().time_since_epoch().count() ^ 0x4B454C56u /* "KELV" */);
    uint8_t query[64];
    size_t querySize = EncodeDiscoveryQuery(query, xid);
    if (querySize == 0) return 0;

#if defined(_WIN32)
    SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (s == INVALID_SOCKET) return 0;
    u_long on = 1;
    // Non-blocking mode keeps recvfrom from stalling past the deadline when a wake-up finds no
    // datagram.
    ioctlsocket(s, FIONBIO, &on);
#else
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_UDP);
    if (s < 0) return 0;
#endif
    int yes = 1;
    // SO_BROADCAST is what permits sendto to a broadcast address; if it is refused, that shows
    // only as failed sends below.
    setsockopt(s, SOL_SOCKET, SO_BROADCAST, reinterpret_cast<const char *>(&yes), sizeof yes);

    // Only successful sends count. With none, the receive loop is skipped and 0 is returned
    // without waiting.
    int sent = 0;
    for (int i = 0; i < targetCount; ++i) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(targets[i]);
        if (sendto(s, reinterpret_cast<const char *>(query), static_cast<int>(querySize), 0,
                   reinterpret_cast<const sockaddr *>(&to), sizeof to) > 0)
            ++sent;
    }

    int found = 0;
    // Ends when the deadline passes or `hosts` is full. A time-out or empty read loops back to
    // recompute the time left, and that recomputation is what stops the loop.
    while (sent > 0 && found < capacity) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
        if (left.count() <= 0) break;
        int waitFor = static_cast<int>(left.count());
#if defined(_WIN32)
        fd_set ready;
        FD_ZERO(&ready);
        FD_SET(s, &ready);
        timeval limit{waitFor / 1000, (waitFor % 1000) * 1000};
        if (select(0, &ready, nullptr, nullptr, &limit) <= 0) continue;
#else
        pollfd p{s, POLLIN, 0};
        if (poll(&p, 1, waitFor) <= 0) continue;
#endif
        uint8_t datagram[512];
        sockaddr_in from{};
        socklen_t fromLength = sizeof from;
        auto n = recvfrom(s, reinterpret_cast<char *>(datagram), sizeof datagram, 0,
                          reinterpret_cast<sockaddr *>(&from), &fromLength);
        if (n <= 0 || from.sin_family != AF_INET) continue;
        // Hosts are keyed by sender address, so a host answering through several targets is listed
        // once, in the order of its first answer.
        if (IsDiscoveryAnswer(std::span<const uint8_t>(datagram, static_cast<size_t>(n)), xid))
            AddOnce(ntohl(from.sin_addr.s_addr), hosts, found, capacity);
    }
#if defined(_WIN32)
    closesocket(s);
#else
    close(s);
#endif
    return found;
}

}  // namespace kelvor::visa

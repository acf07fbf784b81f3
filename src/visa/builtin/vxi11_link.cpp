#include "visa/builtin/vxi11_link.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <span>

#include "base/bounded.h"
#include "visa/builtin/net_socket.h"
#include "visa/builtin/vxi11_wire.h"

namespace kelvor::visa {

namespace {
constexpr size_t kSendCapacity = 16384 + vxi11::kDeviceWriteOverhead;
constexpr size_t kReceiveCapacity = 4096;
constexpr size_t kDeviceNameSize = 64;
}  // namespace

struct Vxi11Link {
    SocketHandle socket;
    SocketAddress host;  // the device's host (its portmapper's port), for linking again
    char device[kDeviceNameSize];
    int32_t lid;
    uint32_t maxRecvSize;
    uint32_t nextXid;
    bool connected;
    bool clearPending;  // a read failed: the device may still hold its answer
    bool locked;        // the device holds its lock for this link
    bool lockLost;      // the connection went while locked: the device has let the lock go
    vxi11::ReplyDecoder decoder;
    size_t inStart;
    size_t inEnd;
    uint8_t in[kReceiveCapacity];  // received and not yet decoded (the next reply's start)
    uint8_t out[kSendCapacity];    // the call being sent
};

namespace {

using vxi11::ReplyDecoder;
using vxi11::ReplyKind;

constexpr int kMaxLinks = 64;
constexpr uint32_t kCloseTimeoutMs = 1000;
constexpr uint32_t kDefaultRecvSize = 1024;  // when the device names no largest write
constexpr int32_t kDeviceErrorLocked = 11;
// What a device_lock or device_unlock is given at the least for its round trip, whatever the
// time-out (0, VI_TMO_IMMEDIATE, means "do not wait for the lock", not "fail before asking").
constexpr uint32_t kLeastLockExchangeMs = 1000;
// The part of a call's time that the device may spend waiting for another link's lock: the time
// left less an allowance for its answer (a quarter, at most 500 ms), so that a "locked" answer
// arrives before the call's deadline instead of racing it.
constexpr uint32_t kLockAnswerAllowanceMs = 500;

std::atomic<int32_t> gNextClientId{1};
std::atomic<uint32_t> gXidSeed{0};
Vxi11Link gLinks[kMaxLinks];
std::atomic<bool> gLinkUsed[kMaxLinks];

Vxi11Link *AllocateLink() {
    for (int i = 0; i < kMaxLinks; ++i) {
        bool expected = false;
        if (gLinkUsed[i].compare_exchange_strong(expected, true)) return &gLinks[i];
    }
    return nullptr;
}

void FreeLink(Vxi11Link *link) { gLinkUsed[link - gLinks].store(false); }

// Transaction ids differ from link to link and from run to run, so that a reply meant for an
// earlier connection is not mistaken for one of ours.
uint32_t FirstXid() {
    auto ticks = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    return static_cast<uint32_t>(ticks ^ (ticks >> 32)) ^ (gXidSeed.fetch_add(1) * 0x9E3779B9u);
}

// Closes the connection; the next call links again. The device destroys the link with it, and
// with the link any lock it held.
void Disconnect(Vxi11Link &link) {
    if (link.locked) {
        link.locked = false;
        link.lockLost = true;
    }
    CloseSocket(link.socket);
    link.socket = kNoSocket;
    link.connected = false;
    link.decoder.Reset();
    link.inStart = link.inEnd = 0;
}

ViStatus DeviceStatus(Vxi11Link &link, int32_t error) {
    switch (error) {
        case 0:
            return kSuccess;
        case vxi11::kDeviceErrorIoTimeout:
            return kErrorTimeout;
        case kDeviceErrorLocked:
            return kErrorResourceLocked;
        case vxi11::kDeviceErrorInvalidLink:
            Disconnect(link);  // the device has forgotten the link: link again next time
            return kErrorConnectionLost;
        default:
            return kErrorIo;
    }
}

// Sends the call record of `size` bytes in `link.out` and waits for the reply to `xid` by
// `deadline`. The reply's fields are left in `link.decoder`; `*stored` (when given) counts the
// data put into `destination`, also when the reply did not come whole.
ViStatus Exchange(Vxi11Link &link, size_t size, uint32_t xid, ReplyKind kind,
                  std::span<uint8_t> destination, const Deadline &deadline,
                  uint32_t *stored = nullptr) {
    if (stored != nullptr) *stored = 0;
    if (size == 0) return kErrorIo;  // did not fit: cannot happen with the sizes used
    size_t sent = 0;
    while (sent < size) {
        int wait = deadline.WaitMs();
        int64_t n = SocketSend(link.socket, link.out + sent, size - sent, wait);
        if (n < 0) {
            Disconnect(link);
            return static_cast<ViStatus>(n);
        }
        if (n == 0 && wait == 0) {
            if (sent > 0) Disconnect(link);  // half a call on the wire
            return kErrorTimeout;
        }
        sent += static_cast<size_t>(n);
    }

    ReplyDecoder &decoder = link.decoder;
    decoder.Expect(xid, kind, destination);
    auto end = [&](ViStatus status, bool disconnect) {
        if (stored != nullptr) *stored = decoder.fields().stored;
        if (disconnect) Disconnect(link);
        return status;
    };
    link.inStart +=
        decoder.Feed(std::span<const uint8_t>(link.in + link.inStart, link.inEnd - link.inStart));
    while (decoder.state() == ReplyDecoder::State::Waiting) {
        if (link.inStart == link.inEnd) {
            link.inStart = link.inEnd = 0;
        } else if (link.inEnd == sizeof link.in) {
            std::memmove(link.in, link.in + link.inStart, link.inEnd - link.inStart);
            link.inEnd -= link.inStart;
            link.inStart = 0;
        }
        int wait = deadline.WaitMs();
        std::span<uint8_t> direct = decoder.DirectTarget();
        int64_t n;
        if (!direct.empty() && link.inStart == link.inEnd) {
            // Data of a device_read: straight into the caller's buffer.
            n = SocketReceive(link.socket, direct.data(), direct.size(), wait);
            if (n > 0) decoder.DirectFilled(static_cast<size_t>(n));
        } else {
            n = SocketReceive(link.socket, link.in + link.inEnd, sizeof link.in - link.inEnd, wait);
            if (n > 0) {
                link.inEnd += static_cast<size_t>(n);
                link.inStart += decoder.Feed(
                    std::span<const uint8_t>(link.in + link.inStart, link.inEnd - link.inStart));
            }
        }
        if (n < 0) return end(static_cast<ViStatus>(n), true);
        if (n == 0 && wait == 0) {
            // Abandoned: a reply that comes later is skipped by its transaction id. In the middle
            // of a record the stream's framing cannot be kept up: close.
            return end(kErrorTimeout, decoder.InRecord());
        }
    }
    if (decoder.state() == ReplyDecoder::State::Malformed) return end(kErrorIo, true);
    return end(decoder.Accepted() ? kSuccess : kErrorIo, false);  // turned down by the RPC layer
}

// GETPORT of the core channel from the portmapper at `link.host`, then the connection to it and
// create_link.
ViStatus Connect(Vxi11Link &link, const Deadline &deadline) {
    Disconnect(link);
    ViStatus status = ConnectSocket(link.host, deadline, &link.socket);
    if (status < 0) return status;
    uint32_t xid = link.nextXid++;
    size_t size = vxi11::EncodeGetPort(link.out, xid, vxi11::kCoreProgram, vxi11::kCoreVersion,
                                       vxi11::kProtocolTcp);
    status = Exchange(link, size, xid, ReplyKind::GetPort, {}, deadline);
    uint32_t port = link.decoder.fields().value;
    Disconnect(link);
    if (status < 0) return status == kErrorTimeout ? kErrorTimeout : kErrorResourceNotFound;
    if (port == 0 || port > 0xFFFF) return kErrorResourceNotFound;  // not registered

    status =
        ConnectSocket(WithPort(link.host, static_cast<uint16_t>(port)), deadline, &link.socket);
    if (status < 0) return status;
    xid = link.nextXid++;
    size = vxi11::EncodeCreateLink(link.out, xid, gNextClientId++, false, 0, link.device);
    status = Exchange(link, size, xid, ReplyKind::CreateLink, {}, deadline);
    if (status >= 0 && link.decoder.fields().error != 0) status = kErrorResourceNotFound;
    if (status < 0) {
        Disconnect(link);
        return status == kErrorTimeout ? kErrorTimeout : kErrorResourceNotFound;
    }
    const vxi11::ReplyFields &f = link.decoder.fields();
    link.lid = static_cast<int32_t>(f.value);
    link.maxRecvSize = f.maxRecvSize == 0 ? kDefaultRecvSize : f.maxRecvSize;
    link.connected = true;
    return kSuccess;
}

// How long the device may wait for another link's lock within `deadline` (see
// kLockAnswerAllowanceMs); the infinite time-out stays infinite.
uint32_t LockWaitMs(const Deadline &deadline) {
    if (deadline.Infinite()) return kInfiniteTimeout;
    uint32_t left = deadline.LeftMs();
    uint32_t allowance = left / 4 < kLockAnswerAllowanceMs ? left / 4 : kLockAnswerAllowanceMs;
    return left - allowance;
}

// The lock fields of a write, read or clear: a link that holds the device's lock needs none;
// any other waits for another link's lock (waitlock) for as long as the deadline allows.
struct LockFields {
    uint32_t flags;
    uint32_t timeoutMs;
};
LockFields LockFieldsFor(const Vxi11Link &link, const Deadline &deadline) {
    if (link.locked) return {0, 0};
    uint32_t wait = LockWaitMs(deadline);
    return {wait > 0 ? vxi11::kFlagWaitLock : 0u, wait};
}

ViStatus EnsureConnected(Vxi11Link &link, const Deadline &deadline) {
    if (link.connected) return kSuccess;
    return Connect(link, deadline) < 0 ? kErrorConnectionLost : kSuccess;
}

ViStatus ClearDevice(Vxi11Link &link, const Deadline &deadline) {
    uint32_t xid = link.nextXid++;
    LockFields lock = LockFieldsFor(link, deadline);
    size_t size = vxi11::EncodeGeneric(link.out, xid, vxi11::kDeviceClear, link.lid, lock.flags,
                                       lock.timeoutMs, deadline.LeftMs());
    ViStatus status = Exchange(link, size, xid, ReplyKind::DeviceError, {}, deadline);
    if (status < 0) return status;
    // Another link's lock kept the clear out: the stale answer is still there, try again later.
    if (link.decoder.fields().error == kDeviceErrorLocked) return kErrorResourceLocked;
    // Whatever else the device says, it has answered: nothing more can be done to drop its
    // output.
    link.clearPending = false;
    return kSuccess;
}

}  // namespace

ViStatus Vxi11Open(const char *host, const char *device, uint32_t timeoutMs, Vxi11Link **out) {
    *out = nullptr;
    if (!NetworkReady()) return kErrorSystem;
    Deadline deadline(timeoutMs);
    SocketAddress addresses[4];
    int found = ResolveHost(host, vxi11::kPortmapPort, addresses, 4);
    if (found == 0) return kErrorResourceNotFound;
    Vxi11Link *link = AllocateLink();
    if (link == nullptr) return kErrorAllocation;
    link->socket = kNoSocket;
    CopyText(link->device, sizeof link->device, device != nullptr ? device : "inst0");
    link->nextXid = FirstXid();
    link->clearPending = false;
    link->locked = false;
    link->lockLost = false;
    ViStatus status = kErrorResourceNotFound;
    for (int i = 0; i < found; ++i) {
        link->host = addresses[i];
        status = Connect(*link, deadline);
        if (status >= 0 || status == kErrorTimeout) break;
    }
    if (status < 0) {
        Disconnect(*link);
        FreeLink(link);
        return status;
    }
    *out = link;
    return kSuccess;
}

ViStatus Vxi11Write(Vxi11Link *link, const unsigned char *data, ViUInt32 count, ViUInt32 *written,
                    uint32_t timeoutMs) {
    if (written != nullptr) *written = 0;
    if (link->lockLost) return kErrorConnectionLost;
    Deadline deadline(timeoutMs);
    ViStatus status = EnsureConnected(*link, deadline);
    if (status >= 0 && link->clearPending) status = ClearDevice(*link, deadline);
    if (status < 0) return status;

    // What one call carries: what the device takes, and what the send buffer holds.
    size_t room = (sizeof link->out - vxi11::kDeviceWriteOverhead) & ~size_t{3};
    ViUInt32 largest = link->maxRecvSize < room ? link->maxRecvSize : static_cast<ViUInt32>(room);
    ViUInt32 sent = 0;
    do {
        ViUInt32 chunk = count - sent < largest ? count - sent : largest;
        uint32_t flags = sent + chunk == count ? vxi11::kFlagEnd : 0;
        uint32_t xid = link->nextXid++;
        LockFields lock = LockFieldsFor(*link, deadline);
        size_t size = vxi11::EncodeDeviceWrite(link->out, xid, link->lid, deadline.LeftMs(),
                                               lock.timeoutMs, flags | lock.flags,
                                               std::span<const uint8_t>(data + sent, chunk));
        status = Exchange(*link, size, xid, ReplyKind::DeviceWrite, {}, deadline);
        if (status < 0) break;
        const vxi11::ReplyFields &f = link->decoder.fields();
        if (f.error != 0) {
            status = DeviceStatus(*link, f.error);
            break;
        }
        ViUInt32 accepted = f.value < chunk ? f.value : chunk;
        sent += accepted;
        if (accepted == 0 && chunk > 0) {
            status = kErrorIo;  // takes nothing and says nothing
            break;
        }
        if (sent < count && deadline.Passed()) {
            status = kErrorTimeout;
            break;
        }
    } while (sent < count);
    if (written != nullptr) *written = sent;
    return status;
}

ViStatus Vxi11Read(Vxi11Link *link, unsigned char *buffer, ViUInt32 count, ViUInt32 *read,
                   uint32_t timeoutMs, bool termCharEnabled, char termChar) {
    if (read != nullptr) *read = 0;
    if (link->lockLost) return kErrorConnectionLost;
    Deadline deadline(timeoutMs);
    ViStatus status = EnsureConnected(*link, deadline);
    if (status < 0) {
        link->clearPending = true;
        return status;
    }
    ViUInt32 got = 0;
    while (true) {
        if (got >= count) {
            status = kSuccessMaxCount;
            break;
        }
        uint32_t xid = link->nextXid++;
        LockFields lock = LockFieldsFor(*link, deadline);
        uint32_t flags = (termCharEnabled ? vxi11::kFlagTermCharSet : 0u) | lock.flags;
        size_t size = vxi11::EncodeDeviceRead(link->out, xid, link->lid, count - got,
                                              deadline.LeftMs(), lock.timeoutMs, flags, termChar);
        uint32_t stored = 0;
        status = Exchange(*link, size, xid, ReplyKind::DeviceRead,
                          std::span<uint8_t>(buffer + got, count - got), deadline, &stored);
        got += stored;  // what arrived counts, also from a reply broken off
        if (status < 0) break;
        const vxi11::ReplyFields &f = link->decoder.fields();
        if (f.error != 0) {
            status = DeviceStatus(*link, f.error);
            break;
        }
        if (f.value & vxi11::kReasonEnd) {
            status = kSuccess;
            break;
        }
        if (f.value & vxi11::kReasonChar) {
            status = kSuccessTermChar;
            break;
        }
        if (got >= count) {
            status = kSuccessMaxCount;
            break;
        }
        if (f.stored == 0) {
            status = kErrorIo;  // nothing, and no end: asking again would ask for ever
            break;
        }
        if (deadline.Passed()) {
            status = kErrorTimeout;
            break;
        }
    }
    if (status < 0) link->clearPending = true;
    if (read != nullptr) *read = got;
    return status;
}

ViStatus Vxi11Clear(Vxi11Link *link, uint32_t timeoutMs) {
    if (link->lockLost) return kErrorConnectionLost;
    Deadline deadline(timeoutMs);
    ViStatus status = EnsureConnected(*link, deadline);
    if (status < 0) return status;
    return ClearDevice(*link, deadline);
}

ViStatus Vxi11Lock(Vxi11Link *link, uint32_t timeoutMs) {
    link->lockLost = false;  // a lock lost before was let go by the caller's unlock
    if (link->locked) return kSuccess;
    Deadline deadline(timeoutMs == kInfiniteTimeout || timeoutMs >= kLeastLockExchangeMs
                          ? timeoutMs
                          : kLeastLockExchangeMs);
    ViStatus status = EnsureConnected(*link, deadline);
    if (status < 0) return status;
    uint32_t wait = LockWaitMs(deadline);
    if (wait > timeoutMs) wait = timeoutMs;
    uint32_t xid = link->nextXid++;
    size_t size = vxi11::EncodeDeviceLock(link->out, xid, link->lid,
                                          wait > 0 ? vxi11::kFlagWaitLock : 0u, wait);
    status = Exchange(*link, size, xid, ReplyKind::DeviceError, {}, deadline);
    if (status == kErrorIo && link->decoder.state() == ReplyDecoder::State::Done &&
        !link->decoder.Accepted())
        return kErrorNotSupported;  // a device without device_lock
    if (status < 0) {
        // No answer in time: the device may yet grant the lock to this link, and nobody would
        // release it. Dropping the connection destroys the link, and any lock with it.
        if (link->connected) Disconnect(*link);
        return status;
    }
    int32_t error = link->decoder.fields().error;
    if (error != 0) return DeviceStatus(*link, error);
    link->locked = true;
    return kSuccess;
}

ViStatus Vxi11Unlock(Vxi11Link *link, uint32_t timeoutMs) {
    if (link->lockLost) {
        link->lockLost = false;  // gone with the connection: nothing left to release
        return kSuccess;
    }
    if (!link->locked) return kErrorSessionNotLocked;
    Deadline deadline(timeoutMs == kInfiniteTimeout || timeoutMs >= kLeastLockExchangeMs
                          ? timeoutMs
                          : kLeastLockExchangeMs);
    uint32_t xid = link->nextXid++;
    size_t size = vxi11::EncodeLinkOnly(link->out, xid, vxi11::kDeviceUnlock, link->lid);
    ViStatus status = Exchange(*link, size, xid, ReplyKind::DeviceError, {}, deadline);
    link->locked = false;
    // A device that does not confirm the release is made to release: without the connection it
    // destroys the link and its lock. Either way the lock is let go.
    if (status < 0 || link->decoder.fields().error != 0) Disconnect(*link);
    return kSuccess;
}

bool Vxi11LockLost(const Vxi11Link *link) { return link->lockLost; }

void Vxi11Close(Vxi11Link *link) {
    if (link == nullptr) return;
    if (link->connected) {
        Deadline deadline(kCloseTimeoutMs);
        if (link->locked) {
            uint32_t unlockXid = link->nextXid++;
            size_t size =
                vxi11::EncodeLinkOnly(link->out, unlockXid, vxi11::kDeviceUnlock, link->lid);
            link->locked = false;
            Exchange(*link, size, unlockXid, ReplyKind::DeviceError, {}, deadline);
        }
        if (link->connected) {
            uint32_t xid = link->nextXid++;
            size_t size = vxi11::EncodeLinkOnly(link->out, xid, vxi11::kDestroyLink, link->lid);
            Exchange(*link, size, xid, ReplyKind::DeviceError, {}, deadline);
        }
    }
    Disconnect(*link);
    FreeLink(link);
}

}  // namespace kelvor::visa

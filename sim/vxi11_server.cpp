#include "vxi11_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <rpc/pmap_clnt.h>
#include <rpc/rpc.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <system_error>
#include <vector>

#include "loopback_listener.h"
#include "vxi11.h"

namespace sim {
namespace {

constexpr int kErrNone = 0;
constexpr int kErrInvalidLink = 4;
constexpr int kErrNotAccessible = 3;
constexpr int kErrNotSupported = 8;
constexpr int kErrLocked = 11;  // device locked by another link
constexpr int kErrNoLock = 12;  // no lock held by this link
constexpr int kErrIoTimeout = 15;
constexpr int kReasonRequestCount = 0x01;
constexpr int kReasonChar = 0x02;
constexpr int kReasonEnd = 0x04;
constexpr int kFlagWaitLock = 0x01;
constexpr int kFlagTermCharSet = 0x80;
constexpr unsigned kMaxRecvSize = 0x10000;
constexpr unsigned kLongestWaitMs = 10000;
// A record longer than this ends the connection: a write carries at most kMaxRecvSize bytes,
// and a client that ignores that still gets far more room than it needs.
constexpr size_t kMaxRecord = 1u << 20;
// Record bytes are taken in pieces of at most this, so a length claimed but never sent costs
// no more memory than the bytes that did arrive.
constexpr size_t kRecordPiece = 0x10000;
// More connections than this at once are refused (closed as soon as accepted).
constexpr size_t kMaxConnections = 256;
constexpr uint32_t kLastFragment = 0x80000000u;
// A call that waits (for the lock, or for a reply) looks this often whether its client is still
// there, so a client that went away stops holding a thread, a lock or a wait.
constexpr auto kPeerCheck = std::chrono::milliseconds(100);

bool ReadFully(int fd, char *into, size_t count) {
    while (count > 0) {
        ssize_t n = read(fd, into, count);
        if (n > 0) {
            into += n;
            count -= static_cast<size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            return false;  // gone, reset, or shut down by Stop()
        }
    }
    return true;
}

bool WriteFully(int fd, const std::string &bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n > 0)
            done += static_cast<size_t>(n);
        else if (n < 0 && errno == EINTR)
            continue;
        else
            return false;
    }
    return true;
}

// One RPC record, its fragments joined; false when the peer goes or the record is too long.
bool ReadRecord(int fd, std::string &record) {
    record.clear();
    while (true) {
        uint32_t mark = 0;
        if (!ReadFully(fd, reinterpret_cast<char *>(&mark), sizeof mark)) return false;
        mark = ntohl(mark);
        size_t remaining = mark & ~kLastFragment;
        if (record.size() + remaining > kMaxRecord) return false;
        while (remaining > 0) {
            size_t piece = std::min(remaining, kRecordPiece);
            size_t at = record.size();
            record.resize(at + piece);
            if (!ReadFully(fd, record.data() + at, piece)) return false;
            remaining -= piece;
        }
        if (mark & kLastFragment) return true;
    }
}

// The port the portmapper of this machine gives for the VXI-11 core channel over TCP, 0 when
// it has none (or does not answer).
uint16_t RegisteredPort() {
    sockaddr_in portmapper{};
    portmapper.sin_family = AF_INET;
    portmapper.sin_port = htons(PMAPPORT);
    portmapper.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return pmap_getport(&portmapper, DEVICE_CORE, DEVICE_CORE_VERSION, IPPROTO_TCP);
}

// Whether a server accepts connections on 127.0.0.1:`port` (asked for up to a second). A
// registration whose port refuses them was left by a server that died without unregistering.
bool AcceptsConnections(uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool accepted = connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    if (!accepted && errno == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        int error = 0;
        socklen_t length = sizeof error;
        accepted = poll(&p, 1, 1000) == 1 &&
                   getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
    }
    close(fd);
    return accepted;
}

opaque_auth NoAuth() { return opaque_auth{AUTH_NONE, nullptr, 0}; }

rpc_msg ReplyHeader(uint32_t xid) {
    rpc_msg reply{};
    reply.rm_xid = xid;
    reply.rm_direction = REPLY;
    return reply;
}

rpc_msg Accepted(uint32_t xid, accept_stat status) {
    rpc_msg reply = ReplyHeader(xid);
    reply.rm_reply.rp_stat = MSG_ACCEPTED;
    reply.acpted_rply.ar_verf = NoAuth();
    reply.acpted_rply.ar_stat = status;
    return reply;
}

// A reply message as one record (a single last fragment); `room` is enough for its results.
std::string Encode(rpc_msg &reply, size_t room) {
    room = (room + 3) & ~size_t{3};
    std::string out(4 + room, '\0');
    XDR xdr;
    xdrmem_create(&xdr, out.data() + 4, static_cast<u_int>(room), XDR_ENCODE);
    const bool encoded = xdr_replymsg(&xdr, &reply);
    const u_int length = xdr_getpos(&xdr);
    xdr_destroy(&xdr);
    if (!encoded) return {};
    out.resize(4 + length);
    const uint32_t mark = htonl(kLastFragment | length);
    std::memcpy(out.data(), &mark, sizeof mark);
    return out;
}

constexpr size_t kHeaderRoom = 64;

template <typename Result>
std::string Success(uint32_t xid, bool_t (*proc)(XDR *, Result *), Result &result,
                    size_t dataSize = 0) {
    rpc_msg reply = Accepted(xid, SUCCESS);
    reply.acpted_rply.ar_results.where = reinterpret_cast<caddr_t>(&result);
    reply.acpted_rply.ar_results.proc = reinterpret_cast<xdrproc_t>(proc);
    return Encode(reply, kHeaderRoom + sizeof(Result) * 2 + dataSize);
}

std::string Failure(uint32_t xid, accept_stat status) {
    rpc_msg reply = Accepted(xid, status);
    if (status == PROG_MISMATCH)
        reply.acpted_rply.ar_vers.low = reply.acpted_rply.ar_vers.high = DEVICE_CORE_VERSION;
    return Encode(reply, kHeaderRoom);
}

// The arguments of a call, decoded from what follows its header, freed when done with.
template <typename Args>
class Decoded {
public:
    Decoded(XDR &in, bool_t (*proc)(XDR *, Args *)) : proc_(proc) {
        std::memset(&args_, 0, sizeof args_);
        std::lock_guard<std::mutex> guard(XdrDecodeLock());
        ok_ = proc(&in, &args_);
    }
    ~Decoded() { xdr_free(reinterpret_cast<xdrproc_t>(proc_), reinterpret_cast<char *>(&args_)); }
    Decoded(const Decoded &) = delete;
    Decoded &operator=(const Decoded &) = delete;
    bool ok() const { return ok_; }
    Args &operator*() { return args_; }
    Args *operator->() { return &args_; }

private:
    bool_t (*proc_)(XDR *, Args *);
    Args args_;
    bool ok_;
};

}  // namespace

struct Vxi11Server::Connection {
    int fd = -1;
    std::thread thread;
    std::atomic<bool> finished{false};
    std::map<int, Instrument *> links;  // this connection's links (touched by its thread only)
};

namespace {

// What serving one call came to: a reply to send, nothing, or the end of the connection.
struct Outcome {
    std::string reply;
    bool drop = false;
};

class CallHandler {
public:
    CallHandler(Bench &bench, Vxi11Server::Connection &connection, std::atomic<int> &nextLid,
                const std::atomic<bool> &stop)
        : bench_(bench), connection_(connection), nextLid_(nextLid), stop_(stop) {}

    Outcome Handle(std::string &record) {
        XDR in;
        xdrmem_create(&in, record.data(), static_cast<u_int>(record.size()), XDR_DECODE);
        Outcome outcome = Decode(in);
        xdr_destroy(&in);
        return outcome;
    }

private:
    Outcome Decode(XDR &in) {
        rpc_msg call{};
        char credentials[2 * MAX_AUTH_BYTES];
        call.rm_call.cb_cred.oa_base = credentials;
        call.rm_call.cb_verf.oa_base = credentials + MAX_AUTH_BYTES;
        bool decoded;
        {
            std::lock_guard<std::mutex> guard(XdrDecodeLock());
            decoded = xdr_callmsg(&in, &call);
        }
        if (!decoded) return {{}, true};  // not even a call header: give up
        if (call.rm_direction != CALL) return {};
        const uint32_t xid = call.rm_xid;
        if (call.rm_call.cb_rpcvers != RPC_MSG_VERSION) {
            rpc_msg reply = ReplyHeader(xid);
            reply.rm_reply.rp_stat = MSG_DENIED;
            reply.rjcted_rply.rj_stat = RPC_MISMATCH;
            reply.rjcted_rply.rj_vers.low = reply.rjcted_rply.rj_vers.high = RPC_MSG_VERSION;
            return {Encode(reply, kHeaderRoom)};
        }
        if (call.rm_call.cb_prog != DEVICE_CORE) return {Failure(xid, PROG_UNAVAIL)};
        if (call.rm_call.cb_vers != DEVICE_CORE_VERSION) return {Failure(xid, PROG_MISMATCH)};
        return Dispatch(in, xid, call.rm_call.cb_proc);
    }

    Outcome Dispatch(XDR &in, uint32_t xid, rpcproc_t procedure) {
        switch (procedure) {
            case NULLPROC: {
                rpc_msg reply = Accepted(xid, SUCCESS);
                reply.acpted_rply.ar_results.where = nullptr;
                reply.acpted_rply.ar_results.proc =
                    reinterpret_cast<xdrproc_t>(reinterpret_cast<void (*)()>(xdr_void));
                return {Encode(reply, kHeaderRoom)};
            }
            case create_link:
                return CreateLink(in, xid);
            case device_write:
                return DeviceWrite(in, xid);
            case device_read:
                return DeviceRead(in, xid);
            case device_readstb:
                return ReadStatusByte(in, xid);
            case device_clear:
                return DeviceClear(in, xid);
            case destroy_link:
                return DestroyLink(in, xid);
            // Accepted and answered without effect on the instrument (the lock still applies).
            case device_trigger:
            case device_remote:
            case device_local:
                return NoEffect(in, xid);
            case device_lock:
                return DeviceLock(in, xid);
            case device_unlock:
                return DeviceUnlock(in, xid);
            case device_enable_srq:
                return Generic(in, xid, xdr_Device_EnableSrqParms, kErrNotSupported);
            case create_intr_chan:
                return Generic(in, xid, xdr_Device_RemoteFunc, kErrNotSupported);
            case destroy_intr_chan: {
                Device_Error resp{kErrNotSupported};
                return {Success(xid, xdr_Device_Error, resp)};
            }
            case device_docmd: {
                Decoded args(in, xdr_Device_DocmdParms);
                if (!args.ok()) return {Failure(xid, GARBAGE_ARGS)};
                Device_DocmdResp resp{};
                resp.error = kErrNotSupported;
                return {Success(xid, xdr_Device_DocmdResp, resp)};
            }
            default:
                return {Failure(xid, PROC_UNAVAIL)};
        }
    }

    Instrument *Linked(int lid) const {
        auto it = connection_.links.find(lid);
        return it == connection_.links.end() ? nullptr : it->second;
    }

    // Whether this connection's client has gone (closed or reset): what it asked is then not
    // worth finishing, and what it held is released as soon as its thread gets back to Serve.
    bool PeerGone() const {
        char byte;
        const ssize_t n = recv(connection_.fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
    }

    // Waits for a change on the bench until `until` at the latest, the bench released
    // meanwhile; false when the client has gone.
    bool WaitForChange(std::unique_lock<std::mutex> &guard, Clock::time_point until) {
        bench_.changed.wait_until(guard, std::min(until, Clock::now() + kPeerCheck));
        return !PeerGone();
    }

    static bool LockedByAnother(const Instrument &instrument, int lid) {
        return instrument.LockHolder() != 0 && instrument.LockHolder() != lid;
    }

    enum class LockGate { kFree, kLocked, kPeerGone };

    // Whether link `lid` (0: a link still to be made) may go on with `instrument`: yes when no
    // other link holds its lock. Otherwise, with `waitLock`, it waits for the holder to let go,
    // up to `lockTimeoutMs` (as long as the client asks: its own time-out bounds it), holding
    // nothing meanwhile, so other links and other instruments go on; without it, or once the
    // time is up, the call is refused ("device locked by another link").
    LockGate AwaitLock(std::unique_lock<std::mutex> &guard, Instrument &instrument, int lid,
                       bool waitLock, unsigned lockTimeoutMs) {
        const auto deadline = Clock::now() + std::chrono::milliseconds(lockTimeoutMs);
        while (LockedByAnother(instrument, lid)) {
            if (!waitLock || stop_ || Clock::now() >= deadline) {
                instrument.LockRefused();
                return LockGate::kLocked;
            }
            if (!WaitForChange(guard, deadline)) return LockGate::kPeerGone;
        }
        return LockGate::kFree;
    }

    // Lets go of the lock when `lid` holds it; the caller then notifies bench_.changed so that
    // the calls waiting for it go on.
    static void ReleaseLock(Instrument &instrument, int lid) {
        if (instrument.LockHolder() == lid) instrument.SetLockHolder(0);
    }

    // With lockDevice the new link takes the instrument's lock, waiting for another holder up
    // to lock_timeout; a lock that cannot be had leaves no link behind.
    Outcome CreateLink(XDR &in, uint32_t xid) {
        Decoded args(in, xdr_Create_LinkParms);
        if (!args.ok()) return {Failure(xid, GARBAGE_ARGS)};
        Create_LinkResp resp{};
        {
            std::unique_lock<std::mutex> guard(bench_.mutex);
            Instrument *instrument = args->device ? bench_.Find(args->device) : nullptr;
            const LockGate gate = instrument == nullptr || !args->lockDevice
                                      ? LockGate::kFree
                                      : AwaitLock(guard, *instrument, 0, true, args->lock_timeout);
            if (gate == LockGate::kPeerGone) return {{}, true};
            if (instrument == nullptr) {
                resp.error = kErrNotAccessible;
            } else if (gate == LockGate::kLocked) {
                resp.error = kErrLocked;
            } else {
                resp.lid = nextLid_++;
                connection_.links[resp.lid] = instrument;
                instrument->LinkOpened();
                if (args->lockDevice) instrument->SetLockHolder(resp.lid);
                resp.maxRecvSize = kMaxRecvSize;
            }
        }
        return {Success(xid, xdr_Create_LinkResp, resp)};
    }

    Outcome DeviceWrite(XDR &in, uint32_t xid) {
        Decoded args(in, xdr_Device_WriteParms);
        if (!args.ok()) return {Failure(xid, GARBAGE_ARGS)};
        Device_WriteResp resp{};
        {
            std::unique_lock<std::mutex> guard(bench_.mutex);
            Instrument *instrument = Linked(args->lid);
            const LockGate gate =
                instrument == nullptr
                    ? LockGate::kFree
                    : AwaitLock(guard, *instrument, args->lid, (args->flags & kFlagWaitLock) != 0,
                                args->lock_timeout);
            if (gate == LockGate::kPeerGone) return {{}, true};
            if (instrument == nullptr) {
                resp.error = kErrInvalidLink;
            } else if (gate == LockGate::kLocked) {
                resp.error = kErrLocked;
            } else if (instrument->faults().dropConnection) {
                instrument->faults().dropConnection = false;  // once
                return {{}, true};
            } else {
                instrument->Write(std::string_view(args->data.data_val, args->data.data_len));
                resp.size = args->data.data_len;
            }
        }
        bench_.changed.notify_all();
        return {Success(xid, xdr_Device_WriteResp, resp)};
    }

    // Waits for the instrument's next reply without holding the bench: other connections, on
    // this instrument or another, go on meanwhile. The lock is looked at first (waiting for it
    // when asked to), and the I/O time-out counts from then. Should another link take the lock
    // while this read waits, the read ends with "device locked by another link" and leaves the
    // replies to the holder.
    Outcome DeviceRead(XDR &in, uint32_t xid) {
        Decoded args(in, xdr_Device_ReadParms);
        if (!args.ok()) return {Failure(xid, GARBAGE_ARGS)};
        Device_ReadResp resp{};
        std::string data;
        const unsigned waitMs = std::min<unsigned>(args->io_timeout, kLongestWaitMs);
        {
            std::unique_lock<std::mutex> guard(bench_.mutex);
            Instrument *linked = Linked(args->lid);
            const LockGate gate = linked == nullptr ? LockGate::kFree
                                                    : AwaitLock(guard, *linked, args->lid,
                                                                (args->flags & kFlagWaitLock) != 0,
                                                                args->lock_timeout);
            if (gate == LockGate::kPeerGone) return {{}, true};
            if (gate == LockGate::kLocked) resp.error = kErrLocked;
            const auto deadline = Clock::now() + std::chrono::milliseconds(waitMs);
            while (gate == LockGate::kFree) {
                Instrument *instrument = Linked(args->lid);
                if (instrument == nullptr) {
                    resp.error = kErrInvalidLink;
                    break;
                }
                if (LockedByAnother(*instrument, args->lid)) {
                    instrument->LockRefused();
                    resp.error = kErrLocked;
                    break;
                }
                const auto now = Clock::now();
                if (instrument->ReplyReady(now)) {
                    bool end = false, hitTerm = false;
                    data = instrument->TakeReplyBytes(args->requestSize, end,
                                                      (args->flags & kFlagTermCharSet) != 0,
                                                      args->termChar, hitTerm);
                    resp.reason = end ? kReasonEnd : hitTerm ? kReasonChar : kReasonRequestCount;
                    if (end && hitTerm) resp.reason |= kReasonChar;
                    break;
                }
                if (now >= deadline || stop_) {
                    resp.error = kErrIoTimeout;  // a late reply stays queued for the next read
                    break;
                }
                if (!WaitForChange(guard, std::min(instrument->NextReplyTime(), deadline)))
                    return {{}, true};
            }
        }
        resp.data.data_len = static_cast<u_int>(data.size());
        resp.data.data_val = data.data();
        return {Success(xid, xdr_Device_ReadResp, resp, data.size())};
    }

    Outcome DestroyLink(XDR &in, uint32_t xid) {
        Decoded lid(in, xdr_Device_Link);
        if (!lid.ok()) return {Failure(xid, GARBAGE_ARGS)};
        Device_Error resp{};
        {
            std::lock_guard<std::mutex> guard(bench_.mutex);
            auto it = connection_.links.find(*lid);
            if (it == connection_.links.end()) {
                resp.error = kErrInvalidLink;
            } else {
                ReleaseLock(*it->second, it->first);
                it->second->LinkClosed();
                connection_.links.erase(it);
            }
        }
        bench_.changed.notify_all();
        return {Success(xid, xdr_Device_Error, resp)};
    }

    // The calls that take Device_GenericParms: the link is checked, then the lock (waiting
    // for it when asked to), then `act` runs on the instrument with the bench held. The
    // error code, or kDropConnection when the client went while the call waited.
    static constexpr int kDropConnection = -1;
    template <typename Act>
    int OnLinkedInstrument(const Device_GenericParms &args, Act act) {
        std::unique_lock<std::mutex> guard(bench_.mutex);
        Instrument *instrument = Linked(args.lid);
        if (instrument == nullptr) return kErrInvalidLink;
        switch (AwaitLock(guard, *instrument, args.lid, (args.flags & kFlagWaitLock) != 0,
                          args.lock_timeout)) {
            case LockGate::kPeerGone:
                return kDropConnection;
            case LockGate::kLocked:
                return kErrLocked;
            case LockGate::kFree:
                break;
        }
        act(*instrument);
        return kErrNone;
    }

    Outcome DeviceClear(XDR &in, uint32_t xid) {
        Decoded args(in, xdr_Device_GenericParms);
        if (!args.ok()) return {Failure(xid, GARBAGE_ARGS)};
        Device_Error resp{};
        resp.error = OnLinkedInstrument(
            *args, [](Instrument &instrument) { instrument.ClearReplies(); });  // late ones too
        if (resp.error == kDropConnection) return {{}, true};
        return {Success(xid, xdr_Device_Error, resp)};
    }

    Outcome ReadStatusByte(XDR &in, uint32_t xid) {
        Decoded args(in, xdr_Device_GenericParms);
        if (!args.ok()) return {Failure(xid, GARBAGE_ARGS)};
        Device_ReadStbResp resp{};
        resp.error = OnLinkedInstrument(*args, [&resp](Instrument &instrument) {
            resp.stb = instrument.ReplyReady(Clock::now()) ? 0x10 : 0x00;  // message available
        });
        if (resp.error == kDropConnection) return {{}, true};
        return {Success(xid, xdr_Device_ReadStbResp, resp)};
    }

    Outcome NoEffect(XDR &in, uint32_t xid) {
        Decoded args(in, xdr_Device_GenericParms);
        if (!args.ok()) return {Failure(xid, GARBAGE_ARGS)};
        Device_Error resp{};
        resp.error = OnLinkedInstrument(*args, [](Instrument &) {});
        if (resp.error == kDropConnection) return {{}, true};
        return {Success(xid, xdr_Device_Error, resp)};
    }

    // A link that already holds the lock is refused too ("device locked by another link"), as
    // instruments do: locks do not nest.
    Outcome DeviceLock(XDR &in, uint32_t xid) {
        Decoded args(in, xdr_Device_LockParms);
        if (!args.ok()) return {Failure(xid, GARBAGE_ARGS)};
        Device_Error resp{};
        {
            std::unique_lock<std::mutex> guard(bench_.mutex);
            Instrument *instrument = Linked(args->lid);
            if (instrument == nullptr) {
                resp.error = kErrInvalidLink;
            } else if (instrument->LockHolder() == args->lid) {
                instrument->LockRefused();
                resp.error = kErrLocked;
            } else {
                switch (AwaitLock(guard, *instrument, args->lid, (args->flags & kFlagWaitLock) != 0,
                                  args->lock_timeout)) {
                    case LockGate::kPeerGone:
                        return {{}, true};
                    case LockGate::kLocked:
                        resp.error = kErrLocked;
                        break;
                    case LockGate::kFree:
                        instrument->SetLockHolder(args->lid);
                        break;
                }
            }
        }
        bench_.changed.notify_all();  // reads of other links under way end now
        return {Success(xid, xdr_Device_Error, resp)};
    }

    Outcome DeviceUnlock(XDR &in, uint32_t xid) {
        Decoded lid(in, xdr_Device_Link);
        if (!lid.ok()) return {Failure(xid, GARBAGE_ARGS)};
        Device_Error resp{};
        {
            std::lock_guard<std::mutex> guard(bench_.mutex);
            Instrument *instrument = Linked(*lid);
            if (instrument == nullptr)
                resp.error = kErrInvalidLink;
            else if (instrument->LockHolder() != *lid)
                resp.error = kErrNoLock;
            else
                instrument->SetLockHolder(0);
        }
        bench_.changed.notify_all();
        return {Success(xid, xdr_Device_Error, resp)};
    }

    template <typename Args>
    Outcome Generic(XDR &in, uint32_t xid, bool_t (*proc)(XDR *, Args *), int error) {
        Decoded args(in, proc);
        if (!args.ok()) return {Failure(xid, GARBAGE_ARGS)};
        Device_Error resp{error};
        return {Success(xid, xdr_Device_Error, resp)};
    }

    Bench &bench_;
    Vxi11Server::Connection &connection_;
    std::atomic<int> &nextLid_;
    const std::atomic<bool> &stop_;
};

}  // namespace

std::mutex &XdrDecodeLock() {
    static std::mutex lock;
    return lock;
}

Vxi11Server::Vxi11Server(Bench &bench) : bench_(bench) {}

Vxi11Server::~Vxi11Server() { Stop(); }

bool Vxi11Server::Start(std::string &error, bool registerWithPortmapper) {
    socket_ = ListenOnLoopback(64, port_, error);
    if (socket_ < 0) return false;
    if (registerWithPortmapper) {
        if (!Register(error)) {
            close(socket_);
            socket_ = -1;
            return false;
        }
        registered_ = true;
    }
    stop_ = false;
    acceptThread_ = std::thread([this] { AcceptLoop(); });
    return true;
}

// The portmapper keeps one VXI-11 registration per machine. A free one is taken; one whose port
// accepts connections belongs to a server at work (another simulator), which keeps it, and this
// one gives up; one whose port refuses them is stale and is taken over. We already listen when
// we register, so of two servers starting at once the one that loses the registration sees the
// other serving.
bool Vxi11Server::Register(std::string &error) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (pmap_set(DEVICE_CORE, DEVICE_CORE_VERSION, IPPROTO_TCP, port_)) return true;
        const uint16_t holder = RegisteredPort();
        if (holder != 0 && AcceptsConnections(holder)) {
            error =
                "another VXI-11 server (another kelvor-sim?) is registered with the portmapper "
                "and serving on port " +
                std::to_string(holder) +
                ": only one simulator can serve VXI-11 on a machine; stop that one first";
            return false;
        }
        if (holder != 0) pmap_unset(DEVICE_CORE, DEVICE_CORE_VERSION);  // left by a dead server
    }
    error = "cannot register with the portmapper (is rpcbind running?)";
    return false;
}

void Vxi11Server::AcceptLoop() {
    while (!stop_) {
        ReapFinished();
        pollfd listener{socket_, POLLIN, 0};
        if (poll(&listener, 1, 100) <= 0) continue;
        int fd = accept4(socket_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::lock_guard<std::mutex> guard(connectionsMutex_);
        if (connections_.size() >= kMaxConnections) {
            close(fd);
            continue;
        }
        int yes = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
        auto connection = std::make_unique<Connection>();
        connection->fd = fd;
        Connection &c = *connection;
        connections_.push_back(std::move(connection));
        try {
            c.thread = std::thread([this, &c] { Serve(c); });
        } catch (const std::system_error &) {  // out of threads: refuse this one
            close(fd);
            connections_.pop_back();
        }
    }
}

void Vxi11Server::Serve(Connection &connection) {
    CallHandler handler(bench_, connection, nextLid_, stop_);
    std::string record;
    while (!stop_ && ReadRecord(connection.fd, record)) {
        Outcome outcome = handler.Handle(record);
        if (outcome.drop) break;
        if (!outcome.reply.empty() && !WriteFully(connection.fd, outcome.reply)) break;
        if (record.capacity() > kRecordPiece) std::string().swap(record);
    }
    // Whatever the client left behind goes with its connection, its locks too.
    {
        std::lock_guard<std::mutex> guard(bench_.mutex);
        for (auto &[lid, instrument] : connection.links) {
            if (instrument->LockHolder() == lid) instrument->SetLockHolder(0);
            instrument->LinkClosed();
        }
    }
    bench_.changed.notify_all();
    connection.links.clear();
    shutdown(connection.fd, SHUT_RDWR);
    connection.finished = true;
}

void Vxi11Server::ReapFinished() {
    std::list<std::unique_ptr<Connection>> finished;
    {
        std::lock_guard<std::mutex> guard(connectionsMutex_);
        for (auto it = connections_.begin(); it != connections_.end();) {
            if ((*it)->finished) {
                finished.push_back(std::move(*it));
                it = connections_.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto &connection : finished) {
        connection->thread.join();
        close(connection->fd);
    }
}

size_t Vxi11Server::Connections() {
    std::lock_guard<std::mutex> guard(connectionsMutex_);
    return static_cast<size_t>(
        std::count_if(connections_.begin(), connections_.end(),
                      [](const std::unique_ptr<Connection> &c) { return !c->finished; }));
}

void Vxi11Server::Stop() {
    stop_ = true;
    if (acceptThread_.joinable()) acceptThread_.join();
    {
        std::lock_guard<std::mutex> guard(connectionsMutex_);
        for (auto &connection : connections_) shutdown(connection->fd, SHUT_RDWR);
    }
    {
        // Wakes the reads waiting for a reply; they see stop_ and answer at once.
        std::lock_guard<std::mutex> guard(bench_.mutex);
    }
    bench_.changed.notify_all();
    ReapFinished();
    {
        std::lock_guard<std::mutex> guard(connectionsMutex_);
        for (auto &connection : connections_) {
            connection->thread.join();
            close(connection->fd);
        }
        connections_.clear();
    }
    if (socket_ >= 0) close(socket_);
    socket_ = -1;
    if (registered_) {
        if (RegisteredPort() == port_) pmap_unset(DEVICE_CORE, DEVICE_CORE_VERSION);  // ours only
        registered_ = false;
    }
}

}  // namespace sim

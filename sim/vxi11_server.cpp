#include "vxi11_server.h"
#include "loopback_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <rpc/pmap_clnt.h>
#include <rpc/rpc.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <thread>
#include <vector>

#include "vxi11.h"

namespace sim {
namespace {

constexpr int kErrNone = 0;
constexpr int kErrInvalidLink = 4;
constexpr int kErrNotAccessible = 3;
constexpr int kErrNotSupported = 8;
constexpr int kErrIoTimeout = 15;
constexpr int kReasonRequestCount = 0x01;
constexpr int kReasonChar = 0x02;
constexpr int kReasonEnd = 0x04;
constexpr int kFlagTermCharSet = 0x80;
constexpr unsigned kMaxRecvSize = 0x10000;
constexpr unsigned kLongestWaitMs = 10000;

Bench *gBench = nullptr;

struct Link {
    Instrument *instrument;
};
std::map<int, Link> gLinks;
int gNextLid = 1;

template <typename T>
bool GetArgs(SVCXPRT *xprt, xdrproc_t proc, T &args) {
    std::memset(&args, 0, sizeof args);
    if (!svc_getargs(xprt, proc, reinterpret_cast<caddr_t>(&args))) {
        svcerr_decode(xprt);
        return false;
    }
    return true;
}

template <typename T>
void FreeArgs(SVCXPRT *xprt, xdrproc_t proc, T &args) {
    svc_freeargs(xprt, proc, reinterpret_cast<caddr_t>(&args));
}

template <typename T>
void Send(SVCXPRT *xprt, xdrproc_t proc, T &result) {
    svc_sendreply(xprt, proc, reinterpret_cast<caddr_t>(&result));
}

Instrument *LinkedInstrument(int lid) {
    auto it = gLinks.find(lid);
    return it == gLinks.end() ? nullptr : it->second.instrument;
}

void DropConnection(SVCXPRT *xprt) { shutdown(xprt->xp_fd, SHUT_RDWR); }

void CreateLink(SVCXPRT *xprt) {
    Create_LinkParms args;
    if (!GetArgs(xprt, reinterpret_cast<xdrproc_t>(xdr_Create_LinkParms), args)) return;
    Create_LinkResp resp{};
    {
        std::lock_guard<std::mutex> guard(gBench->mutex);
        Instrument *instrument = args.device ? gBench->Find(args.device) : nullptr;
        if (instrument == nullptr) {
            resp.error = kErrNotAccessible;
        } else {
            resp.lid = gNextLid++;
            gLinks[resp.lid] = {instrument};
            resp.maxRecvSize = kMaxRecvSize;
        }
    }
    FreeArgs(xprt, reinterpret_cast<xdrproc_t>(xdr_Create_LinkParms), args);
    Send(xprt, reinterpret_cast<xdrproc_t>(xdr_Create_LinkResp), resp);
}

void DeviceWrite(SVCXPRT *xprt) {
    Device_WriteParms args;
    if (!GetArgs(xprt, reinterpret_cast<xdrproc_t>(xdr_Device_WriteParms), args)) return;
    Device_WriteResp resp{};
    bool drop = false;
    {
        std::lock_guard<std::mutex> guard(gBench->mutex);
        Instrument *instrument = LinkedInstrument(args.lid);
        if (instrument == nullptr) {
            resp.error = kErrInvalidLink;
        } else if (instrument->faults().dropConnection) {
            instrument->faults().dropConnection = false;  // once
            drop = true;
        } else {
            instrument->Write(std::string_view(args.data.data_val, args.data.data_len));
            resp.size = args.data.data_len;
        }
    }
    FreeArgs(xprt, reinterpret_cast<xdrproc_t>(xdr_Device_WriteParms), args);
    if (drop) {
        DropConnection(xprt);
        return;
    }
    Send(xprt, reinterpret_cast<xdrproc_t>(xdr_Device_WriteResp), resp);
}

void DeviceRead(SVCXPRT *xprt) {
    Device_ReadParms args;
    if (!GetArgs(xprt, reinterpret_cast<xdrproc_t>(xdr_Device_ReadParms), args)) return;
    Device_ReadResp resp{};
    std::string data;
    unsigned waitMs = std::min<unsigned>(args.io_timeout, kLongestWaitMs);
    auto deadline = Clock::now() + std::chrono::milliseconds(waitMs);
    while (true) {
        std::unique_lock<std::mutex> guard(gBench->mutex);
        Instrument *instrument = LinkedInstrument(args.lid);
        if (instrument == nullptr) {
            resp.error = kErrInvalidLink;
            break;
        }
        auto now = Clock::now();
        if (instrument->ReplyReady(now)) {
            bool end = false, hitTerm = false;
            data = instrument->TakeReplyBytes(args.requestSize, end,
                                              (args.flags & kFlagTermCharSet) != 0, args.termChar,
                                              hitTerm);
            resp.reason = end ? kReasonEnd : hitTerm ? kReasonChar : kReasonRequestCount;
            if (end && hitTerm) resp.reason |= kReasonChar;
            break;
        }
        auto next = std::min(instrument->NextReplyTime(), deadline);
        if (now >= deadline) {
            resp.error = kErrIoTimeout;
            break;
        }
        guard.unlock();
        std::this_thread::sleep_until(std::min(next, now + std::chrono::milliseconds(20)));
    }
    resp.data.data_len = static_cast<u_int>(data.size());
    resp.data.data_val = data.data();
    FreeArgs(xprt, reinterpret_cast<xdrproc_t>(xdr_Device_ReadParms), args);
    Send(xprt, reinterpret_cast<xdrproc_t>(xdr_Device_ReadResp), resp);
}

void DestroyLink(SVCXPRT *xprt) {
    Device_Link lid;
    if (!GetArgs(xprt, reinterpret_cast<xdrproc_t>(xdr_Device_Link), lid)) return;
    Device_Error resp{};
    {
        std::lock_guard<std::mutex> guard(gBench->mutex);
        if (gLinks.erase(lid) == 0) resp.error = kErrInvalidLink;
    }
    Send(xprt, reinterpret_cast<xdrproc_t>(xdr_Device_Error), resp);
}

void DeviceClear(SVCXPRT *xprt) {
    Device_GenericParms args;
    if (!GetArgs(xprt, reinterpret_cast<xdrproc_t>(xdr_Device_GenericParms), args)) return;
    Device_Error resp{};
    {
        std::lock_guard<std::mutex> guard(gBench->mutex);
        Instrument *instrument = LinkedInstrument(args.lid);
        if (instrument == nullptr)
            resp.error = kErrInvalidLink;
        else
            instrument->ClearReplies();
    }
    Send(xprt, reinterpret_cast<xdrproc_t>(xdr_Device_Error), resp);
}

// Calls we accept and answer without effect (remote, local, trigger, lock, unlock).
template <typename Args>
void AnswerGeneric(SVCXPRT *xprt, xdrproc_t proc, int error) {
    Args args;
    if (!GetArgs(xprt, proc, args)) return;
    FreeArgs(xprt, proc, args);
    Device_Error resp{error};
    Send(xprt, reinterpret_cast<xdrproc_t>(xdr_Device_Error), resp);
}

void ReadStatusByte(SVCXPRT *xprt) {
    Device_GenericParms args;
    if (!GetArgs(xprt, reinterpret_cast<xdrproc_t>(xdr_Device_GenericParms), args)) return;
    Device_ReadStbResp resp{};
    {
        std::lock_guard<std::mutex> guard(gBench->mutex);
        Instrument *instrument = LinkedInstrument(args.lid);
        if (instrument == nullptr)
            resp.error = kErrInvalidLink;
        else
            resp.stb = instrument->HasReply() ? 0x10 : 0x00;  // message available
    }
    Send(xprt, reinterpret_cast<xdrproc_t>(xdr_Device_ReadStbResp), resp);
}

void Dispatch(svc_req *request, SVCXPRT *xprt) {
    switch (request->rq_proc) {
        case NULLPROC: svc_sendreply(xprt, reinterpret_cast<xdrproc_t>(reinterpret_cast<void (*)()>(xdr_void)), nullptr); return;
        case create_link: CreateLink(xprt); return;
        case device_write: DeviceWrite(xprt); return;
        case device_read: DeviceRead(xprt); return;
        case device_readstb: ReadStatusByte(xprt); return;
        case device_clear: DeviceClear(xprt); return;
        case destroy_link: DestroyLink(xprt); return;
        case device_trigger:
        case device_remote:
        case device_local:
            AnswerGeneric<Device_GenericParms>(xprt, reinterpret_cast<xdrproc_t>(xdr_Device_GenericParms), kErrNone);
            return;
        case device_lock:
            AnswerGeneric<Device_LockParms>(xprt, reinterpret_cast<xdrproc_t>(xdr_Device_LockParms), kErrNone);
            return;
        case device_unlock:
            AnswerGeneric<Device_Link>(xprt, reinterpret_cast<xdrproc_t>(xdr_Device_Link), kErrNone);
            return;
        case device_enable_srq:
            AnswerGeneric<Device_EnableSrqParms>(xprt, reinterpret_cast<xdrproc_t>(xdr_Device_EnableSrqParms), kErrNotSupported);
            return;
        case create_intr_chan:
            AnswerGeneric<Device_RemoteFunc>(xprt, reinterpret_cast<xdrproc_t>(xdr_Device_RemoteFunc), kErrNotSupported);
            return;
        case destroy_intr_chan: {
            Device_Error resp{kErrNotSupported};
            Send(xprt, reinterpret_cast<xdrproc_t>(xdr_Device_Error), resp);
            return;
        }
        case device_docmd: {
            Device_DocmdParms args;
            if (!GetArgs(xprt, reinterpret_cast<xdrproc_t>(xdr_Device_DocmdParms), args)) return;
            FreeArgs(xprt, reinterpret_cast<xdrproc_t>(xdr_Device_DocmdParms), args);
            Device_DocmdResp resp{};
            resp.error = kErrNotSupported;
            Send(xprt, reinterpret_cast<xdrproc_t>(xdr_Device_DocmdResp), resp);
            return;
        }
        default: svcerr_noproc(xprt); return;
    }
}

}  // namespace

Vxi11Server::~Vxi11Server() { Stop(); }

bool Vxi11Server::Start(std::string &error) {
    gBench = &bench_;
    socket_ = ListenOnLoopback(16, port_, error);
    if (socket_ < 0) return false;

    SVCXPRT *xprt = svctcp_create(socket_, 0, 0);
    if (xprt == nullptr) {
        error = "svctcp_create failed";
        return false;
    }
    pmap_unset(DEVICE_CORE, DEVICE_CORE_VERSION);
    if (!svc_register(xprt, DEVICE_CORE, DEVICE_CORE_VERSION, Dispatch, IPPROTO_TCP)) {
        error = "cannot register with the portmapper (is rpcbind running?)";
        return false;
    }
    registered_ = true;
    return true;
}

void Vxi11Server::Poll(int timeoutMs) {
    int n = svc_max_pollfd;
    std::vector<pollfd> fds(svc_pollfd, svc_pollfd + n);
    int ready = poll(fds.data(), static_cast<nfds_t>(n), timeoutMs);
    if (ready > 0) svc_getreq_poll(fds.data(), ready);
}

void Vxi11Server::Stop() {
    if (registered_) {
        svc_unregister(DEVICE_CORE, DEVICE_CORE_VERSION);
        pmap_unset(DEVICE_CORE, DEVICE_CORE_VERSION);
        registered_ = false;
    }
}

}  // namespace sim

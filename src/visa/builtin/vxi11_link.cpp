#include "visa/builtin/vxi11_link.h"

#if defined(KELVOR_HAVE_VXI11)

#include <rpc/rpc.h>

#include <atomic>
#include <cstring>
#include <new>

#include "vxi11.h"

namespace kelvor::visa {

struct Vxi11Link {
    CLIENT *client;
    Device_Link lid;
    uint32_t maxRecvSize;
};

namespace {

constexpr int kFlagEnd = 0x08;
constexpr int kFlagTermCharSet = 0x80;
constexpr int kReasonRequestCount = 0x01;
constexpr int kReasonChar = 0x02;
constexpr int kReasonEnd = 0x04;
constexpr int kErrorIoTimeout = 15;
constexpr int kErrorAbort = 23;

std::atomic<int> gNextClientId{1};
Vxi11Link gLinks[64];
std::atomic<bool> gLinkUsed[64];

timeval CallTimeout(uint32_t timeoutMs) {
    // The device side keeps the I/O time-out; the RPC waits a little longer than it does.
    uint64_t ms = timeoutMs == 0xFFFFFFFFu ? 24ull * 3600 * 1000 : uint64_t{timeoutMs} + 1000;
    return timeval{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)};
}

ViStatus RpcFailure(CLIENT *client) {
    rpc_err err{};
    clnt_geterr(client, &err);
    return err.re_status == RPC_TIMEDOUT ? kErrorTimeout : kErrorConnectionLost;
}

ViStatus DeviceError(int error) {
    switch (error) {
        case 0: return kSuccess;
        case kErrorIoTimeout: return kErrorTimeout;
        case 4: return kErrorConnectionLost;  // invalid link identifier
        case kErrorAbort: return kErrorIo;
        default: return kErrorIo;
    }
}

// A device_read reply decoded straight into the caller's buffer. The generated decoder would
// allocate a buffer for the data on every read (and copy it again); this one allocates nothing and
// never stores more than `capacity` bytes: data beyond it is consumed from the stream and dropped.
struct ReadReply {
    Device_ErrorCode error;
    int reason;
    unsigned char *buffer;
    u_int capacity;
    u_int stored;
};

bool_t DecodeReadReply(XDR *xdrs, ReadReply *reply) {
    if (xdrs->x_op == XDR_FREE) return TRUE;  // nothing was allocated
    if (xdrs->x_op != XDR_DECODE) return FALSE;
    if (!xdr_Device_ErrorCode(xdrs, &reply->error) || !xdr_int(xdrs, &reply->reason))
        return FALSE;
    u_int length = 0;
    if (!xdr_u_int(xdrs, &length)) return FALSE;
    u_int stored = length < reply->capacity ? length : reply->capacity;
    if (stored > 0 && !XDR_GETBYTES(xdrs, reinterpret_cast<char *>(reply->buffer), stored))
        return FALSE;
    reply->stored = stored;
    // The dropped excess and the padding to a multiple of four bytes.
    uint64_t rest = uint64_t{length} - stored + ((4 - length % 4) % 4);
    char discard[256];
    while (rest > 0) {
        u_int chunk = rest < sizeof discard ? static_cast<u_int>(rest) : sizeof discard;
        if (!XDR_GETBYTES(xdrs, discard, chunk)) return FALSE;
        rest -= chunk;
    }
    return TRUE;
}

Vxi11Link *AllocateLink() {
    for (int i = 0; i < 64; ++i) {
        bool expected = false;
        if (gLinkUsed[i].compare_exchange_strong(expected, true)) return &gLinks[i];
    }
    return nullptr;
}

void FreeLink(Vxi11Link *link) {
    gLinkUsed[link - gLinks].store(false);
}

}  // namespace

bool Vxi11Available() { return true; }

ViStatus Vxi11Open(const char *host, const char *device, uint32_t timeoutMs, Vxi11Link **out) {
    *out = nullptr;
    Vxi11Link *link = AllocateLink();
    if (link == nullptr) return kErrorAllocation;
    timeval connectTimeout = CallTimeout(timeoutMs);
    CLIENT *client = clnt_create_timed(host, DEVICE_CORE, DEVICE_CORE_VERSION, "tcp", &connectTimeout);
    if (client == nullptr) {
        FreeLink(link);
        return kErrorResourceNotFound;
    }
    Create_LinkParms parms{};
    parms.clientId = gNextClientId++;
    parms.lockDevice = 0;
    parms.lock_timeout = 0;
    parms.device = const_cast<char *>(device);
    Create_LinkResp resp{};
    timeval timeout = CallTimeout(timeoutMs);
    if (clnt_call(client, create_link, reinterpret_cast<xdrproc_t>(xdr_Create_LinkParms),
                  reinterpret_cast<caddr_t>(&parms), reinterpret_cast<xdrproc_t>(xdr_Create_LinkResp),
                  reinterpret_cast<caddr_t>(&resp), timeout) != RPC_SUCCESS) {
        clnt_destroy(client);
        FreeLink(link);
        return kErrorResourceNotFound;
    }
    if (resp.error != 0) {
        clnt_destroy(client);
        FreeLink(link);
        return kErrorResourceNotFound;
    }
    link->client = client;
    link->lid = resp.lid;
    link->maxRecvSize = resp.maxRecvSize == 0 ? 1024 : resp.maxRecvSize;
    *out = link;
    return kSuccess;
}

ViStatus Vxi11Write(Vxi11Link *link, const unsigned char *data, ViUInt32 count, ViUInt32 *written,
                    uint32_t timeoutMs) {
    ViUInt32 sent = 0;
    ViStatus status = kSuccess;
    do {
        ViUInt32 chunk = count - sent;
        bool last = chunk <= link->maxRecvSize;
        if (!last) chunk = link->maxRecvSize;
        Device_WriteParms parms{};
        parms.lid = link->lid;
        parms.io_timeout = timeoutMs;
        parms.lock_timeout = 0;
        parms.flags = last ? kFlagEnd : 0;
        parms.data.data_len = chunk;
        parms.data.data_val = const_cast<char *>(reinterpret_cast<const char *>(data + sent));
        Device_WriteResp resp{};
        if (clnt_call(link->client, device_write, reinterpret_cast<xdrproc_t>(xdr_Device_WriteParms),
                      reinterpret_cast<caddr_t>(&parms),
                      reinterpret_cast<xdrproc_t>(xdr_Device_WriteResp),
                      reinterpret_cast<caddr_t>(&resp), CallTimeout(timeoutMs)) != RPC_SUCCESS) {
            status = RpcFailure(link->client);
            break;
        }
        if (resp.error != 0) {
            status = DeviceError(resp.error);
            break;
        }
        ViUInt32 accepted = resp.size < chunk ? resp.size : chunk;
        sent += accepted;
        if (accepted == 0) {
            status = kErrorIo;
            break;
        }
    } while (sent < count);
    if (written != nullptr) *written = sent;
    return status;
}

ViStatus Vxi11Read(Vxi11Link *link, unsigned char *buffer, ViUInt32 count, ViUInt32 *read,
                   uint32_t timeoutMs, bool termCharEnabled, char termChar) {
    ViUInt32 got = 0;
    ViStatus status = kSuccess;
    while (true) {
        if (got >= count) {
            status = kSuccessMaxCount;
            break;
        }
        Device_ReadParms parms{};
        parms.lid = link->lid;
        parms.requestSize = count - got;
        parms.io_timeout = timeoutMs;
        parms.lock_timeout = 0;
        parms.flags = termCharEnabled ? kFlagTermCharSet : 0;
        parms.termChar = termChar;
        // Never more than was asked for lands in the caller's buffer.
        ReadReply resp{0, 0, buffer + got, count - got, 0};
        if (clnt_call(link->client, device_read, reinterpret_cast<xdrproc_t>(xdr_Device_ReadParms),
                      reinterpret_cast<caddr_t>(&parms),
                      reinterpret_cast<xdrproc_t>(DecodeReadReply),
                      reinterpret_cast<caddr_t>(&resp), CallTimeout(timeoutMs)) != RPC_SUCCESS) {
            status = RpcFailure(link->client);
            break;
        }
        ViUInt32 n = resp.stored;
        got += n;
        int error = resp.error;
        int reason = resp.reason;
        if (error != 0) {
            status = DeviceError(error);
            break;
        }
        if (reason & kReasonEnd) {
            status = kSuccess;
            break;
        }
        if (reason & kReasonChar) {
            status = kSuccessTermChar;
            break;
        }
        if ((reason & kReasonRequestCount) && got >= count) {
            status = kSuccessMaxCount;
            break;
        }
        if (n == 0 && reason == 0) {
            status = kErrorIo;  // a device that sends nothing and gives no reason
            break;
        }
    }
    if (read != nullptr) *read = got;
    return status;
}

ViStatus Vxi11Clear(Vxi11Link *link, uint32_t timeoutMs) {
    Device_GenericParms parms{link->lid, 0, 0, timeoutMs};
    Device_Error resp{};
    if (clnt_call(link->client, device_clear, reinterpret_cast<xdrproc_t>(xdr_Device_GenericParms),
                  reinterpret_cast<caddr_t>(&parms), reinterpret_cast<xdrproc_t>(xdr_Device_Error),
                  reinterpret_cast<caddr_t>(&resp), CallTimeout(timeoutMs)) != RPC_SUCCESS)
        return RpcFailure(link->client);
    return DeviceError(resp.error);
}

void Vxi11Close(Vxi11Link *link) {
    if (link == nullptr) return;
    Device_Error resp{};
    Device_Link lid = link->lid;
    timeval timeout{2, 0};
    clnt_call(link->client, destroy_link, reinterpret_cast<xdrproc_t>(xdr_Device_Link),
              reinterpret_cast<caddr_t>(&lid), reinterpret_cast<xdrproc_t>(xdr_Device_Error),
              reinterpret_cast<caddr_t>(&resp), timeout);
    clnt_destroy(link->client);
    link->client = nullptr;
    FreeLink(link);
}

}  // namespace kelvor::visa

#else  // no RPC library in this build

namespace kelvor::visa {

struct Vxi11Link {};

bool Vxi11Available() { return false; }
ViStatus Vxi11Open(const char *, const char *, uint32_t, Vxi11Link **link) {
    *link = nullptr;
    return kErrorNotSupported;
}
ViStatus Vxi11Write(Vxi11Link *, const unsigned char *, ViUInt32, ViUInt32 *written, uint32_t) {
    if (written) *written = 0;
    return kErrorNotSupported;
}
ViStatus Vxi11Read(Vxi11Link *, unsigned char *, ViUInt32, ViUInt32 *read, uint32_t, bool, char) {
    if (read) *read = 0;
    return kErrorNotSupported;
}
ViStatus Vxi11Clear(Vxi11Link *, uint32_t) { return kErrorNotSupported; }
void Vxi11Close(Vxi11Link *) {}

}  // namespace kelvor::visa

#endif

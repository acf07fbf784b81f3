// A VXI-11 client for the simulator's own tests: ONC RPC over one TCP connection to 127.0.0.1,
// with libtirpc's XDR routines and the generated VXI-11 types. Every call has a deadline, and a
// test can also send a call in pieces (or only part of it) to play a client that stalls. Calls
// that an instrument's lock may hold up say how they meet it (LockWait); the deadline for their
// answer then grows by the time they may wait for the lock.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <rpc/rpc.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>

#include "vxi11.h"
#include "vxi11_server.h"  // XdrDecodeLock

namespace sim_test {

// How a call meets a lock that another link holds: refused at once (the default), or waiting
// up to `timeoutMs` for it to be freed (the waitlock flag).
struct LockWait {
    bool wait = false;
    unsigned timeoutMs = 0;
};

class Vxi11Client {
public:
    static constexpr int kTransportFailed = -1;  // no answer within the deadline, or no link

    using LockWait = sim_test::LockWait;
    static LockWait WaitUpTo(unsigned ms) { return {true, ms}; }
    static constexpr int kFlagWaitLock = 0x01;
    static constexpr int kFlagEnd = 0x08;

    explicit Vxi11Client(uint16_t port) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd_ >= 0 && connect(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
            close(fd_);
            fd_ = -1;
        }
        int yes = 1;
        if (fd_ >= 0) setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    }
    ~Vxi11Client() { Close(); }
    Vxi11Client(const Vxi11Client &) = delete;
    Vxi11Client &operator=(const Vxi11Client &) = delete;

    bool Connected() const { return fd_ >= 0; }
    void Close() {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }
    // Ends the connection with a reset instead of an orderly close.
    void Reset() {
        linger hard{1, 0};
        if (fd_ >= 0) setsockopt(fd_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        Close();
    }

    // The whole record (record mark included) of a call of `procedure` with `args`.
    template <typename Args>
    std::string CallRecord(uint32_t procedure, bool_t (*proc)(XDR *, Args *), Args &args) {
        rpc_msg call{};
        call.rm_xid = ++xid_;
        call.rm_direction = CALL;
        call.rm_call.cb_rpcvers = RPC_MSG_VERSION;
        call.rm_call.cb_prog = DEVICE_CORE;
        call.rm_call.cb_vers = DEVICE_CORE_VERSION;
        call.rm_call.cb_proc = procedure;
        call.rm_call.cb_cred = call.rm_call.cb_verf = opaque_auth{AUTH_NONE, nullptr, 0};
        std::string record(4 + 512 + RoomFor(args), '\0');
        XDR xdr;
        xdrmem_create(&xdr, record.data() + 4, static_cast<u_int>(record.size() - 4), XDR_ENCODE);
        bool ok = xdr_callmsg(&xdr, &call) && proc(&xdr, &args);
        const u_int length = xdr_getpos(&xdr);
        xdr_destroy(&xdr);
        if (!ok) return {};
        record.resize(4 + length);
        const uint32_t mark = htonl(0x80000000u | length);
        std::memcpy(record.data(), &mark, sizeof mark);
        return record;
    }

    bool SendRaw(const std::string &bytes) {
        return fd_ >= 0 && send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
                               static_cast<ssize_t>(bytes.size());
    }

    // Waits for the reply to the last call sent and decodes its results into `result`
    // (which the caller frees with xdr_free when it holds allocated parts).
    template <typename Result>
    bool Receive(bool_t (*proc)(XDR *, Result *), Result &result, int timeoutMs) {
        std::string record;
        if (!ReadRecord(record, timeoutMs)) return false;
        std::memset(&result, 0, sizeof result);
        rpc_msg reply{};
        reply.acpted_rply.ar_verf = opaque_auth{AUTH_NONE, nullptr, 0};
        reply.acpted_rply.ar_results.where = reinterpret_cast<caddr_t>(&result);
        reply.acpted_rply.ar_results.proc = reinterpret_cast<xdrproc_t>(proc);
        XDR xdr;
        xdrmem_create(&xdr, record.data(), static_cast<u_int>(record.size()), XDR_DECODE);
        std::unique_lock<std::mutex> decoding(sim::XdrDecodeLock());
        bool ok = xdr_replymsg(&xdr, &reply) && reply.rm_xid == xid_ &&
                  reply.rm_reply.rp_stat == MSG_ACCEPTED && reply.acpted_rply.ar_stat == SUCCESS;
        xdr_destroy(&xdr);
        return ok;
    }

    template <typename Args, typename Result>
    bool Call(uint32_t procedure, bool_t (*argsProc)(XDR *, Args *), Args &args,
              bool_t (*resultProc)(XDR *, Result *), Result &result, int timeoutMs) {
        return SendRaw(CallRecord(procedure, argsProc, args)) &&
               Receive(resultProc, result, timeoutMs);
    }

    // The link id, or kTransportFailed; `error` gets the server's error code.
    int CreateLink(const std::string &device, int *error = nullptr, int timeoutMs = 2000) {
        return Link(device, false, 0, error, timeoutMs);
    }
    // A link that takes the instrument's lock as it is made (lockDevice), waiting up to
    // `lockTimeoutMs` for another holder to let go.
    int CreateLockedLink(const std::string &device, unsigned lockTimeoutMs, int *error = nullptr) {
        return Link(device, true, lockTimeoutMs, error, 2000 + static_cast<int>(lockTimeoutMs));
    }

    // The server's error code, or kTransportFailed.
    int Write(int lid, const std::string &bytes, LockWait lock = {}, int timeoutMs = 2000) {
        Device_WriteParms args{};
        args.lid = lid;
        args.io_timeout = 1000;
        args.lock_timeout = lock.timeoutMs;
        args.flags = kFlagEnd | (lock.wait ? kFlagWaitLock : 0);
        args.data.data_len = static_cast<u_int>(bytes.size());
        args.data.data_val = const_cast<char *>(bytes.data());
        Device_WriteResp resp{};
        if (!Call(device_write, xdr_Device_WriteParms, args, xdr_Device_WriteResp, resp,
                  timeoutMs + static_cast<int>(lock.timeoutMs)))
            return kTransportFailed;
        return resp.error;
    }

    // Asks the server to wait up to `ioTimeoutMs` for a reply; the server's error code, or
    // kTransportFailed when its answer is not there `ioTimeoutMs` + 2 s (and the lock wait)
    // later.
    int Read(int lid, unsigned ioTimeoutMs, std::string &data, LockWait lock = {}) {
        Device_ReadParms args{};
        args.lid = lid;
        args.requestSize = 0x10000;
        args.io_timeout = ioTimeoutMs;
        args.lock_timeout = lock.timeoutMs;
        args.flags = lock.wait ? kFlagWaitLock : 0;
        Device_ReadResp resp{};
        if (!Call(device_read, xdr_Device_ReadParms, args, xdr_Device_ReadResp, resp,
                  static_cast<int>(ioTimeoutMs + lock.timeoutMs) + 2000))
            return kTransportFailed;
        data.assign(resp.data.data_val == nullptr ? "" : resp.data.data_val, resp.data.data_len);
        const int error = resp.error;
        xdr_free(reinterpret_cast<xdrproc_t>(xdr_Device_ReadResp), reinterpret_cast<char *>(&resp));
        return error;
    }

    int Clear(int lid, LockWait lock = {}) { return Generic(device_clear, lid, lock); }
    int Trigger(int lid, LockWait lock = {}) { return Generic(device_trigger, lid, lock); }
    int Remote(int lid, LockWait lock = {}) { return Generic(device_remote, lid, lock); }
    int Local(int lid, LockWait lock = {}) { return Generic(device_local, lid, lock); }
    // device_readstb; `stb` gets the status byte.
    int ReadStatusByte(int lid, LockWait lock = {}, int *stb = nullptr) {
        Device_GenericParms args = GenericArgs(lid, lock);
        Device_ReadStbResp resp{};
        if (!Call(device_readstb, xdr_Device_GenericParms, args, xdr_Device_ReadStbResp, resp,
                  2000 + static_cast<int>(lock.timeoutMs)))
            return kTransportFailed;
        if (stb != nullptr) *stb = resp.stb;
        return resp.error;
    }

    int Lock(int lid, LockWait lock = {}) {
        Device_LockParms args{};
        args.lid = lid;
        args.flags = lock.wait ? kFlagWaitLock : 0;
        args.lock_timeout = lock.timeoutMs;
        Device_Error resp{};
        if (!Call(device_lock, xdr_Device_LockParms, args, xdr_Device_Error, resp,
                  2000 + static_cast<int>(lock.timeoutMs)))
            return kTransportFailed;
        return resp.error;
    }
    int Unlock(int lid) { return OnLink(device_unlock, lid); }
    int DestroyLink(int lid) { return OnLink(destroy_link, lid); }

private:
    int Link(const std::string &device, bool lockDevice, unsigned lockTimeoutMs, int *error,
             int timeoutMs) {
        Create_LinkParms args{};
        args.lockDevice = lockDevice;
        args.lock_timeout = lockTimeoutMs;
        args.device = const_cast<char *>(device.c_str());
        Create_LinkResp resp{};
        if (!Call(create_link, xdr_Create_LinkParms, args, xdr_Create_LinkResp, resp, timeoutMs))
            return kTransportFailed;
        if (error != nullptr) *error = resp.error;
        return resp.error == 0 ? resp.lid : kTransportFailed;
    }

    // A call whose only argument is the link: its error code.
    int OnLink(uint32_t procedure, int lid) {
        Device_Link args = lid;
        Device_Error resp{};
        if (!Call(procedure, xdr_Device_Link, args, xdr_Device_Error, resp, 2000))
            return kTransportFailed;
        return resp.error;
    }

    static Device_GenericParms GenericArgs(int lid, LockWait lock) {
        Device_GenericParms args{};
        args.lid = lid;
        args.io_timeout = 1000;
        args.lock_timeout = lock.timeoutMs;
        args.flags = lock.wait ? kFlagWaitLock : 0;
        return args;
    }

    int Generic(uint32_t procedure, int lid, LockWait lock) {
        Device_GenericParms args = GenericArgs(lid, lock);
        Device_Error resp{};
        if (!Call(procedure, xdr_Device_GenericParms, args, xdr_Device_Error, resp,
                  2000 + static_cast<int>(lock.timeoutMs)))
            return kTransportFailed;
        return resp.error;
    }

    template <typename Args>
    static size_t RoomFor(const Args &args) {
        if constexpr (requires { args.data.data_len; }) return args.data.data_len;
        if constexpr (requires { args.device; })
            return args.device == nullptr ? 0 : std::strlen(args.device);
        return sizeof args;
    }

    bool ReadFully(char *into, size_t count, std::chrono::steady_clock::time_point deadline) {
        while (count > 0) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd p{fd_, POLLIN, 0};
            if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) != 1) return false;
            ssize_t n = read(fd_, into, count);
            if (n <= 0) return false;
            into += n;
            count -= static_cast<size_t>(n);
        }
        return true;
    }

    bool ReadRecord(std::string &record, int timeoutMs) {
        if (fd_ < 0) return false;
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        record.clear();
        while (true) {
            uint32_t mark = 0;
            if (!ReadFully(reinterpret_cast<char *>(&mark), sizeof mark, deadline)) return false;
            mark = ntohl(mark);
            const size_t at = record.size();
            record.resize(at + (mark & 0x7FFFFFFFu));
            if (!ReadFully(record.data() + at, mark & 0x7FFFFFFFu, deadline)) return false;
            if (mark & 0x80000000u) return true;
        }
    }

    int fd_ = -1;
    uint32_t xid_ = 0x4B000000;
};

}  // namespace sim_test

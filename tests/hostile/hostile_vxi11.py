#!/usr/bin/env python3
"""A VXI-11 device that misbehaves on purpose, for the library's deadline and stale-reply tests.

    hostile_vxi11.py --mode MODE --ready-file FILE [--log FILE]

Serves the VXI-11 core channel (program 0x0607AF, version 1) over TCP on 127.0.0.1, speaking raw
ONC RPC with record marking, and registers itself with the machine's portmapper (PMAPPROC_UNSET,
then PMAPPROC_SET over TCP to 127.0.0.1:111); it unregisters when it ends (SIGTERM, SIGINT or
end of input). Run it under tests/e2e/with_sim.sh --own-sim, which holds the machine-wide
simulator lock: the registration is machine-wide.

The device it plays answers a message M (written with the END flag) with "reply:M" plus a line
end (M without its line end). Every call it receives is logged as one JSON line in the log file
({"conn": n, "proc": name, "xid": x, ...}; written data in hex) so the tests can check the
bytes on the wire. Modes:

  normal            behaves
  zero-read         device_read answers 0 bytes, reason "request count reached", no error
  drip-read         device_read answers one byte every 2.5 s, without END until the last byte
  byte-write        device_write takes one byte per call (10 ms each)
  wrong-xid         device_read is answered once a second with a wrong transaction id, never
                    with the right one
  silent-link       create_link is never answered
  drip-link         create_link's reply goes out one byte every 0.5 s
  late-reply        the first device_read is answered (with its data) only 3.5 s later
  stale-output      the first message's answer is ready only 3 s after it was written; a
                    device_read before that ends with the device's I/O time-out (error 15) at
                    its io_timeout, and the answer stays queued until a device_clear
  drop-mid-record   the first device_read reply is cut after half its record and the connection
                    closed
  stall-mid-record  the first device_read reply stops after half its record (the connection
                    stays open, silent)
  silent-lock       device_lock is never answered
  drop-after-lock   the first device_write after a device_lock is granted closes the connection
                    without an answer
  no-locks          device_lock and device_unlock are unknown procedures (PROC_UNAVAIL)

In every mode the device keeps VXI-11's lock rules, minimally: device_lock gives the lock to the
link when nobody holds it, else waits for it up to lock_timeout when the waitlock flag (1) is set,
else (or when the wait runs out) answers error 11 (device locked by another link);
device_unlock releases it (error 12 when the link holds none). device_write, device_read and
device_clear of another link than the holder wait the same way and fail with error 11.
destroy_link, and the end of the connection that created the link, release its lock.
"""
import argparse
import json
import os
import signal
import socket
import struct
import sys
import threading
import time

PROGRAM = 0x0607AF
VERSION = 1
PMAP_PROGRAM = 100000
PMAP_VERSION = 2
PMAPPROC_SET = 1
PMAPPROC_UNSET = 2
IPPROTO_TCP = 6

CREATE_LINK, DEVICE_WRITE, DEVICE_READ, DEVICE_CLEAR, DESTROY_LINK = 10, 11, 12, 15, 23
DEVICE_LOCK, DEVICE_UNLOCK = 18, 19
FLAG_WAITLOCK = 0x01
ERR_LOCKED, ERR_NO_LOCK = 11, 12
NAMES = {10: "create_link", 11: "device_write", 12: "device_read", 13: "device_readstb",
         15: "device_clear", 18: "device_lock", 19: "device_unlock", 23: "destroy_link"}
FLAG_END = 0x08
REASON_REQCNT, REASON_CHR, REASON_END = 1, 2, 4
ERR_IO_TIMEOUT = 15

log_lock = threading.Lock()
log_file = None


def log(entry):
    if log_file is None:
        return
    with log_lock:
        log_file.write(json.dumps(entry) + "\n")
        log_file.flush()


def record(body):
    return struct.pack(">I", 0x80000000 | len(body)) + body


def padded(data):
    return data + b"\0" * ((4 - len(data) % 4) % 4)


def reply_body(xid, results):
    # REPLY, MSG_ACCEPTED, AUTH_NONE verifier, SUCCESS
    return struct.pack(">IIIIII", xid, 1, 0, 0, 0, 0) + results


def portmap_call(proc, port):
    body = struct.pack(">10I", 0x4B1D, 0, 2, PMAP_PROGRAM, PMAP_VERSION, proc, 0, 0, 0, 0)
    body += struct.pack(">4I", PROGRAM, VERSION, IPPROTO_TCP, port)
    with socket.create_connection(("127.0.0.1", 111), timeout=5) as s:
        s.sendall(record(body))
        data = b""
        while len(data) < 4 + 28:
            chunk = s.recv(256)
            if not chunk:
                break
            data += chunk
    return len(data) >= 32 and struct.unpack(">I", data[-4:])[0] == 1


class Reader:
    """Reads RPC records (all fragments) from a socket."""

    def __init__(self, sock):
        self.sock = sock

    def exact(self, n):
        data = b""
        while len(data) < n:
            chunk = self.sock.recv(n - len(data))
            if not chunk:
                raise EOFError
            data += chunk
        return data

    def record(self):
        body = b""
        while True:
            (mark,) = struct.unpack(">I", self.exact(4))
            body += self.exact(mark & 0x7FFFFFFF)
            if mark & 0x80000000:
                return body


class Args:
    def __init__(self, data, offset):
        self.data = data
        self.offset = offset

    def u32(self):
        (v,) = struct.unpack_from(">I", self.data, self.offset)
        self.offset += 4
        return v

    def opaque(self):
        n = self.u32()
        v = self.data[self.offset:self.offset + n]
        self.offset += (n + 3) // 4 * 4
        return v


class Device:
    """One connection's view of the device (the state lives per server, shared)."""

    def __init__(self, server, sock, number):
        self.server = server
        self.sock = sock
        self.number = number
        self.lids = []  # the links created on this connection
        self.drop_next_write = False

    def send(self, body):
        self.sock.sendall(record(body))

    def serve(self):
        reader = Reader(self.sock)
        try:
            while True:
                call = reader.record()
                if not self.handle(call):
                    return
        except (EOFError, ConnectionError, OSError):
            return
        finally:
            try:
                self.sock.close()
            except OSError:
                pass
            for lid in self.lids:
                self.server.release(lid)

    def handle(self, call):
        a = Args(call, 0)
        xid, mtype, rpcvers, prog, vers, proc = (a.u32() for _ in range(6))
        a.u32(); a.opaque()  # credentials
        a.u32(); a.opaque()  # verifier
        entry = {"conn": self.number, "proc": NAMES.get(proc, str(proc)), "xid": xid}
        s = self.server
        mode = s.mode
        if proc == CREATE_LINK:
            client_id, lock_device, lock_timeout = a.u32(), a.u32(), a.u32()
            entry.update(device=a.opaque().decode("latin-1"), lock_timeout=lock_timeout)
            log(entry)
            with s.lock:
                s.links += 1
                lid = s.links
            self.lids.append(lid)
            body = reply_body(xid, struct.pack(">IIII", 0, lid, 0, s.max_recv))
            if mode == "silent-link":
                time.sleep(3600)
                return False
            if mode == "drip-link":
                raw = record(body)
                for i in range(len(raw)):
                    self.sock.sendall(raw[i:i + 1])
                    time.sleep(0.5)
                return True
            self.send(body)
            return True
        if proc == DEVICE_WRITE:
            lid, io_timeout, lock_timeout, flags = a.u32(), a.u32(), a.u32(), a.u32()
            data = a.opaque()
            entry.update(lid=lid, io_timeout=io_timeout, lock_timeout=lock_timeout, flags=flags,
                         data=data.hex())
            log(entry)
            if self.drop_next_write:
                self.sock.shutdown(socket.SHUT_RDWR)
                return False
            if not s.wait_for_lock(lid, flags, lock_timeout):
                self.send(reply_body(xid, struct.pack(">II", ERR_LOCKED, 0)))
                return True
            whole = len(data)
            if mode == "byte-write":
                data = data[:1]
                time.sleep(0.01)
            with s.lock:
                s.pending += data
                if flags & FLAG_END and len(data) == whole:
                    message = s.pending.rstrip(b"\n")
                    s.pending = b""
                    s.messages += 1
                    delay = 3.0 if mode == "stale-output" and s.messages == 1 else 0.0
                    # Answers queue up: one that was never read (nor cleared) comes first.
                    if not s.output:
                        s.output_ready = time.monotonic() + delay
                    s.output += b"reply:" + message + b"\n"
            self.send(reply_body(xid, struct.pack(">II", 0, len(data))))
            return True
        if proc == DEVICE_READ:
            lid, request, io_timeout, lock_timeout, flags, term = (a.u32() for _ in range(6))
            entry.update(lid=lid, requestSize=request, io_timeout=io_timeout,
                         lock_timeout=lock_timeout, flags=flags)
            log(entry)
            if not s.wait_for_lock(lid, flags, lock_timeout):
                self.send(reply_body(xid, struct.pack(">III", ERR_LOCKED, 0, 0)))
                return True
            with s.lock:
                s.reads += 1
                first = s.reads == 1
            if mode == "zero-read":
                self.send(reply_body(xid, struct.pack(">III", 0, REASON_REQCNT, 0)))
                return True
            if mode == "wrong-xid":
                while True:
                    time.sleep(1.0)
                    self.send(reply_body(xid ^ 0x5A5A0000, struct.pack(">III", 0, REASON_END, 0)))
            if mode == "late-reply" and first:
                time.sleep(3.5)
            if mode == "drip-read":
                time.sleep(2.5)
                request = min(request, 1)
            deadline = time.monotonic() + min(io_timeout, 10000) / 1000.0
            while True:
                with s.lock:
                    ready = s.output and time.monotonic() >= s.output_ready
                    if ready:
                        data = s.output[:request]
                        s.output = s.output[len(data):]
                        reason = REASON_END if not s.output else (
                            REASON_REQCNT if len(data) == request else 0)
                        if mode == "drip-read" and s.output:
                            reason = 0
                        break
                if time.monotonic() >= deadline:
                    self.send(reply_body(xid, struct.pack(">III", ERR_IO_TIMEOUT, 0, 0)))
                    return True
                time.sleep(0.01)
            body = reply_body(xid, struct.pack(">III", 0, reason, len(data)) + padded(data))
            if first and mode in ("drop-mid-record", "stall-mid-record"):
                raw = record(body)
                self.sock.sendall(raw[:len(raw) // 2])
                if mode == "drop-mid-record":
                    self.sock.shutdown(socket.SHUT_RDWR)
                    return False
                time.sleep(3600)
                return False
            self.send(body)
            return True
        if proc == DEVICE_CLEAR:
            lid, flags, lock_timeout, io_timeout = a.u32(), a.u32(), a.u32(), a.u32()
            entry.update(lid=lid, io_timeout=io_timeout, lock_timeout=lock_timeout, flags=flags)
            log(entry)
            if not s.wait_for_lock(lid, flags, lock_timeout):
                self.send(reply_body(xid, struct.pack(">I", ERR_LOCKED)))
                return True
            with s.lock:
                s.output = b""
                s.pending = b""
            self.send(reply_body(xid, struct.pack(">I", 0)))
            return True
        if proc in (DEVICE_LOCK, DEVICE_UNLOCK) and mode == "no-locks":
            log(entry)
            self.send(struct.pack(">IIIIII", xid, 1, 0, 0, 0, 3))  # PROC_UNAVAIL
            return True
        if proc == DEVICE_LOCK:
            lid, flags, lock_timeout = a.u32(), a.u32(), a.u32()
            entry.update(lid=lid, flags=flags, lock_timeout=lock_timeout)
            log(entry)
            if mode == "silent-lock":
                time.sleep(3600)
                return False
            granted = s.take_lock(lid, flags, lock_timeout)
            if granted and mode == "drop-after-lock":
                self.drop_next_write = True
            self.send(reply_body(xid, struct.pack(">I", 0 if granted else ERR_LOCKED)))
            return True
        if proc == DEVICE_UNLOCK:
            lid = a.u32()
            entry.update(lid=lid)
            log(entry)
            self.send(reply_body(xid, struct.pack(">I", 0 if s.release(lid) else ERR_NO_LOCK)))
            return True
        if proc == DESTROY_LINK:
            lid = a.u32()
            entry.update(lid=lid)
            log(entry)
            s.release(lid)
            self.send(reply_body(xid, struct.pack(">I", 0)))
            return True
        log(entry)
        # PROC_UNAVAIL
        self.send(struct.pack(">IIIIII", xid, 1, 0, 0, 0, 3))
        return True


class Server:
    def __init__(self, mode):
        self.mode = mode
        self.lock = threading.Lock()
        self.links = 0
        self.reads = 0
        self.messages = 0
        self.pending = b""
        self.output = b""
        self.output_ready = 0.0
        self.max_recv = 1024
        self.owner = None  # the link that holds the lock
        self.lock_changed = threading.Condition(self.lock)

    def _wait_free(self, lid, flags, lock_timeout):
        # With self.lock held: true once nobody but `lid` holds the lock.
        if flags & FLAG_WAITLOCK:
            end = time.monotonic() + lock_timeout / 1000.0
            while self.owner not in (None, lid):
                left = end - time.monotonic()
                if left <= 0:
                    break
                self.lock_changed.wait(left)
        return self.owner in (None, lid)

    def wait_for_lock(self, lid, flags, lock_timeout):
        with self.lock:
            return self._wait_free(lid, flags, lock_timeout)

    def take_lock(self, lid, flags, lock_timeout):
        with self.lock:
            if not self._wait_free(lid, flags, lock_timeout):
                return False
            self.owner = lid
            return True

    def release(self, lid):
        with self.lock:
            if self.owner != lid:
                return False
            self.owner = None
            self.lock_changed.notify_all()
            return True


def main():
    global log_file
    parser = argparse.ArgumentParser()
    parser.add_argument("--mode", default="normal")
    parser.add_argument("--ready-file", required=True)
    parser.add_argument("--log")
    options = parser.parse_args()
    if options.log:
        log_file = open(options.log, "a", encoding="utf-8")

    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    port = listener.getsockname()[1]

    portmap_call(PMAPPROC_UNSET, 0)
    if not portmap_call(PMAPPROC_SET, port):
        print("hostile_vxi11: the portmapper refused the registration", file=sys.stderr)
        return 2

    def stop(*_):
        portmap_call(PMAPPROC_UNSET, 0)
        os._exit(0)

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    # The test program that started us may die without a word: end with it.
    parent = os.getppid()

    def watch_parent():
        while os.getppid() == parent:
            time.sleep(0.5)
        stop()

    threading.Thread(target=watch_parent, daemon=True).start()

    with open(options.ready_file + ".tmp", "w", encoding="utf-8") as f:
        json.dump({"port": port, "mode": options.mode}, f)
    os.rename(options.ready_file + ".tmp", options.ready_file)

    server = Server(options.mode)
    number = 0
    while True:
        conn, _ = listener.accept()
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        number += 1
        threading.Thread(target=Device(server, conn, number).serve, daemon=True).start()


if __name__ == "__main__":
    sys.exit(main())

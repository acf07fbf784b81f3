// Byte-stream transports of the simulator: pseudo-terminals and raw TCP ports.
//
// A byte stream carries no message boundaries, so a simulated instrument frames them as a real
// instrument on a serial line would:
//
// * Messages in: a message ends when the line has been idle for 10 ms (kIdleGap). A controller
//   writes each message in one go, so the gap never falls inside one, and nothing in the bytes
//   themselves is trusted: binary frames may hold 0x0A anywhere. Bytes written back to back
//   within the gap (a command and its "*OPC?" written separately, say) form one message, which
//   the SCPI models take as the two commands they are.
// * Replies out: a binary frame is padded with zero bytes to 400 bytes, the block a controller
//   reads a binary reply in, so that a read of 400 bytes ends at its count whether or not the
//   line's end of input is the termination character (zeros never contain one). Text replies end
//   with their line end ("1\n0\n" for a query pair is two lines, each read on its own when reads
//   stop at the line end). The QL711 is the exception: its controller reads text 1024 bytes at a
//   time without a termination character, so the QL711 pads every text reply with zero bytes to
//   a whole number of 1024-byte blocks (a controller that reads up to the line end, as during
//   identification, drops the padding afterwards; a long reply, such as 712 relay counters,
//   takes several blocks).
// * Rate (pseudo-terminals only): a pseudo-terminal moves bytes at any rate, but it keeps the
//   rate the controller set on its side. The instrument listens at its own rate (the "baudRate"
//   setting of a QL711, which follows its baud-rate frames, otherwise the rate given for the
//   port, 115200 by default); bytes that arrive while the line is set to another rate are noise
//   to it, and a message holding any of them is dropped without a reply.
//
// One thread serves every stream. Every descriptor is non-blocking and the instruments are touched
// only under the bench's mutex, never while waiting for a peer: a client that stops reading, or
// floods, or half-closes, holds up nothing but its own stream. A message longer than
// kMaxMessage is dropped whole (as a real instrument's input buffer overflows), and replies a
// client leaves unread beyond kMaxPendingOutput are dropped.
//
// A raw TCP port takes one connection at a time: a new connection replaces the old one and
// starts clean (the instrument's queued replies are dropped, late ones too). A client that shuts
// down its sending side still gets the replies to what it sent; its connection is closed once it
// has gone altogether or a new one replaces it.
#include "stream_server.h"

#include <arpa/inet.h>
#include <asm/termbits.h>  // termios2: the line's rate as a number
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "loopback_listener.h"

namespace sim {
namespace {

constexpr auto kIdleGap = std::chrono::milliseconds(10);
constexpr size_t kBinaryReplyBlock = 400;
constexpr size_t kQl711TextBlock = 1024;
constexpr uint32_t kDefaultBaud = 115200;
constexpr size_t kMaxPendingOutput = 1u << 20;  // unread replies beyond this are dropped
constexpr size_t kMaxMessage = 1u << 20;        // a longer message is dropped

void SetNonBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

int MillisecondsUntil(Clock::time_point when, Clock::time_point now) {
    if (when <= now) return 0;
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(when - now).count() + 1;
    return static_cast<int>(std::min<long long>(ms, INT_MAX));
}

}  // namespace

struct StreamServer::Port {
    bool serial = false;
    Instrument *instrument = nullptr;
    std::string model;
    int listener = -1;  // raw TCP: the listening socket
    int slave = -1;     // pseudo-terminal: our own end of the line (keeps it up, tells its rate)
    uint32_t fixedBaud = 0;
    bool followsInstrument = false;

    int io = -1;               // the pseudo-terminal's master, or the connected client
    bool inputClosed = false;  // raw TCP: the client shut down its sending side
    std::string in;
    Clock::time_point lastByte{};
    bool garbled = false;
    std::string out;

    void CloseIo() {
        if (io >= 0 && !serial) close(io);
        if (!serial) io = -1;
        inputClosed = false;
        std::string().swap(in);
        std::string().swap(out);
        garbled = false;
    }

    // Sends what it can of the pending output; false when the client has gone.
    bool Flush() {
        if (out.empty()) return true;
        ssize_t n = serial ? write(io, out.data(), out.size())
                           : send(io, out.data(), out.size(), MSG_NOSIGNAL);
        if (n > 0) {
            out.erase(0, static_cast<size_t>(n));
            return true;
        }
        return serial || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR));
    }

    // The rate the instrument listens at (call with the bench locked).
    uint32_t ListeningBaud() const {
        if (fixedBaud != 0) return fixedBaud;
        if (followsInstrument) {
            Json state = instrument->State();
            if (state.contains("baudRate") && state["baudRate"].is_number_unsigned())
                return state["baudRate"].get<uint32_t>();
        }
        return kDefaultBaud;
    }

    // The rate the controller has set on the line.
    uint32_t LineBaud() const {
        termios2 tio{};
        if (ioctl(slave, TCGETS2, &tio) != 0) return 0;
        return tio.c_ospeed;
    }

    // Pads a reply as the framing rules above say.
    void Frame(std::string &bytes, bool binary) const {
        if (binary) {
            if (bytes.size() < kBinaryReplyBlock) bytes.resize(kBinaryReplyBlock, '\0');
        } else if (model == "QL711") {
            size_t blocks =
                std::max<size_t>(1, (bytes.size() + kQl711TextBlock - 1) / kQl711TextBlock);
            bytes.resize(blocks * kQl711TextBlock, '\0');
        }
    }
};

StreamServer::StreamServer(Bench &bench) : bench_(bench) {}

StreamServer::~StreamServer() {
    Stop();
    for (auto &port : ports_) {
        if (port->serial) {
            if (port->io >= 0) close(port->io);
            if (port->slave >= 0) close(port->slave);
        } else {
            port->CloseIo();
            if (port->listener >= 0) close(port->listener);
        }
    }
}

bool StreamServer::AddSerial(const std::string &name, uint32_t baud, std::string &resource,
                             std::string &error) {
    Instrument *instrument = bench_.Find(name);
    if (instrument == nullptr) {
        error = "no instrument " + name + " on the bench";
        return false;
    }
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    char path[128] = {};
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0 ||
        ptsname_r(master, path, sizeof path) != 0) {
        error = std::string("pseudo-terminal: ") + std::strerror(errno);
        if (master >= 0) close(master);
        return false;
    }
    int slave = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (slave < 0) {
        error = std::string(path) + ": " + std::strerror(errno);
        close(master);
        return false;
    }
    SetNonBlocking(master);

    auto port = std::make_unique<Port>();
    port->serial = true;
    port->instrument = instrument;
    port->model = instrument->Model();
    port->fixedBaud = baud;
    port->followsInstrument = baud == 0 && instrument->State().contains("baudRate");
    port->slave = slave;
    port->io = master;

    // A raw line (no echo, no line editing, no character translation) at the instrument's rate,
    // until the controller sets its own.
    termios2 tio{};
    ioctl(slave, TCGETS2, &tio);
    tio.c_iflag = 0;
    tio.c_oflag = 0;
    tio.c_lflag = 0;
    tio.c_cflag = CS8 | CREAD | CLOCAL | BOTHER;
    tio.c_ispeed = tio.c_ospeed = port->ListeningBaud();
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
    ioctl(slave, TCSETS2, &tio);

    resource = std::string("ASRL") + path + "::INSTR";
    ports_.push_back(std::move(port));
    return true;
}

bool StreamServer::AddSocket(const std::string &name, std::string &resource, std::string &error) {
    Instrument *instrument = bench_.Find(name);
    if (instrument == nullptr) {
        error = "no instrument " + name + " on the bench";
        return false;
    }
    uint16_t listenPort = 0;
    int fd = ListenOnLoopback(4, listenPort, error);
    if (fd < 0) return false;
    SetNonBlocking(fd);
    auto port = std::make_unique<Port>();
    port->instrument = instrument;
    port->model = instrument->Model();
    port->listener = fd;
    resource = "TCPIP0::127.0.0.1::" + std::to_string(listenPort) + "::SOCKET";
    ports_.push_back(std::move(port));
    return true;
}

void StreamServer::Start() {
    if (ports_.empty() || thread_.joinable()) return;
    stop_ = false;
    thread_ = std::thread([this] { Run(); });
}

void StreamServer::Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
}

void StreamServer::Run() {
    std::vector<pollfd> fds;
    while (!stop_) {
        // Wake up for the end of a message being received and for replies being ready.
        auto now = Clock::now();
        int timeout = 50;
        {
            std::lock_guard<std::mutex> guard(bench_.mutex);
            for (auto &port : ports_) {
                if (!port->in.empty())
                    timeout = std::min(timeout, MillisecondsUntil(port->lastByte + kIdleGap, now));
                if (port->io >= 0 && port->instrument->HasReply())
                    timeout = std::min(timeout,
                                       MillisecondsUntil(port->instrument->NextReplyTime(), now));
            }
        }

        fds.clear();
        for (auto &port : ports_) {
            if (port->listener >= 0) fds.push_back({port->listener, POLLIN, 0});
            if (port->io >= 0)
                fds.push_back({port->io,
                               static_cast<short>((port->inputClosed ? 0 : POLLIN) |
                                                  (port->out.empty() ? 0 : POLLOUT)),
                               0});
        }
        if (poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) break;

        size_t f = 0;
        for (auto &port : ports_) {
            short listenerEvents = port->listener >= 0 ? fds[f++].revents : 0;
            short events = port->io >= 0 ? fds[f++].revents : 0;
            if (listenerEvents & POLLIN) {
                int client =
                    accept4(port->listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
                if (client >= 0) {
                    port->CloseIo();  // one connection at a time: the new one wins
                    {
                        std::lock_guard<std::mutex> guard(bench_.mutex);
                        port->instrument->ClearReplies();
                    }
                    int yes = 1;
                    setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
                    port->io = client;
                    continue;  // its bytes are picked up on the next round
                }
            }
            if (port->io < 0) continue;
            if (events & POLLIN) {
                char chunk[4096];
                ssize_t n = read(port->io, chunk, sizeof chunk);
                if (n > 0) {
                    if (port->in.size() + static_cast<size_t>(n) <= kMaxMessage)
                        port->in.append(chunk, static_cast<size_t>(n));
                    else
                        port->garbled = true;
                    port->lastByte = Clock::now();
                    if (port->serial) {
                        std::lock_guard<std::mutex> guard(bench_.mutex);
                        if (port->LineBaud() != port->ListeningBaud()) port->garbled = true;
                    }
                } else if (n == 0 && !port->serial) {
                    // Half-closed: what it sent is still answered (and a message in the
                    // making ends now); the connection goes once it is gone altogether.
                    port->inputClosed = true;
                    port->lastByte = Clock::now() - kIdleGap;
                } else if (n < 0 && !port->serial && errno != EAGAIN && errno != EINTR) {
                    port->CloseIo();
                    continue;
                }
            } else if ((events & (POLLHUP | POLLERR)) && !port->serial) {
                port->CloseIo();
                continue;
            }
            if ((events & POLLOUT) && !port->Flush()) {
                port->CloseIo();
                continue;
            }
        }

        // Complete messages go to the instruments; ready replies go out.
        now = Clock::now();
        std::lock_guard<std::mutex> guard(bench_.mutex);
        for (auto &port : ports_) {
            if (port->io < 0) continue;
            Instrument &instrument = *port->instrument;
            if (!port->in.empty() && now - port->lastByte >= kIdleGap) {
                std::string message = std::move(port->in);
                port->in.clear();
                bool garbled = port->garbled;
                port->garbled = false;
                if (!port->serial && instrument.faults().dropConnection) {
                    instrument.faults().dropConnection = false;  // once
                    port->CloseIo();
                    continue;
                }
                if (!garbled) {
                    instrument.Write(message);
                    bench_.changed.notify_all();
                }
            }
            while (instrument.ReplyReady(now)) {
                bool binary = instrument.NextReplyBinary();
                std::string reply = instrument.TakeReply();
                port->Frame(reply, binary);
                if (port->out.size() + reply.size() <= kMaxPendingOutput) port->out += reply;
            }
            if (!port->Flush()) port->CloseIo();
        }
    }
}

}  // namespace sim

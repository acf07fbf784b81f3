/*
 * Runs the control channel. Start opens a loopback listener and starts an accept thread. Each
 * accepted connection gets a Client with its own thread running Serve, which splits the input into
 * lines, passes each parsed command to Handle under the bench mutex, and writes back one JSON
 * line. Serve marks its Client finished, and the accept loop reaps finished clients on each pass.
 * Stop sets stop_, joins the accept thread, reaps the remaining clients and closes the listener;
 * the 100 ms poll timeouts bound how long a thread takes to notice stop_.
 */
#include "control_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <system_error>

#include "loopback_listener.h"

namespace sim {

namespace {
// Connections beyond this count are closed as soon as they are accepted.
constexpr size_t kMaxClients = 64;
// A client whose buffered input grows past 1 MiB without a newline is disconnected.
constexpr size_t kMaxLine = 1u << 20;
}  // namespace

ControlServer::~ControlServer() { Stop(); }

bool ControlServer::Start(std::string &error) {
    socket_ = ListenOnLoopback(16, port_, error);
    if (socket_ < 0) return false;
    stop_ = false;
    // The thread captures this, so the server must not be destroyed before Stop joins it.
    thread_ = std::thread([this] { Accept(); });
    return true;
}

void ControlServer::Stop() {
    stop_ = true;
    // The accept thread is joined before Reap(true), so no client can be added while the list is
    // drained.
    if (thread_.joinable()) thread_.join();
    Reap(true);
    if (socket_ >= 0) close(socket_);
    socket_ = -1;
}

Json ControlServer::Handle(Bench &bench, const Json &command) {
    std::string op = command.value("op", "");
    // The lock is held for the whole command, so a command reads and changes the bench as one step
    // with respect to other holders of bench.mutex.
    std::lock_guard<std::mutex> guard(bench.mutex);
    if (op == "list") {
        Json list = Json::array();
        int links = 0;
        for (auto &i : bench.instruments) {
            list.push_back({{"name", i->Name()},
                            {"model", i->Model()},
                            {"resource", "TCPIP0::127.0.0.1::" + i->Name() + "::INSTR"},
                            {"links", i->Links()},
                            {"locked", i->LockHolder() != 0}});
            links += i->Links();
        }
        return {{"ok", true}, {"instruments", list}, {"links", links}};
    }
    // Every op other than "list" needs a known instrument, so an unknown op naming a missing
    // instrument gets "no such instrument".
    Instrument *instrument = bench.Find(command.value("instrument", ""));
    if (instrument == nullptr) return {{"ok", false}, {"error", "no such instrument"}};
    if (op == "state") return {{"ok", true}, {"state", instrument->State()}};
    if (op == "faults") {
        ApplyFaults(instrument->faults(), command.value("faults", Json::object()));
        return {{"ok", true}, {"faults", FaultsToJson(instrument->faults())}};
    }
    if (op == "configure") {
        instrument->Configure(command.value("settings", Json::object()));
        return {{"ok", true}, {"state", instrument->State()}};
    }
    return {{"ok", false}, {"error", "unknown op: " + op}};
}

void ControlServer::Accept() {
    while (!stop_) {
        Reap(false);
        pollfd listener{socket_, POLLIN, 0};
        if (poll(&listener, 1, 100) <= 0) continue;
        // A failed accept just goes round the loop again.
        int fd = accept4(socket_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::lock_guard<std::mutex> guard(clientsMutex_);
        if (clients_.size() >= kMaxClients) {
            close(fd);
            continue;
        }
        clients_.push_back(std::make_unique<Client>());
        Client &client = *clients_.back();
        client.fd = fd;
        try {
            // Each Client sits in a unique_ptr inside a std::list, so its address stays fixed
            // while other entries come and go; the reference the thread holds stays valid until
            // Reap joins it.
            client.thread = std::thread([this, &client] { Serve(client); });
        } catch (const std::system_error &) {  // out of threads: refuse this one
            close(fd);
            clients_.pop_back();
        }
    }
}

void ControlServer::Reap(bool all) {
    // Entries are moved out under the lock and joined after releasing it, so clientsMutex_ is
    // never held while waiting for a thread.
    std::list<std::unique_ptr<Client>> done;
    {
        std::lock_guard<std::mutex> guard(clientsMutex_);
        for (auto it = clients_.begin(); it != clients_.end();) {
            if (all || (*it)->finished) {
                done.push_back(std::move(*it));
                it = clients_.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto &client : done) {
        client->thread.join();  // stop_ is set when `all`: the thread ends within its poll
        // The descriptor is closed only after the join, so Serve never touches a closed
        // descriptor.
        close(client->fd);
    }
}

void ControlServer::Serve(Client &client) {
    std::string buffer;
    char chunk[4096];
    bool gone = false;
    while (!stop_ && !gone) {
        pollfd p{client.fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        ssize_t n = read(client.fd, chunk, sizeof chunk);
        if (n <= 0) break;
        buffer.append(chunk, static_cast<size_t>(n));
        size_t newline;
        // All complete lines are answered, and a trailing partial line stays buffered: with
        // "{\"op\":\"list\"}\n{\"op\"" one answer is sent and "{\"op\"" is kept.
        while (!gone && (newline = buffer.find('\n')) != std::string::npos) {
            std::string line = buffer.substr(0, newline);
            buffer.erase(0, newline + 1);
            Json answer;
            try {
                // Parse errors and JSON type errors from the command's values become an error
                // answer carrying the exception text.
                answer = Handle(bench_, Json::parse(line));
            } catch (const std::exception &e) {
                answer = {{"ok", false}, {"error", e.what()}};
            }
            std::string out = answer.dump() + "\n";
            // MSG_NOSIGNAL turns a closed peer into a failed send rather than SIGPIPE; a short or
            // failed send ends the connection.
            gone = send(client.fd, out.data(), out.size(), MSG_NOSIGNAL) !=
                   static_cast<ssize_t>(out.size());
        }
        if (buffer.size() > kMaxLine) break;  // no line end in sight
    }
    // The descriptor is only shut down here; Reap closes it after joining this thread.
    shutdown(client.fd, SHUT_RDWR);
    client.finished = true;
}

}  // namespace sim

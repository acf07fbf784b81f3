#include "control_server.h"
#include "loopback_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace sim {

ControlServer::~ControlServer() { Stop(); }

bool ControlServer::Start(std::string &error) {
    socket_ = ListenOnLoopback(4, port_, error);
    if (socket_ < 0) return false;
    thread_ = std::thread([this] { Serve(); });
    return true;
}

void ControlServer::Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (socket_ >= 0) close(socket_);
    socket_ = -1;
}

Json ControlServer::Handle(Bench &bench, const Json &command) {
    std::string op = command.value("op", "");
    std::lock_guard<std::mutex> guard(bench.mutex);
    if (op == "list") {
        Json list = Json::array();
        for (auto &i : bench.instruments)
            list.push_back({{"name", i->Name()}, {"model", i->Model()},
                            {"resource", "TCPIP0::127.0.0.1::" + i->Name() + "::INSTR"}});
        return {{"ok", true}, {"instruments", list}};
    }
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

void ControlServer::Serve() {
    while (!stop_) {
        pollfd listener{socket_, POLLIN, 0};
        if (poll(&listener, 1, 100) <= 0) continue;
        int client = accept(socket_, nullptr, nullptr);
        if (client < 0) continue;
        std::string buffer;
        char chunk[4096];
        while (!stop_) {
            pollfd p{client, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            ssize_t n = read(client, chunk, sizeof chunk);
            if (n <= 0) break;
            buffer.append(chunk, static_cast<size_t>(n));
            size_t newline;
            while ((newline = buffer.find('\n')) != std::string::npos) {
                std::string line = buffer.substr(0, newline);
                buffer.erase(0, newline + 1);
                Json answer;
                try {
                    answer = Handle(bench_, Json::parse(line));
                } catch (const std::exception &e) {
                    answer = {{"ok", false}, {"error", e.what()}};
                }
                std::string out = answer.dump() + "\n";
                if (write(client, out.data(), out.size()) < 0) break;
            }
        }
        close(client);
    }
}

}  // namespace sim

// A check run by hand, not by ctest: many VXI-11 connections that each create a link and then
// drop without destroying it. The simulator must free each link with its connection, so its
// resident memory stays flat and no link is left open.
//
// In-process (the server runs in this program, without the portmapper):
//     build/tests/sim/kelvor_sim_link_stress [--links 20000]
// Against a running kelvor-sim (its resident memory read from /proc/PID/status):
//     build/tests/sim/kelvor_sim_link_stress --pid PID --port VXI11_PORT --control CONTROL_PORT
// which tests/sim/stress/link_stress_against_kelvor_sim.sh BUILD_DIR does with a simulator of
// its own.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "bench.h"
#include "control_server.h"
#include "vxi11_server.h"
#include "vxi11_test_client.h"

namespace {

long ResidentKiB(int pid) {
    std::ifstream status(pid == 0 ? "/proc/self/status"
                                  : "/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return -1;
}

// {"op":"list"} over the control channel on 127.0.0.1:port; the "links" count, -1 on failure.
int LinksOverControl(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string answer;
    const std::string request = "{\"op\":\"list\"}\n";
    if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
        write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
        char chunk[4096];
        ssize_t n;
        while (answer.find('\n') == std::string::npos && (n = read(fd, chunk, sizeof chunk)) > 0)
            answer.append(chunk, static_cast<size_t>(n));
    }
    close(fd);
    try {
        return sim::Json::parse(answer.substr(0, answer.find('\n')))["links"].get<int>();
    } catch (const std::exception &) {
        return -1;
    }
}

}  // namespace

int main(int argc, char **argv) {
    int links = 20000, pid = 0;
    uint16_t port = 0, control = 0;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string option = argv[i];
        int value = std::atoi(argv[i + 1]);
        if (option == "--links")
            links = value;
        else if (option == "--pid")
            pid = value;
        else if (option == "--port")
            port = static_cast<uint16_t>(value);
        else if (option == "--control")
            control = static_cast<uint16_t>(value);
        else {
            std::fprintf(stderr, "usage: %s [--links N] [--pid PID --port PORT --control PORT]\n",
                         argv[0]);
            return 2;
        }
    }

    sim::Bench bench;
    std::unique_ptr<sim::Vxi11Server> server;
    if (port == 0) {
        sim::LoadBench(sim::DefaultBenchJson(), bench);
        server = std::make_unique<sim::Vxi11Server>(bench);
        std::string error;
        if (!server->Start(error, false)) {
            std::fprintf(stderr, "%s\n", error.c_str());
            return 1;
        }
        port = server->Port();
    }
    auto openLinks = [&] {
        return control != 0
                   ? LinksOverControl(control)
                   : sim::ControlServer::Handle(bench, {{"op", "list"}})["links"].get<int>();
    };

    auto round = [&](int count) {
        for (int i = 0; i < count; ++i) {
            sim_test::Vxi11Client client(port);
            if (client.CreateLink("inst" + std::to_string(i % 8)) < 0) {
                std::fprintf(stderr, "create_link %d failed\n", i);
                return false;
            }
        }  // dropped without destroy_link
        return true;
    };
    auto settle = [&] {
        for (int i = 0; i < 300 && openLinks() != 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    };

    if (!round(1000)) return 1;  // warm-up: thread stacks, allocator arenas
    settle();
    const long before = ResidentKiB(pid);
    std::printf("after 1000 warm-up links: RSS %ld KiB, links open %d\n", before, openLinks());
    const auto start = std::chrono::steady_clock::now();
    for (int done = 0; done < links;) {
        const int step = std::min(5000, links - done);
        if (!round(step)) return 1;
        done += step;
        settle();
        std::printf("after %5d more links: RSS %ld KiB (%+ld), links open %d\n", done,
                    ResidentKiB(pid), ResidentKiB(pid) - before, openLinks());
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const long after = ResidentKiB(pid);
    const int open = openLinks();
    std::printf(
        "%d links on dropped connections in %.1f s: RSS %ld -> %ld KiB (%+ld KiB), "
        "links open %d\n",
        links, seconds, before, after, after - before, open);
    return open == 0 ? 0 : 1;
}

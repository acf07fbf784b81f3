// kelvor-sim: simulated instruments on the loopback interface.
//
//   kelvor-sim [--bench FILE] [--ready-file FILE] [--serial NAME[@BAUD]]... [--socket NAME]...
//
// Serves every instrument of the bench (the default bench without --bench) over VXI-11 as
// TCPIP0::127.0.0.1::instN::INSTR, prints the resource names, the line to export as
// KELVOR_VISA_RESOURCES and the control port, and runs until SIGINT or SIGTERM. With
// --ready-file it also writes that information as JSON once it is serving. It refuses to start
// (exit status 1, the reason on stderr) while another VXI-11 server holds the portmapper's
// registration and serves (see Vxi11Server::Start).
//
// --serial NAME also serves instrument NAME on a pseudo-terminal (ASRL/dev/pts/N::INSTR),
// listening at BAUD (default: its own baud-rate setting, else 115200); --socket NAME on a raw
// TCP port (TCPIP0::127.0.0.1::PORT::SOCKET). Both can be repeated. KELVOR_VISA_RESOURCES then
// leaves out the VXI-11 name of an instrument served on a stream (a client there would compete
// for its replies) and lists its pseudo-terminals and raw ports instead, so that a search finds
// it there. The lines KELVOR_SIM_SERIAL= and KELVOR_SIM_SOCKET= give NAME=RESOURCE pairs
// separated by ';'. Framing on streams: see stream_server.cpp.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench.h"
#include "control_server.h"
#include "stream_server.h"
#include "vxi11_server.h"

namespace {

volatile std::sig_atomic_t gStop = 0;
void OnSignal(int) { gStop = 1; }

int Usage() {
    std::fprintf(stderr,
                 "usage: kelvor-sim [--bench FILE] [--ready-file FILE] [--serial NAME[@BAUD]]... "
                 "[--socket NAME]...\n");
    return 2;
}

}  // namespace

int main(int argc, char **argv) {
    std::string benchPath, readyPath;
    std::vector<std::string> serialNames, socketNames;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--bench" && i + 1 < argc)
            benchPath = argv[++i];
        else if (arg == "--ready-file" && i + 1 < argc)
            readyPath = argv[++i];
        else if (arg == "--serial" && i + 1 < argc)
            serialNames.push_back(argv[++i]);
        else if (arg == "--socket" && i + 1 < argc)
            socketNames.push_back(argv[++i]);
        else if (arg == "--help" || arg == "-h") {
            Usage();
            return 0;
        } else
            return Usage();
    }

    sim::Bench bench;
    try {
        sim::LoadBench(benchPath.empty() ? sim::DefaultBenchJson() : sim::ReadJsonFile(benchPath),
                       bench);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "kelvor-sim: %s\n", e.what());
        return 1;
    }

    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    std::string error;
    sim::Vxi11Server vxi11(bench);
    if (!vxi11.Start(error)) {
        std::fprintf(stderr, "kelvor-sim: %s\n", error.c_str());
        return 1;
    }
    sim::ControlServer control(bench);
    if (!control.Start(error)) {
        std::fprintf(stderr, "kelvor-sim: %s\n", error.c_str());
        return 1;
    }

    sim::StreamServer streams(bench);
    std::set<std::string> onStreams;
    std::vector<std::pair<std::string, std::string>> serialPorts, socketPorts;
    for (const std::string &option : serialNames) {
        std::string name = option.substr(0, option.find('@'));
        uint32_t baud = 0;
        if (name.size() != option.size()) {
            char *end = nullptr;
            unsigned long value = std::strtoul(option.c_str() + name.size() + 1, &end, 10);
            if (end == nullptr || *end != '\0' || value == 0 || value > 0xFFFFFFFFul) {
                std::fprintf(stderr, "kelvor-sim: bad baud rate in --serial %s\n", option.c_str());
                return 2;
            }
            baud = static_cast<uint32_t>(value);
        }
        std::string resource;
        if (!streams.AddSerial(name, baud, resource, error)) {
            std::fprintf(stderr, "kelvor-sim: %s\n", error.c_str());
            return 1;
        }
        serialPorts.emplace_back(name, resource);
        onStreams.insert(name);
    }
    for (const std::string &name : socketNames) {
        std::string resource;
        if (!streams.AddSocket(name, resource, error)) {
            std::fprintf(stderr, "kelvor-sim: %s\n", error.c_str());
            return 1;
        }
        socketPorts.emplace_back(name, resource);
        onStreams.insert(name);
    }
    streams.Start();

    std::string resources;
    sim::Json ready{{"controlPort", control.Port()}, {"vxi11Port", vxi11.Port()}};
    ready["serial"] = sim::Json::array();
    ready["sockets"] = sim::Json::array();
    for (auto &instrument : bench.instruments) {
        if (onStreams.count(instrument->Name()) != 0) continue;
        std::string name = "TCPIP0::127.0.0.1::" + instrument->Name() + "::INSTR";
        std::printf("%-36s %s\n", name.c_str(), instrument->Model().c_str());
        resources += (resources.empty() ? "" : ";") + name;
        ready["instruments"].push_back({{"resource", name}, {"model", instrument->Model()}});
    }
    auto streamList = [&](const std::vector<std::pair<std::string, std::string>> &ports,
                          const char *key) {
        std::string line;
        for (const auto &[name, resource] : ports) {
            const std::string &model = bench.Find(name)->Model();
            std::printf("%-36s %s (%s)\n", resource.c_str(), model.c_str(), name.c_str());
            line += (line.empty() ? "" : ";") + name + "=" + resource;
            ready[key].push_back({{"instrument", name}, {"resource", resource}, {"model", model}});
            resources += (resources.empty() ? "" : ";") + resource;
        }
        return line;
    };
    std::string serialLine = streamList(serialPorts, "serial");
    std::string socketLine = streamList(socketPorts, "sockets");
    ready["resources"] = resources;
    if (!serialLine.empty()) std::printf("KELVOR_SIM_SERIAL=%s\n", serialLine.c_str());
    if (!socketLine.empty()) std::printf("KELVOR_SIM_SOCKET=%s\n", socketLine.c_str());
    std::printf("KELVOR_VISA_RESOURCES=%s\n", resources.c_str());
    std::printf("control port %u\n", control.Port());
    std::fflush(stdout);
    if (!readyPath.empty()) {
        std::ofstream(readyPath + ".tmp") << ready.dump(2) << "\n";
        std::rename((readyPath + ".tmp").c_str(), readyPath.c_str());
    }

    while (!gStop) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    streams.Stop();
    vxi11.Stop();
    control.Stop();
    return 0;
}

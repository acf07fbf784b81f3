// kelvor-sim: simulated instruments on the loopback interface.
//
//   kelvor-sim [--bench FILE] [--ready-file FILE]
//
// Serves every instrument of the bench (the default bench without --bench) over VXI-11 as
// TCPIP0::127.0.0.1::instN::INSTR, prints the resource names, the line to export as
// KELVOR_VISA_RESOURCES and the control port, and runs until SIGINT or SIGTERM. With
// --ready-file it also writes that information as JSON once it is serving.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>

#include "bench.h"
#include "control_server.h"
#include "vxi11_server.h"

namespace {

volatile std::sig_atomic_t gStop = 0;
void OnSignal(int) { gStop = 1; }

int Usage() {
    std::fprintf(stderr, "usage: kelvor-sim [--bench FILE] [--ready-file FILE]\n");
    return 2;
}

}  // namespace

int main(int argc, char **argv) {
    std::string benchPath, readyPath;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--bench" && i + 1 < argc)
            benchPath = argv[++i];
        else if (arg == "--ready-file" && i + 1 < argc)
            readyPath = argv[++i];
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

    std::string resources;
    sim::Json ready{{"controlPort", control.Port()}, {"vxi11Port", vxi11.Port()}};
    for (auto &instrument : bench.instruments) {
        std::string name = "TCPIP0::127.0.0.1::" + instrument->Name() + "::INSTR";
        std::printf("%-36s %s\n", name.c_str(), instrument->Model().c_str());
        resources += (resources.empty() ? "" : ";") + name;
        ready["instruments"].push_back({{"resource", name}, {"model", instrument->Model()}});
    }
    ready["resources"] = resources;
    std::printf("KELVOR_VISA_RESOURCES=%s\n", resources.c_str());
    std::printf("control port %u\n", control.Port());
    std::fflush(stdout);
    if (!readyPath.empty()) {
        std::ofstream(readyPath + ".tmp") << ready.dump(2) << "\n";
        std::rename((readyPath + ".tmp").c_str(), readyPath.c_str());
    }

    while (!gStop) vxi11.Poll(100);
    vxi11.Stop();
    control.Stop();
    return 0;
}

// One simulator per machine: a kelvor-sim started while another serves refuses to start, says
// why on stderr and leaves the first one's portmapper registration alone; a registration left by
// a simulator that was killed is taken over; a simulator that stops removes its registration,
// but not one that is no longer its own.
//
// The test starts kelvor-sim processes of its own (KELVOR_SIM) and registers with the machine's
// portmapper itself, so it runs through "with_sim.sh --own-sim", which holds the machine-wide
// simulator lock for it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <rpc/pmap_clnt.h>
#include <rpc/rpc.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "loopback_listener.h"
#include "vxi11.h"
#include "vxi11_test_client.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using Json = nlohmann::json;

// What the portmapper of this machine gives for the VXI-11 core channel over TCP (0: none).
uint16_t RegisteredPort() {
    sockaddr_in portmapper{};
    portmapper.sin_family = AF_INET;
    portmapper.sin_port = htons(PMAPPORT);
    portmapper.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return pmap_getport(&portmapper, DEVICE_CORE, DEVICE_CORE_VERSION, IPPROTO_TCP);
}

// "*IDN?" to inst0 through the VXI-11 port `port`.
std::string Identify(uint16_t port) {
    sim_test::Vxi11Client client(port);
    const int lid = client.CreateLink("inst0");
    std::string reply;
    if (lid < 0 || client.Write(lid, "*IDN?\n") != 0 || client.Read(lid, 2000, reply) != 0)
        return "(no answer)";
    return reply;
}

// A kelvor-sim process of the test's own, serving the default bench.
class Simulator {
public:
    ~Simulator() { Kill(); }

    // Starts it and waits until it serves (true) or has ended (false: ExitStatus() and
    // Stderr() say how).
    bool Start() {
        const char *path = std::getenv("KELVOR_SIM");
        if (path == nullptr) {
            ADD_FAILURE() << "KELVOR_SIM is not set: run through with_sim.sh --own-sim";
            return false;
        }
        char dir[] = "/tmp/kelvor-one-sim-XXXXXX";
        if (mkdtemp(dir) == nullptr) return false;
        dir_ = dir;
        const std::string ready = dir_ + "/ready.json", errors = dir_ + "/stderr";
        const pid_t parent = getpid();
        pid_ = fork();
        if (pid_ == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);  // the simulator follows the test should it die
            if (getppid() != parent) _exit(1);
            if (!std::freopen("/dev/null", "w", stdout) ||
                !std::freopen(errors.c_str(), "w", stderr))
                _exit(126);
            execl(path, path, "--ready-file", ready.c_str(), static_cast<char *>(nullptr));
            _exit(127);
        }
        if (pid_ < 0) return false;
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        while (Clock::now() < deadline) {
            std::ifstream in(ready);
            if (in) {
                ready_ = Json::parse(in, nullptr, false);
                if (!ready_.is_discarded() && ready_.contains("vxi11Port")) return true;
            }
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                std::ifstream err(errors);
                stderr_.assign(std::istreambuf_iterator<char>(err), {});
                return false;
            }
            std::this_thread::sleep_for(milliseconds(20));
        }
        ADD_FAILURE() << "kelvor-sim neither got ready nor ended within 10 s";
        return false;
    }

    uint16_t Port() const { return ready_.value("vxi11Port", 0); }
    int ExitStatus() const { return exitStatus_; }
    const std::string &Stderr() const { return stderr_; }

    // SIGTERM, as with_sim.sh stops it; its exit status.
    int Stop() { return End(SIGTERM); }
    // SIGKILL: no chance to unregister.
    void Kill() { End(SIGKILL); }

private:
    int End(int signal) {
        int status = -1;
        if (pid_ > 0) {
            kill(pid_, signal);
            waitpid(pid_, &status, 0);
            pid_ = -1;
        }
        if (!dir_.empty()) {
            std::remove((dir_ + "/ready.json").c_str());
            std::remove((dir_ + "/stderr").c_str());
            rmdir(dir_.c_str());
            dir_.clear();
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    pid_t pid_ = -1;
    std::string dir_;
    Json ready_;
    int exitStatus_ = -1;
    std::string stderr_;
};

TEST(OneSimulatorPerMachine, ASecondSimulatorIsRefusedAndTheFirstServesOn) {
    Simulator first, second;
    ASSERT_TRUE(first.Start());
    ASSERT_EQ(RegisteredPort(), first.Port());

    const auto start = Clock::now();
    ASSERT_FALSE(second.Start()) << "a second simulator started while the first serves";
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(second.ExitStatus(), 1);
    EXPECT_NE(second.Stderr().find("kelvor-sim: another VXI-11 server"), std::string::npos)
        << second.Stderr();
    EXPECT_NE(second.Stderr().find("port " + std::to_string(first.Port())), std::string::npos)
        << second.Stderr();

    // The first keeps its registration, and a client that asks the portmapper reaches it.
    EXPECT_EQ(RegisteredPort(), first.Port());
    EXPECT_EQ(Identify(RegisteredPort()).substr(0, 16), "Valdmoore,QL710,");

    EXPECT_EQ(first.Stop(), 0);
    EXPECT_EQ(RegisteredPort(), 0);
}

TEST(OneSimulatorPerMachine, TheRegistrationOfAKilledSimulatorIsTakenOver) {
    Simulator killed, next;
    ASSERT_TRUE(killed.Start());
    const uint16_t stale = killed.Port();
    killed.Kill();
    ASSERT_EQ(RegisteredPort(), stale);  // left behind

    ASSERT_TRUE(next.Start()) << next.Stderr();
    EXPECT_EQ(RegisteredPort(), next.Port());
    EXPECT_EQ(Identify(RegisteredPort()).substr(0, 16), "Valdmoore,QL710,");
    EXPECT_EQ(next.Stop(), 0);
    EXPECT_EQ(RegisteredPort(), 0);
}

// Should the registration have passed to another server meanwhile, a simulator that stops
// leaves it alone.
TEST(OneSimulatorPerMachine, AStoppingSimulatorRemovesOnlyItsOwnRegistration) {
    Simulator sim;
    ASSERT_TRUE(sim.Start());
    uint16_t otherPort = 0;
    std::string error;
    const int other = sim::ListenOnLoopback(4, otherPort, error);
    ASSERT_GE(other, 0) << error;
    pmap_unset(DEVICE_CORE, DEVICE_CORE_VERSION);
    ASSERT_TRUE(pmap_set(DEVICE_CORE, DEVICE_CORE_VERSION, IPPROTO_TCP, otherPort));

    EXPECT_EQ(sim.Stop(), 0);
    EXPECT_EQ(RegisteredPort(), otherPort);
    pmap_unset(DEVICE_CORE, DEVICE_CORE_VERSION);
    close(other);
}

}  // namespace

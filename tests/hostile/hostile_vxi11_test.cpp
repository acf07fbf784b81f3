// The built-in VISA's VXI-11 client against devices that misbehave on purpose
// (hostile_vxi11.py, one process per case): every call ends within its time-out and a margin with
// the status the fault calls for, the bytes on the wire are the ones asked for, and a reply that
// comes late never becomes the answer to the next query. The same devices keep VXI-11's lock
// rules: two sessions (two links) of this process stand for two programs sharing an instrument.
//
// The devices register with the machine's portmapper: run under tests/e2e/with_sim.sh --own-sim,
// which holds the machine-wide simulator lock.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kelvor.h"
#include "visa/visa_binding.h"

namespace {

using namespace kelvor::visa;
using Clock = std::chrono::steady_clock;
using Milliseconds = std::chrono::milliseconds;
using Json = nlohmann::json;

// What a call may take beyond its deadline on a loaded machine: a bound that tells a call that
// ends at its deadline from one that does not end.
constexpr Milliseconds kMargin{2000};
constexpr Milliseconds kOpenTimeout{2000};  // the built-in VISA's open time-out
constexpr const char *kResource = "TCPIP0::127.0.0.1::inst0::INSTR";

const Functions &F() { return BuiltInFunctions(); }

std::string Hex(const std::string &bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// One hostile device process, started for one test and stopped (unregistered) at its end.
class HostileDevice {
public:
    explicit HostileDevice(const std::string &mode) {
        char dir[] = "/tmp/kelvor-hostile-XXXXXX";
        if (mkdtemp(dir) == nullptr) return;
        dir_ = dir;
        log_ = dir_ + "/calls.jsonl";
        const std::string ready = dir_ + "/ready.json";
        const pid_t parent = getpid();
        pid_ = fork();
        if (pid_ == 0) {
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (getppid() != parent) _exit(1);
            execl("/usr/bin/python3", "python3", HOSTILE_VXI11_SCRIPT, "--mode", mode.c_str(),
                  "--ready-file", ready.c_str(), "--log", log_.c_str(),
                  static_cast<char *>(nullptr));
            _exit(127);
        }
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        while (Clock::now() < deadline) {
            std::ifstream in(ready);
            if (in) {
                ready_ = true;
                return;
            }
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return;
            }
            std::this_thread::sleep_for(Milliseconds(20));
        }
    }
    ~HostileDevice() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        if (!dir_.empty()) std::system(("rm -rf " + dir_).c_str());
    }
    bool Ready() const { return ready_; }

    // The calls the device received, in order.
    std::vector<Json> Calls() const {
        std::vector<Json> calls;
        std::ifstream in(log_);
        std::string line;
        while (std::getline(in, line))
            if (!line.empty()) calls.push_back(Json::parse(line));
        return calls;
    }
    // The procedure names of the calls, separated by spaces.
    std::string Procedures() const {
        std::string names;
        for (const Json &c : Calls())
            names += (names.empty() ? "" : " ") + c["proc"].get<std::string>();
        return names;
    }

private:
    std::string dir_;
    std::string log_;
    pid_t pid_ = -1;
    bool ready_ = false;
};

class Hostile : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(F().openDefaultRM(&rm_), 0); }
    void TearDown() override { F().close(rm_); }

    // Opens the device with the given VISA time-out.
    ViSession Open(uint32_t timeoutMs) {
        ViSession s = 0;
        EXPECT_EQ(F().open(rm_, kResource, 0, 0, &s), 0);
        EXPECT_EQ(F().setAttribute(s, kAttrTimeout, timeoutMs), 0);
        return s;
    }
    ViStatus Write(ViSession s, const std::string &text, ViUInt32 *written = nullptr) {
        ViUInt32 n = 0;
        ViStatus status = F().write(s, reinterpret_cast<const unsigned char *>(text.data()),
                                    static_cast<ViUInt32>(text.size()), &n);
        if (written) *written = n;
        return status;
    }
    std::string Read(ViSession s, ViStatus &status, ViUInt32 count = 256) {
        std::vector<unsigned char> buffer(count);
        ViUInt32 got = 0;
        status = F().read(s, buffer.data(), count, &got);
        EXPECT_LE(got, count);
        return std::string(buffer.begin(), buffer.begin() + got);
    }

    ViSession rm_ = 0;
};

template <typename Call>
Milliseconds Timed(Call call) {
    const auto start = Clock::now();
    call();
    return std::chrono::duration_cast<Milliseconds>(Clock::now() - start);
}

// The well-behaved device: the exact calls and bytes of one query.
TEST_F(Hostile, WellBehavedDeviceSeesTheBytesAskedFor) {
    HostileDevice device("normal");
    ASSERT_TRUE(device.Ready());
    ViSession s = Open(2000);
    ASSERT_EQ(Write(s, "*IDN?\n"), 0);
    ViStatus status;
    EXPECT_EQ(Read(s, status, 100), "reply:*IDN?\n");
    EXPECT_EQ(status, kSuccess);
    EXPECT_EQ(F().close(s), 0);
    const std::vector<Json> calls = device.Calls();
    ASSERT_EQ(device.Procedures(), "create_link device_write device_read destroy_link");
    EXPECT_EQ(calls[0]["device"], "inst0");
    EXPECT_EQ(calls[1]["data"], Hex("*IDN?\n"));
    // END, and waitlock: a session without the lock waits for another program's, and the
    // device is told for how long (the time left less an allowance for its answer).
    EXPECT_EQ(calls[1]["flags"], 9);
    EXPECT_GT(calls[1]["lock_timeout"].get<uint32_t>(), 1000u);
    EXPECT_LE(calls[1]["lock_timeout"].get<uint32_t>(), 1500u);
    EXPECT_LE(calls[1]["io_timeout"].get<uint32_t>(), 2000u);
    EXPECT_GT(calls[1]["io_timeout"].get<uint32_t>(), 1000u);
    EXPECT_EQ(calls[2]["requestSize"], 100);
    EXPECT_EQ(calls[2]["flags"], 1);  // waitlock
    EXPECT_EQ(calls[3]["lid"], calls[1]["lid"]);
}

// A device_read reply with no data and no END or CHR reason: a protocol fault, at once, after
// one call (the device would be asked again for ever otherwise).
TEST_F(Hostile, ZeroByteRequestCountReadFailsAtOnce) {
    HostileDevice device("zero-read");
    ASSERT_TRUE(device.Ready());
    ViSession s = Open(2000);
    ASSERT_EQ(Write(s, "*IDN?\n"), 0);
    ViStatus status = 0;
    std::string got;
    Milliseconds took = Timed([&] { got = Read(s, status); });
    EXPECT_EQ(status, kErrorIo);
    EXPECT_EQ(got, "");
    EXPECT_LT(took, Milliseconds(2000));
    EXPECT_EQ(device.Procedures(), "create_link device_write device_read");
}

// The same device during a search: identification fails and the search ends.
TEST_F(Hostile, SearchEndsDespiteZeroByteReads) {
    HostileDevice device("zero-read");
    ASSERT_TRUE(device.Ready());
    setenv("KELVOR_VISA_RESOURCES", kResource, 1);
    KELVOR_InstrumentListEntry list[4] = {};
    int32_t count = -1;
    int32_t status = -1;
    Milliseconds took = Timed([&] { status = KELVOR_FindRsrc(list, &count); });
    unsetenv("KELVOR_VISA_RESOURCES");
    EXPECT_EQ(status, 0);
    EXPECT_EQ(count, 0);
    EXPECT_LE(took, kOpenTimeout + Milliseconds(2000) + kMargin);
    const std::vector<Json> calls = device.Calls();
    ASSERT_GE(calls.size(), 3u);
    EXPECT_EQ(calls[1]["data"], Hex("*IDN?\n"));
    int reads = 0;
    for (const Json &c : calls) reads += c["proc"] == "device_read";
    EXPECT_EQ(reads, 1);
}

// Devices that keep a call alive past its deadline: each call ends at the session's time-out
// with VISA's time-out status and what arrived counted.
TEST_F(Hostile, OneByteEveryTwoAndAHalfSecondsEndsAtTheDeadline) {
    HostileDevice device("drip-read");
    ASSERT_TRUE(device.Ready());
    ViSession s = Open(6000);
    ASSERT_EQ(Write(s, "a message long enough\n"), 0);
    ViStatus status = 0;
    std::string got;
    Milliseconds took = Timed([&] { got = Read(s, status); });
    EXPECT_EQ(status, kErrorTimeout);
    EXPECT_EQ(got, "re");  // a byte at 2.5 s and one at 5 s
    EXPECT_GE(took, Milliseconds(5900));
    EXPECT_LE(took, Milliseconds(6000) + kMargin);
}

TEST_F(Hostile, OneByteAcceptedPerWriteEndsAtTheDeadline) {
    HostileDevice device("byte-write");
    ASSERT_TRUE(device.Ready());
    ViSession s = Open(2000);
    std::string message(4096, '\0');
    for (size_t i = 0; i < message.size(); ++i) message[i] = static_cast<char>('a' + i % 26);
    ViUInt32 written = 0;
    ViStatus status = 0;
    Milliseconds took = Timed([&] { status = Write(s, message, &written); });
    EXPECT_EQ(status, kErrorTimeout);
    EXPECT_GT(written, 0u);
    EXPECT_LT(written, message.size());
    EXPECT_LE(took, Milliseconds(2000) + kMargin);
    // Each call carried the rest of the message from the first byte not yet taken, END only on
    // a call that reached the end of the message.
    std::string accepted;
    ViUInt32 offset = 0;
    for (const Json &c : device.Calls()) {
        if (c["proc"] != "device_write") continue;
        const std::string data = c["data"];
        EXPECT_EQ(data.substr(0, 2), Hex(message.substr(offset, 1)));
        EXPECT_EQ(c["flags"], offset + data.size() / 2 == message.size() ? 9 : 1);  // waitlock
        ++offset;
    }
    EXPECT_GE(offset, written);
    EXPECT_LE(offset, written + 1);  // the last call's reply may have come after the deadline
}

TEST_F(Hostile, WrongTransactionIdsEndAtTheDeadline) {
    HostileDevice device("wrong-xid");
    ASSERT_TRUE(device.Ready());
    ViSession s = Open(2000);
    ASSERT_EQ(Write(s, "*IDN?\n"), 0);
    ViStatus status = 0;
    std::string got;
    Milliseconds took = Timed([&] { got = Read(s, status); });
    EXPECT_EQ(status, kErrorTimeout);
    EXPECT_EQ(got, "");
    EXPECT_LE(took, Milliseconds(2000) + kMargin);
}

// viOpen (portmapper, connection, create_link) ends within the open time-out.
class HostileOpen : public Hostile, public ::testing::WithParamInterface<const char *> {};

TEST_P(HostileOpen, EndsWithinTheOpenTimeOut) {
    HostileDevice device(GetParam());
    ASSERT_TRUE(device.Ready());
    ViSession s = 7;
    ViStatus status = 0;
    Milliseconds took = Timed([&] { status = F().open(rm_, kResource, 0, 0, &s); });
    EXPECT_EQ(status, kErrorTimeout);
    EXPECT_EQ(s, 0u);
    EXPECT_LE(took, kOpenTimeout + kMargin);
    EXPECT_EQ(device.Procedures(), "create_link");
}

INSTANTIATE_TEST_SUITE_P(CreateLink, HostileOpen, ::testing::Values("silent-link", "drip-link"),
                         [](const ::testing::TestParamInfo<const char *> &info) {
                             std::string name = info.param;
                             for (char &c : name)
                                 if (c == '-') c = '_';
                             return name;
                         });

// A query whose answer comes too late, and the next query on the same session: the late answer
// is never taken for the next one's.
struct LateCase {
    const char *mode;
    ViStatus firstRead;      // what the query that goes unanswered in time gets
    const char *procedures;  // the calls the device sees for both queries
};

void PrintTo(const LateCase &c, std::ostream *out) { *out << c.mode; }

class LateAnswer : public Hostile, public ::testing::WithParamInterface<LateCase> {};

TEST_P(LateAnswer, NextQueryGetsItsOwnAnswer) {
    const LateCase &c = GetParam();
    HostileDevice device(c.mode);
    ASSERT_TRUE(device.Ready());
    ViSession s = Open(2000);
    ASSERT_EQ(Write(s, "Q1?\n"), 0);
    ViStatus status = 0;
    std::string got;
    Milliseconds took = Timed([&] { got = Read(s, status); });
    EXPECT_EQ(status, c.firstRead);
    EXPECT_EQ(got, "");
    EXPECT_LE(took, Milliseconds(2000) + kMargin);

    took = Timed([&] { status = Write(s, "Q2?\n"); });
    EXPECT_EQ(status, kSuccess);
    EXPECT_LE(took, Milliseconds(2000) + kMargin);
    took = Timed([&] { got = Read(s, status); });
    EXPECT_EQ(got, "reply:Q2?\n");
    EXPECT_EQ(status, kSuccess);
    EXPECT_LE(took, Milliseconds(2000) + kMargin);
    // A destroy_link may appear among them on a loaded machine (a link given up on is let go);
    // what matters is the order of the others: linked again where needed, cleared, then written.
    std::string procedures;
    for (const Json &call : device.Calls()) {
        if (call["proc"] == "destroy_link") continue;
        procedures += (procedures.empty() ? "" : " ") + call["proc"].get<std::string>();
    }
    EXPECT_EQ(procedures, c.procedures) << "all calls: " << device.Procedures();
    for (const Json &call : device.Calls()) {
        if (call["proc"] == "device_write") {
            EXPECT_TRUE(call["data"] == Hex("Q1?\n") || call["data"] == Hex("Q2?\n"));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    EveryWay, LateAnswer,
    ::testing::Values(
        // The reply record of the first read comes after the deadline: skipped by its
        // transaction id, and the device told to drop its output before the next message.
        LateCase{"late-reply", kErrorTimeout,
                 "create_link device_write device_read device_clear device_write device_read"},
        // The device ends the read with its own I/O time-out and keeps the answer queued.
        LateCase{"stale-output", kErrorTimeout,
                 "create_link device_write device_read device_clear device_write device_read"},
        // The connection goes in the middle of the reply: the next call links again and first
        // clears the device.
        LateCase{"drop-mid-record", kErrorConnectionLost,
                 "create_link device_write device_read create_link device_clear device_write "
                 "device_read"},
        // The deadline passes in the middle of the reply: the connection is closed, the next
        // call links again and first clears the device.
        LateCase{"stall-mid-record", kErrorTimeout,
                 "create_link device_write device_read create_link device_clear device_write "
                 "device_read"}),
    [](const ::testing::TestParamInfo<LateCase> &info) {
        std::string name = info.param.mode;
        for (char &c : name)
            if (c == '-') c = '_';
        return name;
    });

// ---------------------------------------------------------------------------------------------
// Locks. Each session has a link of its own, as two programs would.

ViStatus Lock(ViSession s, uint32_t timeoutMs) {
    return F().lock(s, kExclusiveLock, timeoutMs, nullptr, nullptr);
}

// The calls of one procedure, in order.
std::vector<Json> CallsOf(const HostileDevice &device, const std::string &procedure) {
    std::vector<Json> calls;
    for (const Json &c : device.Calls())
        if (c["proc"] == procedure) calls.push_back(c);
    return calls;
}

// The lock's life on the wire: one device_lock for a nest of viLock calls, the holder's I/O
// without the waitlock flag, another link's write asking to wait and told "locked" within its
// time-out, one device_unlock with the last viUnlock, then the other link served.
TEST_F(Hostile, LockIsTheDevicesAndNestsInTheSession) {
    HostileDevice device("normal");
    ASSERT_TRUE(device.Ready());
    ViSession holder = Open(2000);
    ViSession other = Open(1000);
    ASSERT_EQ(Lock(holder, 2000), kSuccess);
    EXPECT_EQ(Lock(holder, 2000), kSuccessNestedExclusive);
    ASSERT_EQ(Write(holder, "A?\n"), kSuccess);
    ViStatus status = 0;
    EXPECT_EQ(Read(holder, status), "reply:A?\n");
    EXPECT_EQ(status, kSuccess);

    ViUInt32 written = 7;
    Milliseconds took = Timed([&] { status = Write(other, "B?\n", &written); });
    EXPECT_EQ(status, kErrorResourceLocked);
    EXPECT_EQ(written, 0u);
    EXPECT_GE(took, Milliseconds(600));             // it waited for the lock...
    EXPECT_LE(took, Milliseconds(1000) + kMargin);  // ...within its time-out

    EXPECT_EQ(F().unlock(holder), kSuccessNestedExclusive);
    EXPECT_TRUE(CallsOf(device, "device_unlock").empty());
    EXPECT_EQ(F().unlock(holder), kSuccess);
    EXPECT_EQ(F().unlock(holder), kErrorSessionNotLocked);
    ASSERT_EQ(Write(other, "B?\n"), kSuccess);
    EXPECT_EQ(Read(other, status), "reply:B?\n");

    const std::vector<Json> locks = CallsOf(device, "device_lock");
    ASSERT_EQ(locks.size(), 1u);
    EXPECT_EQ(locks[0]["flags"], 1);  // waitlock
    EXPECT_GT(locks[0]["lock_timeout"].get<uint32_t>(), 1000u);
    EXPECT_LE(locks[0]["lock_timeout"].get<uint32_t>(), 1500u);  // the answer's allowance kept
    const int32_t holderLid = locks[0]["lid"];
    ASSERT_EQ(CallsOf(device, "device_unlock").size(), 1u);
    EXPECT_EQ(CallsOf(device, "device_unlock")[0]["lid"], holderLid);

    const std::vector<Json> writes = CallsOf(device, "device_write");
    ASSERT_EQ(writes.size(), 3u);
    EXPECT_EQ(writes[0]["lid"], holderLid);  // the holder asks for no wait
    EXPECT_EQ(writes[0]["flags"], 8);
    EXPECT_EQ(writes[0]["lock_timeout"], 0);
    for (int i : {1, 2}) {  // the other link asks to wait, less an allowance for the answer
        EXPECT_NE(writes[i]["lid"], holderLid);
        EXPECT_EQ(writes[i]["flags"], 9);  // END | waitlock
        EXPECT_GT(writes[i]["lock_timeout"].get<uint32_t>(), 500u);
        EXPECT_LT(writes[i]["lock_timeout"], writes[i]["io_timeout"]);
    }
    for (const Json &read : CallsOf(device, "device_read"))
        EXPECT_EQ(read["flags"], read["lid"] == holderLid ? 0 : 1);
}

// A write that meets another program's lock waits for it, and goes through once it is released.
TEST_F(Hostile, WriteWaitsForAnotherLinksLockWithinItsTimeOut) {
    HostileDevice device("normal");
    ASSERT_TRUE(device.Ready());
    ViSession holder = Open(2000);
    ViSession other = Open(4000);
    ASSERT_EQ(Lock(holder, 2000), kSuccess);
    std::thread release([&] {
        std::this_thread::sleep_for(Milliseconds(800));
        F().unlock(holder);
    });
    ViStatus status = 0;
    Milliseconds took = Timed([&] { status = Write(other, "B?\n"); });
    release.join();
    EXPECT_EQ(status, kSuccess);
    EXPECT_GE(took, Milliseconds(600));
    EXPECT_LT(took, Milliseconds(4000));
    EXPECT_EQ(Read(other, status), "reply:B?\n");
}

// viLock while another link holds the lock: at once without a wait (VI_TMO_IMMEDIATE), or after
// waiting within the time-out; the device's "locked" answer is VISA's resource-locked status.
TEST_F(Hostile, LockHeldElsewhereIsToldWithinTheTimeOut) {
    HostileDevice device("normal");
    ASSERT_TRUE(device.Ready());
    ViSession holder = Open(2000);
    ViSession other = Open(2000);
    ASSERT_EQ(Lock(holder, 0), kSuccess);
    ViStatus status = 0;
    Milliseconds took = Timed([&] { status = Lock(other, 0); });
    EXPECT_EQ(status, kErrorResourceLocked);
    EXPECT_LT(took, Milliseconds(1000));
    took = Timed([&] { status = Lock(other, 1500); });
    EXPECT_EQ(status, kErrorResourceLocked);
    EXPECT_GE(took, Milliseconds(1000));
    EXPECT_LE(took, Milliseconds(1500) + kMargin);
    EXPECT_EQ(F().unlock(other), kErrorSessionNotLocked);  // a failed lock is no lock

    const std::vector<Json> locks = CallsOf(device, "device_lock");
    ASSERT_EQ(locks.size(), 3u);
    EXPECT_EQ(locks[0]["flags"], 0);  // time-out 0: no wait
    EXPECT_EQ(locks[0]["lock_timeout"], 0);
    EXPECT_EQ(locks[1]["flags"], 0);
    EXPECT_EQ(locks[1]["lock_timeout"], 0);
    EXPECT_EQ(locks[2]["flags"], 1);
    EXPECT_GT(locks[2]["lock_timeout"].get<uint32_t>(), 1000u);
    EXPECT_LT(locks[2]["lock_timeout"].get<uint32_t>(), 1500u);
}

// viClose of a session that holds the lock releases it (device_unlock, then destroy_link).
TEST_F(Hostile, CloseReleasesTheLock) {
    HostileDevice device("normal");
    ASSERT_TRUE(device.Ready());
    ViSession holder = Open(2000);
    ViSession other = Open(2000);
    ASSERT_EQ(Lock(holder, 2000), kSuccess);
    EXPECT_EQ(Lock(holder, 2000), kSuccessNestedExclusive);
    ASSERT_EQ(F().close(holder), kSuccess);
    EXPECT_EQ(Lock(other, 0), kSuccess);
    std::string procedures = device.Procedures();
    EXPECT_NE(procedures.find("device_lock device_unlock destroy_link device_lock"),
              std::string::npos)
        << procedures;
}

// The connection goes while the session holds the lock: the device has let the lock go, so the
// session's I/O fails with the connection-lost status (without linking again behind the
// caller's back) until viUnlock acknowledges it; then the session links again.
TEST_F(Hostile, LockLostWithTheConnectionIsToldUntilUnlocked) {
    HostileDevice device("drop-after-lock");
    ASSERT_TRUE(device.Ready());
    ViSession s = Open(2000);
    ASSERT_EQ(Lock(s, 2000), kSuccess);
    EXPECT_EQ(Write(s, "A?\n"), kErrorConnectionLost);
    const size_t callsAfterDrop = device.Calls().size();
    EXPECT_EQ(Write(s, "A?\n"), kErrorConnectionLost);
    ViStatus status = 0;
    Read(s, status);
    EXPECT_EQ(status, kErrorConnectionLost);
    EXPECT_EQ(Lock(s, 2000), kErrorConnectionLost);    // no nesting on a lost lock
    EXPECT_EQ(device.Calls().size(), callsAfterDrop);  // nothing went out meanwhile
    EXPECT_EQ(F().unlock(s), kSuccess);
    EXPECT_EQ(F().unlock(s), kErrorSessionNotLocked);
    ASSERT_EQ(Write(s, "B?\n"), kSuccess);
    EXPECT_EQ(Read(s, status), "reply:B?\n");
    EXPECT_EQ(device.Procedures(),
              "create_link device_lock device_write create_link device_write device_read");
}

// device_lock unanswered: the time-out status within the deadline (a second at the least for
// the round trip), and the connection dropped so that a lock granted late dies with the link.
TEST_F(Hostile, UnansweredLockEndsAtItsDeadlineAndDropsTheLink) {
    HostileDevice device("silent-lock");
    ASSERT_TRUE(device.Ready());
    ViSession s = Open(2000);
    ViStatus status = 0;
    Milliseconds took = Timed([&] { status = Lock(s, 200); });
    EXPECT_EQ(status, kErrorTimeout);
    EXPECT_GE(took, Milliseconds(900));
    EXPECT_LE(took, Milliseconds(1000) + kMargin);
    EXPECT_EQ(F().unlock(s), kErrorSessionNotLocked);
    ASSERT_EQ(Write(s, "B?\n"), kSuccess);
    EXPECT_EQ(Read(s, status), "reply:B?\n");
    EXPECT_EQ(device.Procedures(), "create_link device_lock create_link device_write device_read");
}

// A device that knows no device_lock: VISA's not-supported status, nothing counted as held, and
// the link goes on serving.
TEST_F(Hostile, DeviceWithoutLocksSaysNotSupported) {
    HostileDevice device("no-locks");
    ASSERT_TRUE(device.Ready());
    ViSession s = Open(2000);
    EXPECT_EQ(Lock(s, 1000), kErrorNotSupported);
    EXPECT_EQ(F().unlock(s), kErrorSessionNotLocked);
    ASSERT_EQ(Write(s, "A?\n"), kSuccess);
    ViStatus status = 0;
    EXPECT_EQ(Read(s, status), "reply:A?\n");
    EXPECT_EQ(device.Procedures(), "create_link device_lock device_write device_read");
}

// Shared locks are refused before anything goes out.
TEST_F(Hostile, SharedLocksAreRefused) {
    HostileDevice device("normal");
    ASSERT_TRUE(device.Ready());
    ViSession s = Open(2000);
    char key[256] = "untouched";
    EXPECT_EQ(F().lock(s, kSharedLock, 1000, nullptr, key), kErrorInvalidLockType);
    EXPECT_STREQ(key, "untouched");
    EXPECT_EQ(F().lock(s + 0x10000, kExclusiveLock, 1000, nullptr, nullptr), kErrorInvalidObject);
    EXPECT_EQ(device.Procedures(), "create_link");
}

}  // namespace

// Locking in the simulator's VXI-11 server, in-process over loopback: a lock belongs to a link;
// every other link's calls are refused with 11 at once, or wait for the lock when they ask to
// (up to their lock time-out, holding up nobody else); 12 for an unlock without the lock; the
// lock goes with its link, its connection, or its client killed mid-call.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "bench.h"
#include "control_server.h"
#include "vxi11_server.h"
#include "vxi11_test_client.h"

namespace {

using sim_test::Vxi11Client;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;
using LockWait = Vxi11Client::LockWait;

constexpr int kLocked = 11;  // device locked by another link
constexpr int kNoLock = 12;  // no lock held by this link
constexpr int kInvalidLink = 4;
constexpr int kIoTimeout = 15;
// A deadline for a call nothing holds up (generous: the machine may be loaded).
constexpr auto kPrompt = milliseconds(1000);
const char *const kLockedInstrument = "inst5";  // a QL713B (SCPI)
const char *const kIdentity = "Valdmoore,QL713B,";

class Vxi11LockTest : public ::testing::Test {
protected:
    void SetUp() override {
        sim::LoadBench(sim::DefaultBenchJson(), bench_);
        std::string error;
        ASSERT_TRUE(server_.Start(error, false)) << error;
    }
    void TearDown() override { server_.Stop(); }

    sim::Json State(const std::string &instrument = kLockedInstrument) {
        return sim::ControlServer::Handle(bench_,
                                          {{"op", "state"}, {"instrument", instrument}})["state"];
    }
    int Links() { return sim::ControlServer::Handle(bench_, {{"op", "list"}})["links"].get<int>(); }
    // Whether `done` holds within 3 s: what closed connections leave behind goes as soon as the
    // server sees them go, which is not at once.
    template <typename Done>
    static bool Eventually(Done done) {
        const auto deadline = Clock::now() + milliseconds(3000);
        while (!done() && Clock::now() < deadline) std::this_thread::sleep_for(milliseconds(10));
        return done();
    }
    bool Unlocked() {
        return Eventually([this] { return State()["locked"] == false; });
    }

    // "*IDN?" then a read on a link of `client`: the reply, or what went wrong.
    static std::string Ask(Vxi11Client &client, int lid, const std::string &message = "*IDN?\n") {
        std::string reply;
        const int written = client.Write(lid, message);
        if (written != 0) return "(write: " + std::to_string(written) + ")";
        const int read = client.Read(lid, 2000, reply);
        if (read != 0) return "(read: " + std::to_string(read) + ")";
        return reply;
    }
    // An identity asked for on a connection of its own.
    std::string Identify(const std::string &instrument) {
        Vxi11Client client(server_.Port());
        const int lid = client.CreateLink(instrument);
        return lid < 0 ? "(no link)" : Ask(client, lid);
    }

    sim::Bench bench_;
    sim::Vxi11Server server_{bench_};
};

// A call of another link on the locked instrument; its error code.
struct OtherCall {
    const char *name;
    std::function<int(Vxi11Client &, int lid, LockWait)> call;
};

std::vector<OtherCall> CallsALockHoldsUp() {
    return {
        {"device_write",
         [](Vxi11Client &c, int lid, LockWait w) { return c.Write(lid, "*RST\n", w); }},
        {"device_read",
         [](Vxi11Client &c, int lid, LockWait w) {
             std::string data;
             return c.Read(lid, 300, data, w);
         }},
        {"device_readstb",
         [](Vxi11Client &c, int lid, LockWait w) { return c.ReadStatusByte(lid, w); }},
        {"device_clear", [](Vxi11Client &c, int lid, LockWait w) { return c.Clear(lid, w); }},
        {"device_trigger", [](Vxi11Client &c, int lid, LockWait w) { return c.Trigger(lid, w); }},
        {"device_remote", [](Vxi11Client &c, int lid, LockWait w) { return c.Remote(lid, w); }},
        {"device_local", [](Vxi11Client &c, int lid, LockWait w) { return c.Local(lid, w); }},
        {"device_lock", [](Vxi11Client &c, int lid, LockWait w) { return c.Lock(lid, w); }},
    };
}

TEST_F(Vxi11LockTest, OtherLinksAreRefusedAtOnceAndTheHoldersExchangeIsUntouched) {
    Vxi11Client holder(server_.Port()), other(server_.Port());
    const int locked = holder.CreateLink(kLockedInstrument);
    const int sameConnection = holder.CreateLink(kLockedInstrument);
    const int otherConnection = other.CreateLink(kLockedInstrument);
    const int otherInstrument = other.CreateLink("inst0");
    ASSERT_TRUE(locked > 0 && sameConnection > 0 && otherConnection > 0 && otherInstrument > 0);
    EXPECT_EQ(State()["locked"], false);
    ASSERT_EQ(holder.Lock(locked), 0);
    EXPECT_EQ(State()["locked"], true);
    EXPECT_EQ(State()["lockLink"], locked);
    EXPECT_EQ(State("inst0")["locked"], false);

    // The holder's query is under way while the others try every call on the instrument.
    ASSERT_EQ(holder.Write(locked, "*IDN?\n"), 0);
    int refused = 0;
    const std::pair<Vxi11Client *, int> others[] = {{&holder, sameConnection},
                                                    {&other, otherConnection}};
    for (const OtherCall &c : CallsALockHoldsUp()) {
        for (auto [client, lid] : others) {
            SCOPED_TRACE(std::string(c.name) + (client == &holder ? " on the holder's connection"
                                                                  : " on another connection"));
            const auto start = Clock::now();
            EXPECT_EQ(c.call(*client, lid, {}), kLocked);
            EXPECT_LT(Clock::now() - start, kPrompt);
            ++refused;
        }
    }
    EXPECT_EQ(State()["lockRefusals"], refused);
    // No write, read or clear of theirs reached the instrument: the holder's reply is intact.
    std::string reply;
    ASSERT_EQ(holder.Read(locked, 2000, reply), 0);
    EXPECT_EQ(reply.substr(0, 17), kIdentity);
    // The lock is the instrument's: the others go on with another instrument.
    EXPECT_NE(Ask(other, otherInstrument).find(",QL710,"), std::string::npos);

    // The holder itself is refused nothing but a second lock.
    for (const OtherCall &c : CallsALockHoldsUp()) {
        SCOPED_TRACE(std::string(c.name) + " by the holder");
        const std::string name = c.name;
        const int expected = name == "device_lock"   ? kLocked
                             : name == "device_read" ? kIoTimeout  // nothing to read
                                                     : 0;
        EXPECT_EQ(c.call(holder, locked, {}), expected);
    }
    EXPECT_EQ(Ask(holder, locked).substr(0, 17), kIdentity);

    // Unlocked, the instrument serves everyone again.
    ASSERT_EQ(holder.Unlock(locked), 0);
    EXPECT_EQ(State()["locked"], false);
    EXPECT_EQ(State()["lockLink"], 0);
    EXPECT_EQ(Ask(other, otherConnection).substr(0, 17), kIdentity);
    EXPECT_EQ(Ask(holder, sameConnection).substr(0, 17), kIdentity);
    EXPECT_EQ(other.Lock(otherConnection), 0);
    EXPECT_EQ(State()["lockLink"], otherConnection);
}

// The waitlock flag: the call waits while the lock is held and goes on once it is freed, well
// within its lock time-out.
TEST_F(Vxi11LockTest, AWaitingCallGoesOnOnceTheLockIsFreed) {
    constexpr unsigned kLockTimeOutMs = 5000;
    constexpr auto kHeldFor = milliseconds(300);
    struct Case {
        const char *name;
        // Runs the waiting call on link `lid` of `waiter` (or a new link); the error code.
        std::function<int(Vxi11Client &waiter, int lid, int &lockedBy)> call;
        // What the call did once through, checked with the holder's query answered.
        std::function<void(Vxi11Client &waiter, int lid, int lockedBy)> check;
    } cases[] = {
        {"device_write",
         [](Vxi11Client &w, int lid, int &) {
             return w.Write(lid, "*OPC?\n", Vxi11Client::WaitUpTo(kLockTimeOutMs));
         },
         [this](Vxi11Client &w, int lid, int) {
             std::string reply;  // the message reached the instrument after the holder's
             EXPECT_EQ(w.Read(lid, 2000, reply), 0);
             EXPECT_EQ(reply, "1\n");
             EXPECT_EQ(State()["locked"], false);
         }},
        {"device_read",
         [](Vxi11Client &w, int lid, int &) {
             std::string reply;  // takes what the holder left unread
             const int error = w.Read(lid, 1000, reply, Vxi11Client::WaitUpTo(kLockTimeOutMs));
             EXPECT_EQ(reply.substr(0, 17), kIdentity);
             return error;
         },
         [](Vxi11Client &, int, int) {}},
        {"device_lock",
         [](Vxi11Client &w, int lid, int &lockedBy) {
             lockedBy = lid;
             return w.Lock(lid, Vxi11Client::WaitUpTo(kLockTimeOutMs));
         },
         [this](Vxi11Client &, int, int lockedBy) { EXPECT_EQ(State()["lockLink"], lockedBy); }},
        {"create_link with lockDevice",
         [](Vxi11Client &w, int, int &lockedBy) {
             int error = -1;
             lockedBy = w.CreateLockedLink(kLockedInstrument, kLockTimeOutMs, &error);
             return error;
         },
         [this](Vxi11Client &, int, int lockedBy) {
             EXPECT_GT(lockedBy, 0);
             EXPECT_EQ(State()["lockLink"], lockedBy);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(Unlocked());  // the last case's clients are gone
        Vxi11Client holder(server_.Port()), waiter(server_.Port());
        const int locked = holder.CreateLink(kLockedInstrument);
        const int lid = waiter.CreateLink(kLockedInstrument);
        ASSERT_TRUE(locked > 0 && lid > 0);
        ASSERT_EQ(holder.Lock(locked), 0);
        ASSERT_EQ(holder.Write(locked, "*IDN?\n"), 0);

        const auto start = Clock::now();
        std::thread release([&] {
            std::this_thread::sleep_until(start + kHeldFor);
            EXPECT_EQ(holder.Unlock(locked), 0);
        });
        int lockedBy = 0;
        const int error = c.call(waiter, lid, lockedBy);
        const auto waited = Clock::now() - start;
        release.join();
        EXPECT_EQ(error, 0);
        EXPECT_GE(waited, kHeldFor);
        EXPECT_LT(waited, milliseconds(kLockTimeOutMs));
        c.check(waiter, lid, lockedBy);
        EXPECT_EQ(State()["lockRefusals"], 0);
    }
}

// A wait that the holder outlasts ends with 11 once its lock time-out is up, and meanwhile
// holds up neither the holder nor any other instrument.
TEST_F(Vxi11LockTest, AWaitForTheLockEndsWithItsTimeOutAndHoldsUpNobody) {
    constexpr unsigned kLockTimeOutMs = 800;
    struct Case {
        const char *name;
        std::function<int(Vxi11Client &, int lid)> call;
    } cases[] = {
        {"device_write",
         [](Vxi11Client &w, int lid) {
             return w.Write(lid, "*IDN?\n", Vxi11Client::WaitUpTo(kLockTimeOutMs));
         }},
        {"device_lock", [](Vxi11Client &w,
                           int lid) { return w.Lock(lid, Vxi11Client::WaitUpTo(kLockTimeOutMs)); }},
        {"create_link with lockDevice",
         [](Vxi11Client &w, int) {
             int error = -1;
             EXPECT_LT(w.CreateLockedLink(kLockedInstrument, kLockTimeOutMs, &error), 0);
             return error;
         }},
    };
    Vxi11Client holder(server_.Port());
    const int locked = holder.CreateLink(kLockedInstrument);
    ASSERT_GT(locked, 0);
    ASSERT_EQ(holder.Lock(locked), 0);
    int refused = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Vxi11Client waiter(server_.Port());
        const int lid = waiter.CreateLink(kLockedInstrument);
        ASSERT_GT(lid, 0);
        ASSERT_TRUE(Eventually([this] { return Links() == 2; }));  // the holder's and this one
        const auto start = Clock::now();
        auto waiting = std::async(std::launch::async, [&] {
            const int error = c.call(waiter, lid);
            return std::make_pair(error, Clock::now() - start);
        });
        std::this_thread::sleep_for(milliseconds(100));  // the call is waiting by now

        for (const char *instrument : {"inst0", "inst3"}) {
            const auto asked = Clock::now();
            EXPECT_NE(Identify(instrument).find(",QL71"), std::string::npos) << instrument;
            EXPECT_LT(Clock::now() - asked, kPrompt) << instrument;
        }
        const auto asked = Clock::now();
        EXPECT_EQ(Ask(holder, locked).substr(0, 17), kIdentity);
        EXPECT_LT(Clock::now() - asked, kPrompt);

        const auto [error, waited] = waiting.get();
        EXPECT_EQ(error, kLocked);
        EXPECT_GE(waited, milliseconds(kLockTimeOutMs));
        EXPECT_LT(waited, milliseconds(kLockTimeOutMs) + kPrompt);
        EXPECT_EQ(State()["lockRefusals"], ++refused);
        EXPECT_EQ(State()["lockLink"], locked);
        EXPECT_EQ(Links(), 2);  // a refused create_link leaves no link
    }
    // The refused "*IDN?" never reached the instrument: nothing is left to read.
    std::string reply;
    EXPECT_EQ(holder.Read(locked, 200, reply), kIoTimeout);
    EXPECT_EQ(reply, "");
}

TEST_F(Vxi11LockTest, UnlockWithoutTheLockIsRefused) {
    Vxi11Client a(server_.Port()), b(server_.Port());
    const int mine = a.CreateLink(kLockedInstrument);
    const int theirs = b.CreateLink(kLockedInstrument);
    ASSERT_TRUE(mine > 0 && theirs > 0);
    EXPECT_EQ(a.Unlock(mine), kNoLock);  // nobody holds it
    ASSERT_EQ(a.Lock(mine), 0);
    EXPECT_EQ(b.Unlock(theirs), kNoLock);  // another link holds it
    EXPECT_EQ(State()["lockLink"], mine);
    EXPECT_EQ(a.Lock(mine), kLocked);  // locks do not nest
    EXPECT_EQ(a.Unlock(mine), 0);
    EXPECT_EQ(a.Unlock(mine), kNoLock);
    // Links that are not this connection's, or not at all.
    EXPECT_EQ(a.Lock(theirs), kInvalidLink);
    EXPECT_EQ(b.Unlock(mine), kInvalidLink);
    EXPECT_EQ(a.Lock(9999), kInvalidLink);
    EXPECT_EQ(State()["locked"], false);
}

TEST_F(Vxi11LockTest, CreateLinkWithLockDeviceHoldsTheLockFromTheStart) {
    Vxi11Client a(server_.Port()), b(server_.Port());
    int error = -1;
    const int first = a.CreateLockedLink(kLockedInstrument, 0, &error);
    ASSERT_EQ(error, 0);
    EXPECT_EQ(State()["lockLink"], first);
    const int links = Links();
    const auto start = Clock::now();
    EXPECT_LT(b.CreateLockedLink(kLockedInstrument, 0, &error), 0);
    EXPECT_EQ(error, kLocked);
    EXPECT_LT(Clock::now() - start, kPrompt);
    EXPECT_EQ(Links(), links);
    // Without lockDevice a link is made whoever holds the lock.
    const int plain = b.CreateLink(kLockedInstrument, &error);
    EXPECT_EQ(error, 0);
    EXPECT_EQ(b.Write(plain, "*IDN?\n"), kLocked);
    EXPECT_EQ(a.DestroyLink(first), 0);
    EXPECT_EQ(Ask(b, plain).substr(0, 17), kIdentity);
    EXPECT_GT(b.CreateLockedLink(kLockedInstrument, 0, &error), 0);
    EXPECT_EQ(error, 0);
}

// However the holder goes, its lock goes with it: a call waiting for the lock goes on at once.
TEST_F(Vxi11LockTest, TheLockGoesWithItsLinkAndItsConnection) {
    constexpr unsigned kLockTimeOutMs = 5000;
    struct Case {
        const char *name;
        std::function<void(Vxi11Client &holder, int lid)> leave;
    } cases[] = {
        {"destroy_link", [](Vxi11Client &h, int lid) { EXPECT_EQ(h.DestroyLink(lid), 0); }},
        {"connection closed", [](Vxi11Client &h, int) { h.Close(); }},
        {"connection reset (the client killed)", [](Vxi11Client &h, int) { h.Reset(); }},
        {"the client killed while its read waits for a reply",
         [](Vxi11Client &h, int lid) {
             Device_ReadParms args{};
             args.lid = lid;
             args.requestSize = 100;
             args.io_timeout = 8000;  // nothing to read: the server would wait 8 s for it
             ASSERT_TRUE(h.SendRaw(h.CallRecord(device_read, xdr_Device_ReadParms, args)));
             std::this_thread::sleep_for(milliseconds(200));
             h.Reset();
         }},
        {"the client killed while its own lock call waits",
         [](Vxi11Client &h, int) {
             // A second link of the holder's connection asks for the lock its first link holds
             // and waits; the client dies meanwhile.
             const int second = h.CreateLink(kLockedInstrument);
             ASSERT_GT(second, 0);
             Device_LockParms args{};
             args.lid = second;
             args.flags = Vxi11Client::kFlagWaitLock;
             args.lock_timeout = 8000;
             ASSERT_TRUE(h.SendRaw(h.CallRecord(device_lock, xdr_Device_LockParms, args)));
             std::this_thread::sleep_for(milliseconds(200));
             h.Reset();
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(Unlocked());
        Vxi11Client holder(server_.Port()), waiter(server_.Port());
        const int locked = holder.CreateLink(kLockedInstrument);
        const int lid = waiter.CreateLink(kLockedInstrument);
        ASSERT_TRUE(locked > 0 && lid > 0);
        ASSERT_EQ(holder.Lock(locked), 0);

        auto waiting = std::async(std::launch::async, [&] {
            return waiter.Write(lid, "*IDN?\n", Vxi11Client::WaitUpTo(kLockTimeOutMs));
        });
        std::this_thread::sleep_for(milliseconds(200));  // the write is waiting by now
        const auto left = Clock::now();
        c.leave(holder, locked);
        EXPECT_EQ(waiting.get(), 0);
        EXPECT_LT(Clock::now() - left, milliseconds(kLockTimeOutMs));
        std::string reply;
        ASSERT_EQ(waiter.Read(lid, 2000, reply), 0);
        EXPECT_EQ(reply.substr(0, 17), kIdentity);
        EXPECT_EQ(State()["locked"], false);
        EXPECT_EQ(waiter.Lock(lid), 0);  // free for anyone
        EXPECT_EQ(waiter.Unlock(lid), 0);
    }
}

// A link that takes the lock while another link's read waits for a reply ends that read: the
// replies are the holder's now.
TEST_F(Vxi11LockTest, AReadUnderWayEndsWhenAnotherLinkTakesTheLock) {
    Vxi11Client reader(server_.Port()), locker(server_.Port());
    const int lid = reader.CreateLink(kLockedInstrument);
    const int locking = locker.CreateLink(kLockedInstrument);
    ASSERT_TRUE(lid > 0 && locking > 0);
    auto reading = std::async(std::launch::async, [&] {
        std::string reply;
        const auto start = Clock::now();
        const int error = reader.Read(lid, 5000, reply);
        return std::make_tuple(error, reply, Clock::now() - start);
    });
    std::this_thread::sleep_for(milliseconds(200));  // the read is waiting by now
    ASSERT_EQ(locker.Lock(locking), 0);
    ASSERT_EQ(locker.Write(locking, "*IDN?\n"), 0);
    const auto [error, reply, waited] = reading.get();
    EXPECT_EQ(error, kLocked);
    EXPECT_EQ(reply, "");
    EXPECT_LT(waited, milliseconds(5000));
    std::string mine;
    ASSERT_EQ(locker.Read(locking, 2000, mine), 0);
    EXPECT_EQ(mine.substr(0, 17), kIdentity);
}

}  // namespace

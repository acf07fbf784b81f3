// The simulator's VXI-11 server, in-process over loopback (not registered with the portmapper):
// one client cannot hold up another, links go with their connection, and the lateMs fault keeps
// a reply queued for the next read until a device clear.
#include "vxi11_server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "bench.h"
#include "control_server.h"
#include "vxi11_test_client.h"

namespace {

using sim_test::Vxi11Client;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

constexpr auto kPrompt = milliseconds(1000);  // a deadline for an exchange nothing holds up

class Vxi11ServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        sim::LoadBench(sim::DefaultBenchJson(), bench_);
        std::string error;
        ASSERT_TRUE(server_.Start(error, false)) << error;
    }
    void TearDown() override { server_.Stop(); }

    void Faults(const std::string &instrument, const sim::Json &faults) {
        sim::Json answer = sim::ControlServer::Handle(
            bench_, {{"op", "faults"}, {"instrument", instrument}, {"faults", faults}});
        ASSERT_TRUE(answer["ok"].get<bool>()) << answer.dump();
    }
    sim::Json List() { return sim::ControlServer::Handle(bench_, {{"op", "list"}}); }
    int Links() { return List()["links"].get<int>(); }

    // create_link, "*IDN?", device_read on a connection of its own: the identity read back.
    std::string Identify(const std::string &instrument) {
        Vxi11Client client(server_.Port());
        int lid = client.CreateLink(instrument);
        std::string reply;
        if (lid < 0 || client.Write(lid, "*IDN?\n") != 0 || client.Read(lid, 2000, reply) != 0)
            return "(no answer)";
        return reply;
    }

    sim::Bench bench_;
    sim::Vxi11Server server_{bench_};
};

TEST_F(Vxi11ServerTest, AClientStoppedInTheMiddleOfARecordHoldsUpNoOtherConnection) {
    // One stops inside a record mark, one inside a record's body; both then idle for 5 s.
    Vxi11Client inMark(server_.Port()), inBody(server_.Port());
    ASSERT_TRUE(inMark.Connected() && inBody.Connected());
    Create_LinkParms args{};
    args.device = const_cast<char *>("inst1");
    const std::string record = inBody.CallRecord(create_link, xdr_Create_LinkParms, args);
    ASSERT_GT(record.size(), 8u);
    const size_t half = record.size() / 2;
    ASSERT_TRUE(inMark.SendRaw(record.substr(0, 2)));
    ASSERT_TRUE(inBody.SendRaw(record.substr(0, half)));
    const auto stalledSince = Clock::now();

    for (const char *instrument : {"inst0", "inst1", "inst5"}) {
        const auto start = Clock::now();
        EXPECT_NE(Identify(instrument).find(",QL71"), std::string::npos) << instrument;
        EXPECT_LT(Clock::now() - start, kPrompt) << instrument;
    }

    // The stalled client's call is answered once the rest of its record comes, 5 s on.
    std::this_thread::sleep_until(stalledSince + milliseconds(5000));
    const auto start = Clock::now();
    EXPECT_NE(Identify("inst3").find(",QL712,"), std::string::npos);
    EXPECT_LT(Clock::now() - start, kPrompt);
    ASSERT_TRUE(inBody.SendRaw(record.substr(half)));
    Create_LinkResp resp{};
    ASSERT_TRUE(inBody.Receive(xdr_Create_LinkResp, resp, 2000));
    EXPECT_EQ(resp.error, 0);
    EXPECT_EQ(List()["instruments"][1]["links"], 1);
}

TEST_F(Vxi11ServerTest, AReadWaitingForADelayedReplyHoldsUpNoOtherInstrument) {
    Faults("inst5", {{"delayMs", 3000}});
    Vxi11Client slow(server_.Port());
    const int lid = slow.CreateLink("inst5");
    ASSERT_GE(lid, 0);
    ASSERT_EQ(slow.Write(lid, "*IDN?\n"), 0);
    const auto asked = Clock::now();
    auto pending = std::async(std::launch::async, [&] {
        std::string reply;
        const int error = slow.Read(lid, 5000, reply);
        return std::make_pair(error, reply);
    });
    std::this_thread::sleep_for(milliseconds(200));  // the read is waiting by now

    for (const char *instrument : {"inst0", "inst3", "inst6"}) {
        const auto start = Clock::now();
        EXPECT_NE(Identify(instrument).find(",QL71"), std::string::npos) << instrument;
        EXPECT_LT(Clock::now() - start, kPrompt) << instrument;
    }

    // The slow read itself gets its reply once it is ready.
    const auto [error, reply] = pending.get();
    EXPECT_EQ(error, 0);
    EXPECT_EQ(reply.substr(0, 17), "Valdmoore,QL713B,");
    EXPECT_GE(Clock::now() - asked, milliseconds(3000));
}

TEST_F(Vxi11ServerTest, LinksGoWithTheirConnection) {
    EXPECT_EQ(Links(), 0);
    {
        Vxi11Client closed(server_.Port()), reset(server_.Port()), midRecord(server_.Port());
        for (Vxi11Client *client : {&closed, &reset, &midRecord}) {
            ASSERT_GE(client->CreateLink("inst0"), 0);
            ASSERT_GE(client->CreateLink("inst5"), 0);
        }
        const int kept = closed.CreateLink("inst5");
        ASSERT_GE(kept, 0);
        EXPECT_EQ(closed.DestroyLink(kept), 0);
        EXPECT_EQ(closed.DestroyLink(kept), 4);  // gone: an invalid link
        // A link is only good on the connection that made it.
        const int other = reset.CreateLink("inst3");
        ASSERT_GE(other, 0);
        EXPECT_EQ(closed.Write(other, "*IDN?\n"), 4);

        const sim::Json list = List();
        EXPECT_EQ(list["links"], 7);
        EXPECT_EQ(list["instruments"][0]["links"], 3);
        EXPECT_EQ(list["instruments"][5]["links"], 3);
        EXPECT_EQ(list["instruments"][3]["links"], 1);

        Create_LinkParms args{};
        args.device = const_cast<char *>("inst2");
        ASSERT_TRUE(midRecord.SendRaw(
            midRecord.CallRecord(create_link, xdr_Create_LinkParms, args).substr(0, 10)));
        reset.Reset();
    }  // the other two close as they go out of scope

    const auto deadline = Clock::now() + milliseconds(3000);
    while ((Links() != 0 || server_.Connections() != 0) && Clock::now() < deadline)
        std::this_thread::sleep_for(milliseconds(10));
    EXPECT_EQ(Links(), 0);
    EXPECT_EQ(server_.Connections(), 0u);
    EXPECT_EQ(sim::ControlServer::Handle(
                  bench_, {{"op", "state"}, {"instrument", "inst0"}})["state"]["links"],
              0);
}

// A late reply stays queued: a read that timed out leaves it to the next read, even after
// another query; a device clear drops it. With delayMs the next query discards it instead.
TEST_F(Vxi11ServerTest, LateReplyIsTakenByTheNextReadUnlessCleared) {
    struct Case {
        sim::Json faults;
        bool clearInBetween;
        const char *nextReadGets;  // after "*IDN?" timed out, then "*OPC?"
    } cases[] = {
        {{{"lateMs", 300}}, false, "Valdmoore,QL713B,"},
        {{{"lateMs", 300}}, true, "1\n"},
        {{{"delayMs", 300}}, false, "1\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.faults.dump() + (c.clearInBetween ? " with a device clear" : ""));
        Faults("inst5", "clear");
        Faults("inst5", c.faults);
        Vxi11Client client(server_.Port());
        const int lid = client.CreateLink("inst5");
        ASSERT_GE(lid, 0);
        std::string reply;
        ASSERT_EQ(client.Write(lid, "*IDN?\n"), 0);
        const auto asked = Clock::now();
        EXPECT_EQ(client.Read(lid, 100, reply), 15);  // I/O time-out
        EXPECT_EQ(reply, "");
        if (c.clearInBetween) {
            EXPECT_EQ(client.Clear(lid), 0);
            std::this_thread::sleep_until(asked + milliseconds(400));
            EXPECT_EQ(client.Read(lid, 100, reply), 15);  // nothing left to read
        }
        ASSERT_EQ(client.Write(lid, "*OPC?\n"), 0);
        ASSERT_EQ(client.Read(lid, 2000, reply), 0);
        EXPECT_EQ(reply.substr(0, std::string(c.nextReadGets).size()), c.nextReadGets);
        if (c.faults.contains("lateMs")) {
            EXPECT_GE(Clock::now() - asked, milliseconds(300));
        }
        if (std::string(c.nextReadGets) != "1\n") {
            ASSERT_EQ(client.Read(lid, 2000, reply), 0);  // then the answer to "*OPC?"
            EXPECT_EQ(reply, "1\n");
        }
        EXPECT_EQ(client.Read(lid, 100, reply), 15);
    }
}

}  // namespace

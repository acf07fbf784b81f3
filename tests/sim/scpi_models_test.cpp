// The SCPI models answer the commands the library sends, in one reply per message, keep the
// state those commands set and report what they refuse through their error queue.
#include <gtest/gtest.h>

#include "sim_support.h"

namespace {

using sim::Json;
using sim_test::Ask;
using sim_test::At;
using sim_test::Bytes;
using sim_test::Make;

// Every route message ends with these two queries, so a routed message is answered in two lines:
// the "*OPC?" result and the error count. "1\n0\n" means the route was taken, and "1\n1\n" means
// one error was queued.
constexpr char kRouteTail[] = "*OPC?\n:SYSTem:ERRor:COUNt?\n";

// Builds one message from four commands: reset the relay state, close the "column!row" pairs in
// "(@...)", then the two queries of kRouteTail. Route("1!1,2!2") closes column 1 row 1 and column
// 2 row 2.
std::string Route(const std::string &list) {
    return ":ROUTe:CLOSe:RELAystate:Reset\n:ROUTe:CLOSe (@" + list + ")\n" + kRouteTail;
}

// Names relays 1 through count in one query. For example, AllRelays(3) gives
// ":ROUTe:CLOSe:STATe:Relay? (@1,2,3)\n". Relay 1 is always written, so a count below 1 still asks
// for relay 1.
std::string AllRelays(int count) {
    std::string text = ":ROUTe:CLOSe:STATe:Relay? (@1";
    for (int i = 2; i <= count; ++i) text += "," + std::to_string(i);
    return text + ")\n";
}

// Splits a comma-separated reply into integers. An empty reply gives an empty vector. An empty
// field between two commas makes std::stoi throw, so only well-formed replies are passed in.
std::vector<int> Values(const std::string &reply) {
    std::vector<int> values;
    size_t start = 0;
    while (start < reply.size()) {
        size_t end = reply.find(',', start);
        // The last field runs to the end of the reply. start then steps one past the end, which
        // ends the loop.
        if (end == std::string::npos) end = reply.size();
        values.push_back(std::stoi(reply.substr(start, end - start)));
        start = end + 1;
    }
    return values;
}

// A QL711 that a controller has switched to remote mode, as initialisation does.
std::unique_ptr<sim::Instrument> RemoteQl711(Json settings = Json::object()) {
    // Setting controlMode to 1 at construction lets routes be taken without first sending the
    // binary mode frame. Ql711RoutesOnlyInRemoteModeAndOnlyToFittedSlots shows the same model
    // refusing routes without it.
    settings["controlMode"] = 1;
    return Make("QL711", settings);
}

// One unknown query queues exactly one error. The clear command answers nothing, and the "*OPC?"
// that follows confirms with "1" once the queue is empty.
TEST(SimScpiModels, ConnectClearsTheErrorQueueAndConfirms) {
    auto ql713b = Make("QL713B");
    Ask(*ql713b, ":NO:SUCH?\n");
    EXPECT_EQ(ql713b->State()["errors"].size(), 1u);
    EXPECT_EQ(Ask(*ql713b, ":SYSTem:ERRor:CLEAR\n"), "");
    EXPECT_EQ(Ask(*ql713b, "*OPC?\n"), "1\n");
    EXPECT_EQ(ql713b->State()["errors"].size(), 0u);
}

TEST(SimScpiModels, RouteMessageIsAnsweredInOneReplyAndSetsTheCrosspoints) {
    auto ql713b = Make("QL713B");
    // The reset and the close add nothing to the reply, so only the two tail answers come back.
    EXPECT_EQ(Ask(*ql713b, Route("1!1,2!2")), "1\n0\n");
    // The closed state lists [row, column], so "2!2" shows as [2,2]. Below, the QL713H's "12!8"
    // shows as [8,12].
    EXPECT_EQ(ql713b->State()["closed"], Json::parse("[[1,1],[2,2]]"));
    // Crosspoint 13 (column 2, row 2) is bit 13 of the first state word.
    EXPECT_EQ(Ask(*ql713b, ":ROUTe:CLOSe:STATe:POINt:BIT?\n"),
              "0x00002001,0x00000000,0x00000000,0x00000000\n");

    // Opening everything uses the same message shape and tail, and it empties the closed list.
    EXPECT_EQ(
        Ask(*ql713b, std::string(":ROUTe:CLOSe:RELAystate:Reset\n:ROUTe:OPEN:ALL\n") + kRouteTail),
        "1\n0\n");
    EXPECT_EQ(ql713b->State()["closed"], Json::array());

    auto ql713h = Make("QL713H");
    // On the QL713H a row of 0 selects an auxiliary channel. So "2!0" lands in switches rather
    // than closed, and only "12!8" appears as a crosspoint.
    EXPECT_EQ(Ask(*ql713h, Route("12!8,2!0")), "1\n0\n");
    EXPECT_EQ(ql713h->State()["closed"], Json::parse("[[8,12]]"));
    EXPECT_EQ(ql713h->State()["switches"], Json::parse("[2]"));
    // The QL713H answers with three state words, where the QL713B answers with four.
    EXPECT_EQ(Ask(*ql713h, ":ROUTe:CLOSe:STATe:POINt:BIT?\n"),
              "0x00000000,0x00000000,0x80000000\n");
}

// A bad list is refused as a whole. In the first case the valid "1!1" is not closed either.
// Numbers out of range give -222, and an entry that is not numeric column!row gives -104.
TEST(SimScpiModels, RefusedRouteSwitchesNothingAndQueuesItsError) {
    struct Case {
        const char *model;
        std::string list;
        const char *error;
    } cases[] = {
        {"QL713B", "1!1,13!1", "-222,\"Data out of range\""},  // 12 columns
        {"QL713B", "1!11", "-222,\"Data out of range\""},      // 10 rows
        {"QL713B", "1!0", "-222,\"Data out of range\""},       // no auxiliary channel
        {"QL713H", "3!0", "-222,\"Data out of range\""},       // two channels
        {"QL713H", "1!x", "-104,\"Data type error\""},
        {"QL713H", "1", "-104,\"Data type error\""},
    };
    for (const Case &c : cases) {
        auto instrument = Make(c.model);
        // "*OPC?" still completes, and exactly one error is counted for the refused list.
        EXPECT_EQ(Ask(*instrument, Route(c.list)), "1\n1\n") << c.list;
        EXPECT_EQ(instrument->State()["closed"], Json::array()) << c.list;
        EXPECT_EQ(Ask(*instrument, ":SYSTem:ERRor:Next?\n"), std::string(c.error) + "\n");
    }
}

// Slot 3 is left out of fittedSlots so that a route into it can be refused as missing hardware.
TEST(SimScpiModels, Ql711RoutesOnlyInRemoteModeAndOnlyToFittedSlots) {
    auto ql711 = Make("QL711", {{"fittedSlots", {1, 2, 4}}});
    // The same query frame is sent again after the switch to remote at 299, to compare the two
    // replies.
    EXPECT_EQ(Ask(*ql711, Bytes({0x05, 0x00, 0x00, 0x00})), Bytes({0x05, 0x00, 0x00, 0x00}));
    // Without remote mode, both the reset and the close queue an error.
    EXPECT_EQ(Ask(*ql711, Route("1!1")), "1\n2\n");  // the reset and the close refused
    EXPECT_EQ(Ask(*ql711, ":SYSTem:ERRor:Next?\n"), "-221,\"Settings conflict\"\n");
    EXPECT_EQ(ql711->State()["closed"], Json::array());
    // Clears the second queued error, so later Next? queries see only errors that follow.
    Ask(*ql711, "*CLS\n");

    EXPECT_EQ(Ask(*ql711, Bytes({0x06, 0x00, 0x00, 0x00, 0x01, 0x00})),
              Bytes({0x06, 0x00, 0x01, 0x00}));
    EXPECT_EQ(At(Ask(*ql711, Bytes({0x05, 0x00, 0x00, 0x00})), 2), 1);
    // Column 48 lies in slot 4, which is fitted, because slot 3 covers columns 25-36. So both
    // pairs are taken.
    EXPECT_EQ(Ask(*ql711, Route("1!1,48!10")), "1\n0\n");
    EXPECT_EQ(ql711->State()["closed"], Json::parse("[[1,1],[10,48]]"));
    // Columns 25-36 belong to the empty slot 3.
    EXPECT_EQ(Ask(*ql711, Route("25!1")), "1\n1\n");
    // A column in an empty slot gives -241, which tells it apart from a number out of range
    // (-222).
    EXPECT_EQ(Ask(*ql711, ":SYSTem:ERRor:Next?\n"), "-241,\"Hardware missing\"\n");
    // Mode 255 (FF FF) is not a mode.
    EXPECT_EQ(At(Ask(*ql711, Bytes({0x06, 0x00, 0x00, 0x00, 0xFF, 0xFF})), 2), 0);
    // The refused mode frame leaves the mode set at 299 in place.
    EXPECT_EQ(ql711->State()["controlMode"], 1);
}

// The unknown header and the address 31 each queue one error. The count query in the same write
// therefore already sees 2.
TEST(SimScpiModels, ErrorQueueAnswersEveryNextQueryOfOneWrite) {
    auto ql713h = Make("QL713H");
    EXPECT_EQ(Ask(*ql713h,
                  ":BOGUS\n:SYSTem:COMMunication:GPIB:RDEVice:ADDRess 31\n"
                  ":SYSTem:ERRor:COUNt?\n"),
              "2\n");
    // Three Next? queries in one write are answered in one reply, oldest first. The third finds
    // the queue empty.
    EXPECT_EQ(Ask(*ql713h, ":SYSTem:ERRor:Next?\n:SYSTem:ERRor:Next?\n:SYSTem:ERRor:Next?\n"),
              "-113,\"Undefined header\"\n-222,\"Data out of range\"\n0,\"No error\"\n");
}

// One crosspoint closes three relays on the QL713B: its own, its row relay and its column relay.
TEST(SimScpiModels, RelayPositionsFollowTheCrosspoints) {
    auto ql713b = Make("QL713B");
    Ask(*ql713b, Route("3!2"));
    std::vector<int> positions = Values(Ask(*ql713b, AllRelays(152)));
    ASSERT_EQ(positions.size(), 152u);
    // Relay of crosspoint row 2, column 3; then the row relay (121 + 1) and column relay (131 + 2).
    std::vector<int> closed;
    // Turns 0-based positions into relay numbers, so positions[14] == 1 is reported as relay 15.
    for (size_t i = 0; i < positions.size(); ++i)
        if (positions[i] == 1) closed.push_back(static_cast<int>(i + 1));
    EXPECT_EQ(closed, (std::vector<int>{15, 122, 133}));
    // A relay number beyond the card: no answer, an error.
    EXPECT_EQ(Ask(*ql713b, ":ROUTe:CLOSe:STATe:Relay? (@153)\n"), "");
    // The route before it queued nothing, so the out-of-range query's -222 is the first entry.
    EXPECT_EQ(ql713b->State()["errors"][0]["code"], -222);

    auto ql713h = Make("QL713H");
    // On the QL713H, "1!0" closes auxiliary channel 1.
    Ask(*ql713h, Route("1!0"));
    positions = Values(Ask(*ql713h, AllRelays(132)));
    ASSERT_EQ(positions.size(), 132u);
    EXPECT_EQ(positions[96], 1);  // relay 97: auxiliary channel 1

    auto ql711 = RemoteQl711();
    Ask(*ql711, Route("13!1"));  // slot 2, its column 1
    // The QL711 relay query takes no list and answers for all 712 relays.
    std::string reply = Ask(*ql711, ":ROUTe:CLOSe:Relay?\n");
    // Drops the reply's final character, its newline, before splitting.
    positions = Values(reply.substr(0, reply.size() - 1));
    ASSERT_EQ(positions.size(), 712u);
    // The route into slot 2 shows up at relay 179, while relay 1 stays open.
    EXPECT_EQ(positions[178], 1);
    EXPECT_EQ(positions[0], 0);
}

TEST(SimScpiModels, LifeCountersCountEachClosingOnce) {
    auto ql713h = Make("QL713H");
    // The second identical route resets and recloses 1!1 within one message. Its relay never
    // opens, so nothing is counted. Crosspoint 1!1 ends at 2 (first and fourth routes) and 2!1 at
    // 1.
    Ask(*ql713h, Route("1!1"));
    Ask(*ql713h, Route("1!1"));  // reset and close again in one message: no change
    Ask(*ql713h, Route("2!1"));
    Ask(*ql713h, Route("1!1"));
    // Counters come in relay order, so index 0 is relay 1.
    std::vector<int> counters = Values(Ask(*ql713h, ":ROUTe:LIFEtime:Relay:ALL?\n"));
    ASSERT_EQ(counters.size(), 132u);
    EXPECT_EQ(counters[0], 2);   // crosspoint 1!1
    EXPECT_EQ(counters[1], 1);   // crosspoint 2!1
    EXPECT_EQ(counters[98], 1);  // the row 1 relay stayed closed throughout

    // Resetting relay 1 zeroes only its counter, and relay 2 keeps its 1.
    EXPECT_EQ(Ask(*ql713h, ":ROUTe:LIFEtime:RESEt 1\n*OPC?\n"), "1\n");
    EXPECT_EQ(ql713h->State()["relayCounters"][0], 0);
    EXPECT_EQ(ql713h->State()["relayCounters"][1], 1);
    // Relay 133 is one past the QL713H's 132 relays.
    Ask(*ql713h, ":ROUTe:LIFEtime:RESEt 133\n");
    EXPECT_EQ(ql713h->State()["errors"][0]["code"], -222);
    // Resetting all counters also zeroes the total of closures.
    Ask(*ql713h, ":ROUTe:LIFEtime:RESEt:All\n");
    EXPECT_EQ(ql713h->State()["relays"]["closures"], 0);

    auto ql711 = RemoteQl711();
    Ask(*ql711, Route("13!1"));
    EXPECT_EQ(Values(Ask(*ql711, ":ROUTe:LIFEtime:Relay:All?\n"))[178], 1);
    // On the QL711, resetting relay 1 of slot 2 clears the counter at index 178, which the route
    // at 372 had raised.
    Ask(*ql711, ":ROUTe:LIFEtime:SLOT2:RESEt 1\n");
    EXPECT_EQ(ql711->State()["relayCounters"][178], 0);
    // Slot 5 is beyond the model and gives -222. The reset without a slot header is an unknown
    // header on the QL711 and gives -113.
    Ask(*ql711, ":ROUTe:LIFEtime:SLOT5:RESEt 1\n:ROUTe:LIFEtime:RESEt 1\n");
    Json errors = ql711->State()["errors"];
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors[0]["code"], -222);
    EXPECT_EQ(errors[1]["code"], -113);  // the QL711 resets per slot only
}

// Each model answers the address query in one spelling only. The other spelling answers nothing
// and queues one error, which is why 400 expects exactly one.
TEST(SimScpiModels, GpibAddressQuerySpellingDiffersByModel) {
    const std::string communicate = ":SYSTem:COMMunicate:GPIB:RDEVice:ADDRess?\n";
    const std::string communication = ":SYSTem:COMMunication:GPIB:RDEVice:ADDRess?\n";
    struct Case {
        const char *model;
        const std::string &answered;
        const std::string &refused;
    } cases[] = {{"QL713B", communicate, communication},
                 {"QL713H", communication, communicate},
                 {"QL711", communication, communicate}};
    for (const Case &c : cases) {
        // Starts each model at address 7 so the first query has a known answer.
        auto instrument = Make(c.model, {{"gpibAddress", 7}});
        EXPECT_EQ(Ask(*instrument, c.answered), "7\n") << c.model;
        EXPECT_EQ(Ask(*instrument, c.refused), "") << c.model;
        // Every model takes the setting spelt "COMMunication".
        Ask(*instrument, ":SYSTem:COMMunication:GPIB:RDEVice:ADDRess 22\n");
        EXPECT_EQ(Ask(*instrument, c.answered), "22\n") << c.model;
        EXPECT_EQ(instrument->State()["errors"].size(), 1u) << c.model;
    }
}

TEST(SimScpiModels, LanSettings) {
    auto ql711 = Make("QL711");
    EXPECT_EQ(Ask(*ql711, ":SYSTem:COMMunication:LAN:DHCP:MODE?\n"), "LAN_Mode:ManualIP\n");
    Ask(*ql711, ":SYSTem:COMMunication:LAN:DHCP:MODE AUTO\n");
    EXPECT_EQ(Ask(*ql711, ":SYSTem:COMMunication:LAN:DHCP:MODE?\n"), "LAN_Mode:AutoIP\n");
    // An unknown mode value is refused and leaves the mode as it was, "auto".
    Ask(*ql711, ":SYSTem:COMMunication:LAN:DHCP:MODE SOMETIMES\n");
    EXPECT_EQ(ql711->State()["lanMode"], "auto");

    Ask(*ql711, ":SYSTem:COMMunication:LAN:IP:ADDRess 192,168,1,77\n");
    EXPECT_EQ(Ask(*ql711, ":SYSTem:COMMunication:LAN:IP:ADDRess?\n"), "192.168.1.77\n");
    Ask(*ql711, ":SYSTem:COMMunication:LAN:IP:ADDRess 192,168,1,256\n");
    Ask(*ql711, ":SYSTem:COMMunication:LAN:IP:ADDRess 192,168,1\n");
    EXPECT_EQ(ql711->State()["ipAddress"], "192.168.1.77");
    EXPECT_EQ(Ask(*ql711, ":SYSTem:ERRor:COUNt?\n"), "3\n");
}

TEST(SimScpiModels, Ql711BaudRateFrames) {
    auto ql711 = Make("QL711");
    EXPECT_EQ(Ask(*ql711, Bytes({0x17, 0x00, 0x00, 0x00})),
              Bytes({0x17, 0x00, 0x00, 0xC2, 0x01, 0x00}));
    // The set frame is acknowledged, and the model's baudRate state reads 57600 afterwards.
    EXPECT_EQ(Ask(*ql711, Bytes({0x15, 0x00, 0x00, 0x00, 0x00, 0xE1, 0x00, 0x00})),
              Bytes({0x15, 0x00, 0x01, 0x00}));
    EXPECT_EQ(ql711->State()["baudRate"], 57600);
    EXPECT_EQ(At(Ask(*ql711, Bytes({0x15, 0x00, 0x00, 0x00, 0xC0, 0x12, 0x00, 0x00})), 2),
              0);  // 4800
    // The other SCPI models take no such frame.
    auto ql713b = Make("QL713B");
    // The QL713B gets the same query frame as the QL711 at 422 but does not take it.
    EXPECT_EQ(At(Ask(*ql713b, Bytes({0x17, 0x00, 0x00, 0x00})), 2), 0);
}

TEST(SimScpiModels, SerialNumbersAndHardwareVersions) {
    // Slot 4 is empty and slot 5 lies beyond the model, so the two are refused differently below.
    auto ql711 = Make("QL711", {{"fittedSlots", {1, 2, 3}}});
    Ask(*ql711, ":SYSTem:IDENtify:BOARd:SN 12345678\n:SYSTem:IDENtify:BOARd:HARDversion 2.3\n");
    Ask(*ql711, ":SYSTem:IDENtify:MODule:SLOT2:SN 23456789\n");
    Ask(*ql711, ":SYSTem:IDENtify:MODule:SLOT2:HARDversion 1.23\n");
    EXPECT_EQ(Ask(*ql711, ":SYSTem:IDENtify:BOARd:SN?\n"), "12345678\n");
    EXPECT_EQ(Ask(*ql711, ":SYSTem:IDENtify:BOARd:HARDversion?\n"), "2.3\n");
    EXPECT_EQ(Ask(*ql711, ":SYSTem:IDENtify:MODule:SLOT2:SN?\n"), "23456789\n");
    EXPECT_EQ(Ask(*ql711, ":SYSTem:IDENtify:MODule:SLOT2:HARDversion?\n"), "1.23\n");
    // "*IDN?" carries the board serial number set at 436.
    EXPECT_EQ(Ask(*ql711, "*IDN?\n").substr(0, 25), "Valdmoore,QL711,12345678,");
    // An empty slot answers 0 and takes nothing; a slot the model lacks is an error.
    EXPECT_EQ(Ask(*ql711, ":SYSTem:IDENtify:MODule:SLOT4:SN?\n"), "0\n");
    Ask(*ql711, ":SYSTem:IDENtify:MODule:SLOT4:SN 1\n");
    EXPECT_EQ(Ask(*ql711, ":SYSTem:IDENtify:MODule:SLOT5:SN?\n"), "");
    Ask(*ql711, ":SYSTem:IDENtify:BOARd:HARDversion \n");
    // The three errors, in order: -241 for setting a serial number on empty slot 4, -222 for
    // querying slot 5, and -109 for a version setting with no value.
    Json errors = ql711->State()["errors"];
    ASSERT_EQ(errors.size(), 3u);
    EXPECT_EQ(errors[0]["code"], -241);
    EXPECT_EQ(errors[1]["code"], -222);
    EXPECT_EQ(errors[2]["code"], -109);
}

TEST(SimScpiModels, DiagnosticsPerSlot) {
    // The second slots entry sets loopBack false for slot 2, and slot 3 is unfitted.
    auto ql711 = Make(
        "QL711", {{"slots", {Json::object(), {{"loopBack", false}}}}, {"fittedSlots", {1, 2, 4}}});
    // The built-in test reports 0 for the empty slot 3. The loop-back test also fails slot 2, and
    // the state query names that failure.
    EXPECT_EQ(Ask(*ql711, ":DIAGnostic:TEST:CARD:BIP?\n"), "1,1,0,1\n");
    EXPECT_EQ(Ask(*ql711, ":DIAGnostic:TEST:CARD:SPILOOP?\n"), "1,0,0,1\n");
    EXPECT_EQ(Ask(*ql711, ":DIAGnostic:TEST:CARD:STATe?\n"), "Spi Loop Back Fail: slot 2\n");

    auto ql713h = Make("QL713H");
    EXPECT_EQ(Ask(*ql713h, ":DIAGnostic:TEST:CARD:BIP?\n"), "1\n");
    EXPECT_EQ(Ask(*ql713h, ":DIAGnostic:TEST:CARD:SPILOOP?\n"), "1\n");
    EXPECT_EQ(Ask(*ql713h, ":DIAGnostic:TEST:CARD:STATe?\n"), "SelfTest Success!\n");
    // After the fitted slots are cleared, the QL713H's built-in test reports 0.
    ql713h->Configure({{"fittedSlots", Json::array()}});
    EXPECT_EQ(Ask(*ql713h, ":DIAGnostic:TEST:CARD:BIP?\n"), "0\n");
}

TEST(SimScpiModels, FirmwareBlocksArriveAsBinaryFrames) {
    auto ql713b = Make("QL713B");
    // The frame carries the three bytes "abc" with its last-block flag set.
    EXPECT_EQ(Ask(*ql713b, Bytes({0x0C, 0x00, 0x00, 0x03, 0x01, 0x26, 0x00, 0x01, 'a', 'b', 'c'})),
              Bytes({0x0C, 0x00, 0x01, 0x00}));
    // The closing frame gets no reply but marks the image finished.
    EXPECT_EQ(Ask(*ql713b, Bytes({0x0E, 0x00})), "");
    Json image = ql713b->State()["firmwareUpdate"]["image"];
    EXPECT_EQ(image["size"], 3);
    EXPECT_EQ(image["finished"], true);
}

TEST(SimScpiModels, ErrorAfterACommandFault) {
    // The fault matches commands by header prefix. The close still runs, but it also queues a
    // hardware error.
    auto ql713b = Make("QL713B", {{"faults", {{"scpiErrorAfter", ":ROUTe:CLOSe (@"}}}});
    EXPECT_EQ(Ask(*ql713b, Route("1!1")), "1\n1\n");
    EXPECT_EQ(ql713b->State()["closed"], Json::parse("[[1,1]]"));  // the command itself ran
    EXPECT_EQ(Ask(*ql713b, ":SYSTem:ERRor:Next?\n"), "-240,\"Hardware error\"\n");
    // Popping that one error leaves the queue empty.
    EXPECT_EQ(Ask(*ql713b, "*OPC?\n:SYSTem:ERRor:COUNt?\n"), "1\n0\n");
}

TEST(SimScpiModels, ShortFormsAndSemicolonsWork) {
    auto ql713b = Make("QL713B");
    EXPECT_EQ(Ask(*ql713b, "*idn?;:syst:err:coun?\n").substr(0, 17), "Valdmoore,QL713B,");
    // Crosspoints are numbered from bit 0, row by row, in rows of 12. 1!1 is bit 0 and 2!2 is bit
    // 13, giving 0x00002001 above. 4!3 is (3-1)*12 + (4-1) = 27, giving 0x08000000.
    EXPECT_EQ(Ask(*ql713b, ":ROUT:CLOS (@4!3);:ROUT:CLOS:STAT:POIN:BIT?\n"),
              "0x08000000,0x00000000,0x00000000,0x00000000\n");
    Ask(*ql713b, ":ROUTe:OPEN (@4!3)\n");
    EXPECT_EQ(ql713b->State()["closed"], Json::array());
}

}  // namespace

/*
 * Exercises the instrument search (KELVOR_FindRsrc and KELVOR_FindRsrcEx) and the implicit search
 * that KELVOR_Connect runs, against a scripted VISA layer that records the calls made on each
 * resource. Each fixture test adds resources with their identity replies, runs a search, then
 * checks the recorded call sequences, the packed caller list, the shared InstrumentTable records
 * and the two pending-search flags. The flags tie searching to connecting: a search clears them
 * according to its expression, and Connect searches again only while the flag covering its name is
 * still set. Pauses go into gSleeps so timing is observed rather than waited for.
 */
#include "session/discovery.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "fixtures.h"
#include "kelvor.h"
#include "session/transport.h"

using namespace kelvor;
using scripted::Call;

namespace {

// Durations, in milliseconds, of each pause requested through SleepMilliseconds during one test;
// cleared in SetUp.
std::vector<uint32_t> gSleeps;
// Replacement sleep hook: records the pause and returns at once, so probes that wait do not slow
// the tests.
void RecordSleep(uint32_t ms) { gSleeps.push_back(ms); }

class Discovery : public testing_support::InstrumentTest {
protected:
    // The base fixture is set up first and the sleep hook swapped afterwards; TearDown restores
    // the hook before the base tears down, so no later test inherits the recording hook.
    void SetUp() override {
        InstrumentTest::SetUp();
        gSleeps.clear();
        SleepMilliseconds = RecordSleep;
        // Fills the whole caller list with 0xEE so a test can tell bytes the search wrote from
        // bytes it left alone, as the checks past the returned count do.
        std::memset(list, 0xEE, sizeof list);
    }
    void TearDown() override {
        SleepMilliseconds = DefaultSleepMilliseconds;
        InstrumentTest::TearDown();
    }

    // Returns the function names of the calls recorded for one resource, in call order, for
    // comparing whole probe sequences.
    std::vector<std::string> Names(const std::string &resource) {
        std::vector<std::string> names;
        for (const Call &c : visa.CallsFor(resource)) names.push_back(c.function);
        return names;
    }
    // Collects the search expression of each viFindRsrc call, in order; its size shows how many
    // searches ran and its last element which expression the latest one used.
    std::vector<std::string> Expressions() {
        std::vector<std::string> out;
        for (const Call &c : visa.Calls())
            if (c.function == "viFindRsrc") out.push_back(c.bytes);
        return out;
    }

    // Forty entries, more than the 32 a search accepts, so the entry after the last accepted one
    // can still be inspected.
    KELVOR_InstrumentListEntry list[40];
    // Starts at -1 so a test can tell whether the call under test wrote the count.
    int32_t count = -1;
};

// Call sequence of a probe on a non-serial resource: open, write the identity query, read the
// reply.
const std::vector<std::string> kProbe = {"viOpen", "viWrite", "viRead"};
// Appends b to a copy of a and returns it; for example Plus(kProbe, {"viClose"}) is the probe
// followed by a close.
std::vector<std::string> Plus(std::vector<std::string> a, const std::vector<std::string> &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST_F(Discovery, MixedBusKeepsOurInstrumentsAndClosesTheRest) {
    const std::string ql712 = "USB0::0x1AB1::0x0E11::DM1234::INSTR";
    const std::string foreign = "TCPIP0::192.168.1.20::inst0::INSTR";
    const std::string lowerCase = "USB0::0x1AB1::0x0E11::DM9999::INSTR";
    const std::string silent = "GPIB0::5::INSTR";
    const std::string unopenable = "GPIB0::7::INSTR";
    const std::string ql713b = "ASRL1::INSTR";
    const std::string ql711 = "ASRL2::INSTR";
    // Seven resources, three accepted: ql712 on USB, ql713b and ql711 on serial. foreign fails the
    // manufacturer check, lowerCase fails it because the match is case-sensitive, silent gives no
    // identity reply, and unopenable fails viOpen.
    visa.AddResource(ql712, "Valdmoore,QL712,12345678,1.00\n");
    visa.AddResource(foreign, "Acme Instruments,QL712,1,1\n");
    visa.AddResource(lowerCase, "valdmoore,QL713,1,1\n");
    visa.AddResource(silent);
    visa.AddResource(unopenable, "VM,QL710,1,1\n");
    visa.SetOpenStatus(unopenable, visa::kErrorResourceNotFound);
    visa.AddResource(ql713b, "VM,044B,SN77,2.0\r\n");
    visa.AddResource(ql711, "Corvantis,QL711,SN5,1.2\n");

    ASSERT_EQ(KELVOR_FindRsrc(list, &count), 0);
    ASSERT_EQ(count, 3);
    // The default search covers all four bus types in one expression.
    EXPECT_EQ(Expressions(), std::vector<std::string>{"(GPIB|USB|ASRL|TCPIP)?*INSTR"});

    // Accepted instruments stay open; the others are closed after their probe.
    EXPECT_EQ(Names(ql712), Plus(kProbe, {"viSetAttribute"}));
    EXPECT_EQ(Names(foreign), Plus(kProbe, {"viClose"}));
    EXPECT_EQ(Names(lowerCase), Plus(kProbe, {"viClose"}));
    EXPECT_EQ(Names(silent), Plus(kProbe, {"viClose"}));
    // A resource whose viOpen fails gets no viClose, having no session to close.
    EXPECT_EQ(Names(unopenable), std::vector<std::string>{"viOpen"});
    // Serial resources get a baud-rate set and an input flush before the identity query; once
    // accepted, ql713b gets no further call, while ql711 gets another attribute set and another
    // flush.
    EXPECT_EQ(Names(ql713b), (std::vector<std::string>{"viOpen", "viSetAttribute", "viFlush",
                                                       "viWrite", "viRead"}));
    EXPECT_EQ(Names(ql711), (std::vector<std::string>{"viOpen", "viSetAttribute", "viFlush",
                                                      "viWrite", "viRead", "viSetAttribute",
                                                      "viFlush"}));

    // The exact arguments.
    auto calls = visa.CallsFor(ql712);
    EXPECT_EQ(calls[0].value, 0u);    // access mode none
    EXPECT_EQ(calls[0].timeout, 0u);  // open time-out 0
    EXPECT_EQ(calls[1].bytes, "*IDN?\n");
    // calls[2] is the viRead of the identity reply, recorded with the value 400.
    EXPECT_EQ(calls[2].value, 400u);
    // The accepted USB instrument gets one viSetAttribute after its probe, setting the serial
    // end-of-input mode to none.
    EXPECT_EQ(calls[3].attribute, visa::kAttrAsrlEndIn);
    EXPECT_EQ(calls[3].value, visa::kAsrlEndNone);
    auto serial = visa.CallsFor(ql711);
    // The serial probe uses 115200 by default; the next test shows DriverBaudRate changing it.
    EXPECT_EQ(serial[1].attribute, visa::kAttrAsrlBaud);
    EXPECT_EQ(serial[1].value, 115200u);
    EXPECT_EQ(serial[2].value, visa::kReadBufferDiscard);
    // After the read, ql711's end-of-input mode is set and its read buffer discarded, mirroring
    // the flush before the query.
    EXPECT_EQ(serial[5].attribute, visa::kAttrAsrlEndIn);
    EXPECT_EQ(serial[6].value, visa::kReadBufferDiscard);
    // One pause of 1000 ms in the whole search; the hook returned at once.
    EXPECT_EQ(gSleeps, std::vector<uint32_t>{1000});

    // The records, in the order found.
    EXPECT_STREQ(InstrumentTable[0].resourceName, ql712.c_str());
    // Model code, slot count and card layout follow from the model in the identity reply: ql712's
    // reply gives 0x043A with 21 slots, ql711's gives 0x042A with 4 slots.
    EXPECT_EQ(InstrumentTable[0].modelCode, 0x043A);
    EXPECT_EQ(InstrumentTable[0].slotCount, 21);
    EXPECT_EQ(InstrumentTable[0].cards[0].cardType, 2u);
    EXPECT_EQ(InstrumentTable[0].cards[0].segmentsPerRow, 21);
    // The accepted instrument's session is stored in its record and left open.
    EXPECT_EQ(InstrumentTable[0].session, visa.SessionOf(ql712));
    EXPECT_EQ(InstrumentTable[1].modelCode, 0x044B);
    EXPECT_EQ(InstrumentTable[2].modelCode, 0x042A);
    EXPECT_EQ(InstrumentTable[2].slotCount, 4);
    // The search leaves card reset to Connect, which sets cardsReset to 1 the first time it runs
    // for a record.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(InstrumentTable[i].cardsReset, 0);

    // The list: 66-byte packed entries, name zero-padded, model code little-endian.
    const auto *bytes = reinterpret_cast<const uint8_t *>(list);
    // The second entry starts at byte 66: its 64-byte name field holds "ASRL1::INSTR" padded with
    // zeros, and the next two bytes 0x4B, 0x04 are model code 0x044B, low byte first.
    std::string expectedName = ql713b;
    expectedName.resize(64, '\0');
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(bytes + 66), 64), expectedName);
    EXPECT_EQ(bytes[66 + 64], 0x4B);
    EXPECT_EQ(bytes[66 + 65], 0x04);
    EXPECT_EQ(list[0].modelCode, 0x043A);
    EXPECT_EQ(list[2].modelCode, 0x042A);
    // Byte 198 (3 × 66) is the first byte of entry 3; still 0xEE, so only count entries are
    // written.
    EXPECT_EQ(bytes[3 * 66], 0xEE) << "entries past the count are not written";
    // Both pending flags are cleared because the expression names GPIB and all three other bus
    // types.
    EXPECT_EQ(GpibSearchPending, 0);
    EXPECT_EQ(BusSearchPending, 0);
}

TEST_F(Discovery, SerialPortsAreProbedAtTheDriverBaudRate) {
    visa.AddResource("ASRL3::INSTR", "VM,QL713,1,1\n");
    visa.AddResource("ASRL4::INSTR", "VM,QL713,2,1\n");
    visa.AddResource("USB0::1::INSTR", "VM,QL713,3,1\n");
    // The baud-rate set fails on ASRL3 alone; that resource is closed and skipped, and the search
    // goes on.
    visa.Fail("viSetAttribute", visa::kErrorNotSupported, "ASRL3::INSTR");
    // DriverBaudRate replaces the default 115200 used by serial probes.
    DriverBaudRate = 9600;
    ASSERT_EQ(KELVOR_FindRsrc(list, &count), 0);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(Names("ASRL3::INSTR"), (std::vector<std::string>{"viOpen", "viSetAttribute", "viClose"}));
    EXPECT_EQ(visa.CallsFor("ASRL4::INSTR")[1].value, 9600u);
    // Entries are packed in the order found, so the rejected ASRL3 leaves no gap.
    EXPECT_STREQ(list[0].resourceName, "ASRL4::INSTR");
    EXPECT_STREQ(list[1].resourceName, "USB0::1::INSTR");
}

TEST(IdentityReply, FieldsAndTheirLimits) {
    struct Case {
        std::string reply;
        bool valid;
        std::string manufacturer, model;
    };
    // Rules shown by the cases: the reply needs two commas; the manufacturer may have up to 49
    // characters and the model up to 19, and one more fails the whole reply; fields may be empty;
    // a trailing newline is not required.
    const Case cases[] = {
        {"Valdmoore,QL712,123,1.0\n", true, "Valdmoore", "QL712"},
        {"VM,044B,", true, "VM", "044B"},
        {"VM,QL712\n", false, "", ""},  // no second comma
        {"VM QL712 123\n", false, "", ""},
        {"", false, "", ""},
        {std::string(49, 'M') + ",QL712,1", true, std::string(49, 'M'), "QL712"},
        {std::string(50, 'M') + ",QL712,1", false, "", ""},
        {"VM," + std::string(19, 'Q') + ",1", true, "VM", std::string(19, 'Q')},
        {"VM," + std::string(20, 'Q') + ",1", false, "", ""},
        {",,", true, "", ""},
    };
    for (const Case &c : cases) {
        IdentityFields f = SplitIdentityReply(c.reply);
        EXPECT_EQ(f.valid, c.valid) << c.reply;
        // Fields of an invalid reply are not checked.
        if (!c.valid) continue;
        EXPECT_EQ(f.manufacturer, c.manufacturer);
        EXPECT_EQ(f.model, c.model);
    }
    // Manufacturer matching is exact: a different letter case or a trailing space is rejected.
    EXPECT_TRUE(IsAcceptedManufacturer("Corvantis"));
    EXPECT_FALSE(IsAcceptedManufacturer("CORVANTIS"));
    EXPECT_FALSE(IsAcceptedManufacturer("VM "));
}

TEST_F(Discovery, OverlongRepliesAndDescriptorsAreSkipped) {
    // 22 + 42 + 7 = 71 characters, too long for the 64-byte name field; fits has 6 + 50 + 7 = 63,
    // leaving room for the terminating zero.
    const std::string longName = "USB0::0x1AB1::0x0E11::" + std::string(42, 'X') + "::INSTR";
    ASSERT_EQ(longName.size(), 71u);
    const std::string fits = "USB0::" + std::string(50, 'Y') + "::INSTR";
    ASSERT_EQ(fits.size(), 63u);
    visa.AddResource(longName, "VM,QL713,1,1\n");
    visa.AddResource("USB0::2::INSTR", std::string(50, 'V') + ",QL713,1,1\n");
    visa.AddResource("USB0::3::INSTR", "VM,QL713 with a long tail,1,1\n");
    visa.AddResource(fits, "VM,QL713,1,1\n");
    ASSERT_EQ(KELVOR_FindRsrc(list, &count), 0);
    ASSERT_EQ(count, 1);
    EXPECT_EQ(list[0].resourceName, fits);
    // The overlong name is opened and closed again without a probe; the other two are probed and
    // rejected, one for a 50-character manufacturer, one for a 22-character model.
    EXPECT_EQ(Names(longName), (std::vector<std::string>{"viOpen", "viClose"}));
    EXPECT_EQ(Names("USB0::2::INSTR"), Plus(kProbe, {"viClose"}));
    EXPECT_EQ(Names("USB0::3::INSTR"), Plus(kProbe, {"viClose"}));
}

TEST_F(Discovery, AcceptsAtMost32Instruments) {
    // Thirty-four acceptable resources; only the first 32, USB0::100 to USB0::131, are taken.
    for (int i = 0; i < 34; ++i)
        visa.AddResource("USB0::" + std::to_string(100 + i) + "::INSTR", "VM,QL713,1,1\n");
    ASSERT_EQ(KELVOR_FindRsrc(list, &count), 0);
    EXPECT_EQ(count, 32);
    EXPECT_STREQ(list[31].resourceName, "USB0::131::INSTR");
    EXPECT_EQ(reinterpret_cast<uint8_t *>(list)[32 * 66], 0xEE);
    // Once 32 are accepted the search stops, and the remaining two are never opened.
    EXPECT_TRUE(visa.CallsFor("USB0::132::INSTR").empty());
    EXPECT_TRUE(visa.CallsFor("USB0::133::INSTR").empty());
    // Each accepted instrument keeps an open session in its record.
    for (int i = 0; i < 32; ++i) EXPECT_TRUE(visa.IsOpen(InstrumentTable[i].session));
}

// A VISA library whose find list cannot be trusted. The search ends where the list really ends
// (the first failing viFindNext), whatever count viFindRsrc reported.
TEST_F(Discovery, AFindListThatOverstatesItsCountEndsAtTheFirstFailingFindNext) {
    visa.AddResource("USB0::1::INSTR", "VM,QL713,1,1\n");
    visa.AddResource("USB0::2::INSTR", "Acme,QL713,1,1\n");
    visa.AddResource("USB0::3::INSTR", "VM,QL712,1,1\n");
    struct Case {
        std::vector<std::string> listed;
        int32_t found;
        size_t findNexts;
    };
    // In the first two cases viFindRsrc returns the first name and three viFindNext calls follow:
    // two return the other names and the third fails, ending the search long before the reported
    // count. USB0::2 is rejected by manufacturer, leaving two found. With one name listed, the
    // single viFindNext fails at once.
    const Case cases[] = {
        {{"USB0::1::INSTR", "USB0::2::INSTR", "USB0::3::INSTR"}, 2, 3},  // ends accepted
        {{"USB0::1::INSTR", "USB0::3::INSTR", "USB0::2::INSTR"}, 2, 3},  // ends skipped
        {{"USB0::2::INSTR"}, 0, 1},
    };
    for (const Case &c : cases) {
        visa.ClearCalls();
        // The call log is cleared before each case, so the counts below cover that case alone.
        visa.ScriptFindList(0xFFFFFFFFu, c.listed);
        ASSERT_EQ(KELVOR_FindRsrc(list, &count), 0);
        EXPECT_EQ(count, c.found);
        std::vector<std::string> calls;
        for (const Call &call : visa.Calls()) calls.push_back(call.function);
        auto times = [&](const char *f) {
            return static_cast<size_t>(std::count(calls.begin(), calls.end(), f));
        };
        EXPECT_EQ(times("viFindNext"), c.findNexts);
        EXPECT_EQ(times("viOpen"), c.listed.size());
        // The failing viFindNext is the last call: nothing is opened after the list ends.
        EXPECT_EQ(visa.Calls().back().function, "viFindNext");
        EXPECT_LT(visa.Calls().back().status, 0);
        EXPECT_EQ(GpibSearchPending, 0);  // the list was gone through
    }
}

// A library that reports 0xFFFFFFFF resources and answers every viFindNext: the search stops
// after kMaxResourcesExamined resources.
TEST_F(Discovery, AnEndlessFindListIsCut) {
    visa.AddResource("USB0::1::INSTR", "VM,QL713,1,1\n");
    // The true argument makes every viFindNext succeed, so only the examination limit stops the
    // search.
    visa.ScriptFindList(0xFFFFFFFFu, {"USB0::1::INSTR"}, true);
    ASSERT_EQ(KELVOR_FindRsrc(list, &count), 0);
    // Only USB0::1 answers with an identity; the generated names are opened and rejected.
    EXPECT_EQ(count, 1);
    std::vector<std::string> opened;
    for (const Call &call : visa.Calls())
        if (call.function == "viOpen") opened.push_back(call.resource);
    EXPECT_EQ(opened.size(), kMaxResourcesExamined);
    EXPECT_EQ(opened.back(), "ENDLESS1023::INSTR");
}

// Descriptors of 256 characters with no NUL: each is read as its first 255 characters, too long
// for the record, and skipped; nothing is read past the buffer.
TEST_F(Discovery, ADescriptorWithoutItsNulIsCutAt255Characters) {
    // 306 characters with no terminator; the search reads each copy as its first 255 characters.
    const std::string unterminated = "USB0::" + std::string(300, 'X');
    visa.AddResource("USB0::1::INSTR", "VM,QL713,1,1\n");
    // Two unterminated names ahead of a valid one show that a rejected descriptor does not end the
    // search.
    visa.ScriptFindList(3, {unterminated, unterminated, "USB0::1::INSTR"});
    ASSERT_EQ(KELVOR_FindRsrc(list, &count), 0);
    EXPECT_EQ(count, 1);
    EXPECT_STREQ(list[0].resourceName, "USB0::1::INSTR");
    std::vector<std::string> opened;
    for (const Call &call : visa.Calls())
        if (call.function == "viOpen") opened.push_back(call.resource);
    EXPECT_EQ(opened, (std::vector<std::string>{unterminated.substr(0, 255),
                                                unterminated.substr(0, 255), "USB0::1::INSTR"}));
}

// The same name listed twice is one instrument: it enters the table once, and is opened and
// probed once.
TEST_F(Discovery, ANameListedTwiceIsProbedOnce) {
    visa.AddResource("USB0::1::INSTR", "VM,QL713,1,1\n");
    visa.AddResource("USB0::2::INSTR", "VM,QL712,1,1\n");
    // Five names listed, two distinct; with the count honoured, four viFindNext calls return names
    // 2 to 5 and none fails.
    visa.ScriptFindList(5, {"USB0::1::INSTR", "USB0::2::INSTR", "USB0::1::INSTR", "USB0::2::INSTR",
                            "USB0::1::INSTR"});
    ASSERT_EQ(KELVOR_FindRsrc(list, &count), 0);
    ASSERT_EQ(count, 2);
    EXPECT_STREQ(list[0].resourceName, "USB0::1::INSTR");
    EXPECT_STREQ(list[1].resourceName, "USB0::2::INSTR");
    // Entry 2 stays untouched, so each duplicate adds no entry.
    EXPECT_EQ(reinterpret_cast<uint8_t *>(list)[2 * 66], 0xEE);
    // Each resource is opened and probed once; its later listings cause no call on it.
    EXPECT_EQ(Names("USB0::1::INSTR"), Plus(kProbe, {"viSetAttribute"}));
    EXPECT_EQ(Names("USB0::2::INSTR"), Plus(kProbe, {"viSetAttribute"}));
    EXPECT_TRUE(visa.IsOpen(InstrumentTable[0].session));
    EXPECT_TRUE(visa.IsOpen(InstrumentTable[1].session));
    size_t findNexts = 0;
    for (const Call &call : visa.Calls()) findNexts += call.function == "viFindNext";
    EXPECT_EQ(findNexts, 4u);
}

TEST_F(Discovery, UnknownModelStopsTheSearch) {
    visa.AddResource("USB0::1::INSTR", "VM,QL713,1,1\n");
    // USB0::2 answers with an accepted manufacturer but a model the search does not know.
    visa.AddResource("USB0::2::INSTR", "VM,QL799,1,1\n");
    visa.AddResource("USB0::3::INSTR", "VM,QL712,1,1\n");
    // The unknown model aborts the search with KELVOR_E_NOT_SUPPORTED; the count still reports the
    // one instrument accepted before it.
    EXPECT_EQ(KELVOR_FindRsrc(list, &count), KELVOR_E_NOT_SUPPORTED);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(reinterpret_cast<uint8_t *>(list)[0], 0xEE) << "list not written";
    // The unknown instrument's session is left open, and USB0::3 is never reached.
    EXPECT_TRUE(visa.IsOpen(visa.SessionOf("USB0::2::INSTR")));
    EXPECT_TRUE(visa.CallsFor("USB0::3::INSTR").empty());
    // With the search aborted, both pending flags stay set.
    EXPECT_EQ(GpibSearchPending, 1);
    EXPECT_EQ(BusSearchPending, 1);
}

TEST_F(Discovery, NothingFoundLeavesThePendingFlags) {
    // With no resource present the search still returns 0, with count 0 and the list unwritten.
    ASSERT_EQ(KELVOR_FindRsrc(list, &count), 0);
    EXPECT_EQ(count, 0);
    // Here both flags stay set, whereas the find-list test above clears the GPIB flag even when it
    // accepts nothing.
    EXPECT_EQ(GpibSearchPending, 1);
    EXPECT_EQ(BusSearchPending, 1);
    EXPECT_EQ(reinterpret_cast<uint8_t *>(list)[0], 0xEE);

    // So the next Connect searches by itself and finds what has appeared since.
    visa.AddResource("TCPIP0::10.1.1.1::inst0::INSTR", "VM,QL713,1,1\n");
    uint32_t session = 0;
    // Connect sees the bus flag set and searches first; the name is TCPIP, so its expression
    // leaves GPIB out.
    EXPECT_EQ(KELVOR_Connect("TCPIP0::10.1.1.1::inst0::INSTR", &session), 0);
    EXPECT_NE(session, 0u);
    EXPECT_EQ(Expressions().back(), "(USB|ASRL|TCPIP)?*INSTR");
}

TEST_F(Discovery, ResourceManagerFailureIsReturnedUnchanged) {
    // Makes opening the default resource manager fail.
    visa.SetOpenDefaultRMStatus(visa::kErrorSystem);
    // The VISA status is returned as the function's own result, and count is set to 0.
    EXPECT_EQ(KELVOR_FindRsrc(list, &count), visa::kErrorSystem);
    EXPECT_EQ(count, 0);
    uint32_t session = 77;
    // A USB name triggers the implicit search and returns the same status.
    EXPECT_EQ(KELVOR_Connect("USB0::1::INSTR", &session), visa::kErrorSystem);
    // A GPIB name ignores the search's status and reports the name as not present.
    EXPECT_EQ(KELVOR_Connect("GPIB0::1::INSTR", &session), KELVOR_E_RESOURCE_NOT_PRESENT);
    // Neither failing Connect writes the session.
    EXPECT_EQ(session, 77u);
}

TEST_F(Discovery, PendingFlagsFollowTheExpression) {
    struct Case {
        const char *expression;
        uint8_t gpib, bus;
    };
    // The GPIB flag is cleared when the expression contains "GPIB"; the bus flag only when it
    // contains all of "USB", "ASRL" and "TCPIP", as the "(USB|TCPIP)" case shows.
    const Case cases[] = {
        {"GPIB?*INSTR", 0, 1},
        {"(USB|ASRL|TCPIP)?*INSTR", 1, 0},
        {"(USB|TCPIP)?*INSTR", 1, 1},
        {"(gpib|usb|asrl|tcpip)?*INSTR", 1, 1},  // case-sensitive substrings
        {"(GPIB|USB|ASRL|TCPIP)?*INSTR", 0, 0},
    };
    visa.AddResource("USB0::1::INSTR", "VM,QL713,1,1\n");
    visa.AddResource("GPIB0::1::INSTR", "VM,QL713,1,1\n");
    for (const Case &c : cases) {
        // Both flags are set again before each case so each expression's effect is seen alone.
        GpibSearchPending = BusSearchPending = 1;
        EXPECT_EQ(KELVOR_FindRsrcEx(list, c.expression, &count), 0) << c.expression;
        EXPECT_EQ(GpibSearchPending, c.gpib) << c.expression;
        EXPECT_EQ(BusSearchPending, c.bus) << c.expression;
    }
    // A null expression is rejected with KELVOR_E_PARAMETER and the count set to 0.
    EXPECT_EQ(KELVOR_FindRsrcEx(list, nullptr, &count), KELVOR_E_PARAMETER);
    EXPECT_EQ(count, 0);
}

TEST_F(Discovery, ImplicitSearchForAGpibNameCoversAllBuses) {
    visa.AddResource("GPIB0::9::INSTR", "VM,QL712,1,1\n");
    visa.AddResource("TCPIP0::10.1.1.2::inst0::INSTR", "VM,QL713,1,1\n");
    uint32_t gpib = 0, lan = 0;
    // A GPIB name triggers a search of all four bus types, clearing both flags.
    EXPECT_EQ(KELVOR_Connect("GPIB0::9::INSTR", &gpib), 0);
    EXPECT_EQ(Expressions(), std::vector<std::string>{"(GPIB|USB|ASRL|TCPIP)?*INSTR"});
    // With both flags clear, this Connect finds its record without searching again.
    EXPECT_EQ(KELVOR_Connect("TCPIP0::10.1.1.2::inst0::INSTR", &lan), 0);
    EXPECT_EQ(Expressions().size(), 1u) << "no second search";
    // Each record has its own session.
    EXPECT_NE(gpib, lan);
    // No search runs for the unknown GPIB name, which is reported as not present.
    EXPECT_EQ(KELVOR_Connect("GPIB0::10::INSTR", &gpib), KELVOR_E_RESOURCE_NOT_PRESENT);
}

TEST_F(Discovery, ImplicitSearchForANonGpibNameDropsGpibInstruments) {
    visa.AddResource("GPIB0::9::INSTR", "VM,QL712,1,1\n");
    visa.AddResource("USB0::5::INSTR", "VM,QL713,1,1\n");
    GpibSearchPending = 0;  // as after a search of GPIB alone
    // A GPIB-only search clears the GPIB flag, leaves the bus flag set and puts the GPIB
    // instrument in record 0.
    ASSERT_EQ(KELVOR_FindRsrcEx(list, "GPIB?*INSTR", &count), 0);
    ASSERT_EQ(count, 1);
    uint32_t gpibSession = InstrumentTable[0].session;
    uint32_t session = 0;
    // The bus flag triggers a search without GPIB; it rebuilds the table from record 0, closing
    // the GPIB instrument's session and putting USB0::5 in its place.
    EXPECT_EQ(KELVOR_Connect("USB0::5::INSTR", &session), 0);
    EXPECT_EQ(Expressions().back(), "(USB|ASRL|TCPIP)?*INSTR");
    EXPECT_FALSE(visa.IsOpen(gpibSession));
    EXPECT_STREQ(InstrumentTable[0].resourceName, "USB0::5::INSTR");
}

// A raw socket name is never listed by the INSTR search Connect runs by itself: for such a
// name that search covers raw sockets too, instead of rebuilding the table without the very
// instrument the caller's own search just found.
TEST_F(Discovery, ImplicitSearchForASocketNameCoversSockets) {
    const std::string socket = "TCPIP0::10.1.1.3::5025::SOCKET";
    visa.AddResource(socket, "VM,QL712,1,1\n");
    visa.AddResource("USB0::5::INSTR", "VM,QL713,1,1\n");
    // A search for just the socket name accepts it but leaves the bus flag set, its expression
    // naming none of the bus types.
    ASSERT_EQ(KELVOR_FindRsrcEx(list, socket.c_str(), &count), 0);
    ASSERT_EQ(count, 1);
    ASSERT_EQ(BusSearchPending, 1);
    uint32_t session = 0;
    // Connect then searches INSTR resources and raw sockets together, finds the socket again and
    // clears the bus flag.
    ASSERT_EQ(KELVOR_Connect(socket.c_str(), &session), 0);
    EXPECT_EQ(Expressions().back(), "((USB|ASRL|TCPIP)?*INSTR|TCPIP?*SOCKET)");
    EXPECT_EQ(session, visa.SessionOf(socket));
    EXPECT_EQ(BusSearchPending, 0);
    // ConnectScanList holds that search's list in the order found, the socket first.
    EXPECT_STREQ(ConnectScanList[0].resourceName, socket.c_str());
    EXPECT_STREQ(ConnectScanList[1].resourceName, "USB0::5::INSTR");
    // Other names keep their search.
    BusSearchPending = 1;
    ASSERT_EQ(KELVOR_Connect("USB0::5::INSTR", &session), 0);
    EXPECT_EQ(Expressions().back(), "(USB|ASRL|TCPIP)?*INSTR");
}

TEST_F(Discovery, ConnectResetsCardsOnceAndClearsScpiErrorQueues) {
    visa.AddResource("USB0::11::INSTR", "VM,QL711,1,1\n");
    visa.AddResource("USB0::12::INSTR", "VM,QL712,1,1\n");
    // Scripts the reply "1\n" to *OPC? so the first Connect's completion query succeeds.
    visa.OnWrite("USB0::11::INSTR", "*OPC?\n", "1\n");
    ASSERT_EQ(KELVOR_FindRsrc(list, &count), 0);
    // Clearing the log leaves only Connect's calls to check.
    visa.ClearCalls();
    InstrumentRecord &ql711 = InstrumentTable[0];
    // Stale error text and a marked slot show what the first Connect resets.
    std::strcpy(ql711.lastErrorText, "stale");
    ql711.cards[1].slotPresent[4] = 1;

    uint32_t session = 0;
    // First Connect: the record's session is returned, cardsReset becomes 1, the error text is
    // emptied, every slotPresent and slotOrder entry becomes -1 and both switchState bytes 0xFF.
    ASSERT_EQ(KELVOR_Connect("USB0::11::INSTR", &session), 0);
    EXPECT_EQ(session, ql711.session);
    EXPECT_EQ(ql711.cardsReset, 1);
    EXPECT_EQ(ql711.lastErrorText[0], '\0');
    for (const CardState &card : ql711.cards) {
        for (int8_t v : card.slotPresent) EXPECT_EQ(v, -1);
        for (int8_t v : card.slotOrder) EXPECT_EQ(v, -1);
        EXPECT_EQ(card.switchState[0], 0xFF);
        EXPECT_EQ(card.switchState[1], 0xFF);
    }
    // Under a lock, the error queue is cleared and *OPC? asked and read before the unlock.
    EXPECT_EQ(visa.Writes("USB0::11::INSTR"),
              (std::vector<std::string>{":SYSTem:ERRor:CLEAR\n", "*OPC?\n"}));
    EXPECT_EQ(Names("USB0::11::INSTR"), (std::vector<std::string>{"viLock", "viWrite", "viWrite",
                                                                  "viRead", "viUnlock"}));

    // A second Connect leaves the card states and the error text alone.
    ql711.cards[0].slotPresent[0] = 1;
    std::strcpy(ql711.lastErrorText, "kept");
    uint32_t again = 0;
    // With cardsReset already 1, this Connect returns the same session and changes neither the
    // cards nor the text.
    ASSERT_EQ(KELVOR_Connect("USB0::11::INSTR", &again), 0);
    EXPECT_EQ(again, session);
    EXPECT_EQ(ql711.cards[0].slotPresent[0], 1);
    EXPECT_STREQ(ql711.lastErrorText, "kept");

    // A binary model is sent nothing.
    ASSERT_EQ(KELVOR_Connect("USB0::12::INSTR", &session), 0);
    EXPECT_TRUE(visa.Writes("USB0::12::INSTR").empty());

    // A failing error-queue clear is reported.
    visa.Fail("viWrite", visa::kErrorTimeout, "USB0::11::INSTR");
    // Although the cards were already reset, this Connect still writes to the instrument, and the
    // failed write comes back as KELVOR_E_SEND_FAIL.
    EXPECT_EQ(KELVOR_Connect("USB0::11::INSTR", &session), KELVOR_E_SEND_FAIL);
    // Disconnecting afterwards still succeeds.
    EXPECT_EQ(KELVOR_DisConnect(session), 0);
}

TEST_F(Discovery, StaleRecordsOfAnEarlierSearch) {
    visa.AddResource("USB0::1::INSTR", "VM,QL713,1,1\n");
    visa.AddResource("USB0::2::INSTR", "VM,QL712,1,1\n");
    ASSERT_EQ(KELVOR_FindRsrc(list, &count), 0);
    ASSERT_EQ(count, 2);
    uint32_t oldSecond = InstrumentTable[1].session;
    uint32_t oldFirst = InstrumentTable[0].session;

    visa.RemoveResource("USB0::1::INSTR");
    // The new search closes every session of the earlier one, including USB0::2's, and opens
    // USB0::2 again into record 0.
    ASSERT_EQ(KELVOR_FindRsrc(list, &count), 0);
    ASSERT_EQ(count, 1);
    EXPECT_FALSE(visa.IsOpen(oldFirst));
    EXPECT_FALSE(visa.IsOpen(oldSecond));
    EXPECT_STREQ(InstrumentTable[0].resourceName, "USB0::2::INSTR");
    // Record 1 still holds the old USB0::2 entry with its closed session; record 0 wins.
    uint32_t session = 0;
    // Connect scans records from 0, so the fresh record wins over the stale one in record 1.
    EXPECT_EQ(KELVOR_Connect("USB0::2::INSTR", &session), 0);
    EXPECT_EQ(session, InstrumentTable[0].session);
    EXPECT_TRUE(visa.IsOpen(session));

    // An instrument that vanished keeps its stale record: Connect still finds it, and every
    // exchange on its closed session fails.
    std::strcpy(InstrumentTable[1].resourceName, "USB0::1::INSTR");
    // With both flags clear no search runs; the stale record's closed session is returned without
    // error.
    EXPECT_EQ(KELVOR_Connect("USB0::1::INSTR", &session), 0);
    EXPECT_EQ(session, oldSecond);
    ReplyText reply{};
    // The failure shows only on use: a query on the closed session gives KELVOR_E_SEND_FAIL.
    EXPECT_EQ(QueryText(session, "*IDN?\n", reply), KELVOR_E_SEND_FAIL);
}

// The crosspoints stored for an instrument (KELVOR_OpSwitch sends them with the next one) stay
// with that instrument: a search that puts another one in its record starts it with none.
TEST_F(Discovery, StoredCrosspointsStayWithTheirInstrument) {
    visa.AddResource("USB0::1::INSTR", "VM,QL713B,1,1\n");
    visa.AddResource("USB0::2::INSTR", "VM,QL712,1,1\n");
    ASSERT_EQ(KELVOR_FindRsrc(list, &count), 0);
    ASSERT_EQ(count, 2);
    // Marks each record's stored pattern with a nonzero word.
    InstrumentTable[0].cards[0].pattern[0] = 0x14;
    InstrumentTable[1].cards[0].pattern[3] = 0x80;

    // Found again in the same records: kept.
    ASSERT_EQ(KELVOR_FindRsrc(list, &count), 0);
    EXPECT_EQ(InstrumentTable[0].cards[0].pattern[0], 0x14u);
    EXPECT_EQ(InstrumentTable[1].cards[0].pattern[3], 0x80u);

    // The first is gone: the second moves into its record, without its crosspoints.
    visa.RemoveResource("USB0::1::INSTR");
    ASSERT_EQ(KELVOR_FindRsrc(list, &count), 0);
    ASSERT_EQ(count, 1);
    EXPECT_STREQ(InstrumentTable[0].resourceName, "USB0::2::INSTR");
    // Every pattern word in the record the second instrument moved into is zero.
    for (const CardState &card : InstrumentTable[0].cards)
        for (uint32_t word : card.pattern) EXPECT_EQ(word, 0u);
}

TEST_F(Discovery, ConnectNeverMatchesAnEmptyRecord) {
    // Both flags cleared so Connect does not search and only matches against the table.
    GpibSearchPending = BusSearchPending = 0;
    uint32_t session = 5;
    // Neither an empty nor a null name matches a record, even an empty one, and the session is not
    // written.
    EXPECT_EQ(KELVOR_Connect("", &session), KELVOR_E_RESOURCE_NOT_PRESENT);
    EXPECT_EQ(KELVOR_Connect(nullptr, &session), KELVOR_E_RESOURCE_NOT_PRESENT);
    EXPECT_EQ(session, 5u);
}

}  // namespace

// A raw socket has no message end: the identity query reads up to the line end, and the line
// feed keeps ending reads afterwards, except on the QL711, whose text comes in padded blocks.
TEST_F(Discovery, RawSocketsReadTheIdentityToItsLineEnd) {
    struct Case {
        std::string resource, identity;
        uint16_t modelCode;
        std::vector<std::string> after;  // calls after the identity read
    };
    // Expected calls after the identity read, by model code: 0x043A and 0x041A set the
    // end-of-input mode once; 0x042A also turns the termination character off and discards the
    // read buffer; 0x044B and 0x044F get nothing more.
    const Case cases[] = {
        {"TCPIP0::10.0.0.5::5025::SOCKET", "Valdmoore,QL712,1,1.10\n", 0x043A, {"viSetAttribute"}},
        {"tcpip::10.0.0.6::4000::socket", "VM,QL710,1,3.06\n", 0x041A, {"viSetAttribute"}},
        {"TCPIP0::10.0.0.7::5025::SOCKET",
         "VM,QL711,1,1.20\n",
         0x042A,
         {"viSetAttribute", "viSetAttribute", "viFlush"}},
        {"TCPIP0::10.0.0.8::5025::SOCKET", "VM,QL713B,1,2.01\n", 0x044B, {}},
        {"TCPIP0::10.0.0.9::5025::SOCKET", "VM,QL713H,1,2.02\n", 0x044F, {}},
    };
    for (const Case &c : cases) visa.AddResource(c.resource, c.identity);
    // The expression matches raw sockets only; all five are accepted and listed in the order
    // added.
    ASSERT_EQ(KELVOR_FindRsrcEx(list, "TCPIP?*SOCKET", &count), 0);
    ASSERT_EQ(count, 5);
    for (int i = 0; i < count; ++i) {
        const Case &c = cases[i];
        SCOPED_TRACE(c.resource);
        EXPECT_EQ(list[i].resourceName, c.resource);
        EXPECT_EQ(list[i].modelCode, c.modelCode);
        auto calls = visa.CallsFor(c.resource);
        // Five calls for each socket (open, two attribute sets, write, read) plus the model's
        // trailing calls.
        ASSERT_EQ(calls.size(), 5 + c.after.size());
        EXPECT_EQ(calls[0].function, "viOpen");
        // The line feed ends the identity read: set before the query is written.
        EXPECT_EQ(calls[1].function, "viSetAttribute");
        EXPECT_EQ(calls[1].attribute, visa::kAttrTermChar);
        EXPECT_EQ(calls[1].value, uint64_t{'\n'});
        EXPECT_EQ(calls[2].function, "viSetAttribute");
        EXPECT_EQ(calls[2].attribute, visa::kAttrTermCharEnabled);
        EXPECT_EQ(calls[2].value, 1u);
        EXPECT_EQ(calls[3].bytes, "*IDN?\n");  // the query itself is unchanged
        EXPECT_EQ(calls[4].function, "viRead");
        EXPECT_EQ(calls[4].value, 400u);
        std::vector<std::string> after;
        for (size_t k = 5; k < calls.size(); ++k) after.push_back(calls[k].function);
        EXPECT_EQ(after, c.after);
        if (!c.after.empty()) {
            EXPECT_EQ(calls[5].attribute, visa::kAttrAsrlEndIn);
        }
        // For 0x042A the end-of-input set is followed by turning the termination character off and
        // a buffer discard.
        if (c.modelCode == 0x042A) {
            EXPECT_EQ(calls[6].attribute, visa::kAttrTermCharEnabled);
            EXPECT_EQ(calls[6].value, 0u);
            EXPECT_EQ(calls[7].value, visa::kReadBufferDiscard);
        }
    }
}

// Only raw sockets get the termination character: VXI-11 and serial probes are as before.
TEST(SocketResource, NamesThatAreRawSockets) {
    // SOCKET must be the last field of a TCPIP name, in either letter case; a SOCKET field
    // elsewhere, SOCKET alone, an empty string and null are all rejected.
    EXPECT_TRUE(IsSocketResource("TCPIP0::127.0.0.1::5025::SOCKET"));
    EXPECT_TRUE(IsSocketResource("tcpip::host::1::Socket"));
    EXPECT_FALSE(IsSocketResource("TCPIP0::127.0.0.1::inst0::INSTR"));
    EXPECT_FALSE(IsSocketResource("TCPIP0::SOCKET::inst0::INSTR"));
    EXPECT_FALSE(IsSocketResource("SOCKET"));
    EXPECT_FALSE(IsSocketResource(""));
    EXPECT_FALSE(IsSocketResource(nullptr));
    EXPECT_FALSE(IsSocketResource("ASRL1::INSTR"));
}

// An instrument that another program holds locked past the search's wait answers "locked" to
// the identity query, which thus never reaches it: the search leaves it out (its session
// closed) and lists the rest; once free, the next search lists it again.
TEST_F(Discovery, AnInstrumentLockedByAnotherProgramIsLeftOutUndisturbed) {
    const std::string busy = "TCPIP0::127.0.0.1::inst5::INSTR";
    const std::string free = "TCPIP0::127.0.0.1::inst3::INSTR";
    visa.AddResource(busy, "VM,QL713B,20000713,2.01\n");
    visa.AddResource(free, "VM,QL712,10000712,1.10\n");
    // The identity write on busy fails with the locked status.
    visa.Fail("viWrite", visa::kErrorResourceLocked, busy);

    ASSERT_EQ(KELVOR_FindRsrcEx(list, "TCPIP?*INSTR", &count), 0);
    ASSERT_EQ(count, 1);
    EXPECT_STREQ(list[0].resourceName, free.c_str());
    // After the failed write the search closes the session without a read and lists only the free
    // instrument.
    EXPECT_EQ(Names(busy), (std::vector<std::string>{"viOpen", "viWrite", "viClose"}));
    EXPECT_EQ(visa.PendingReplies(busy), 0u);  // nothing was asked of it

    // The second search lists both, so the scripted lock failure hit only the first write.
    ASSERT_EQ(KELVOR_FindRsrcEx(list, "TCPIP?*INSTR", &count), 0);
    EXPECT_EQ(count, 2);
}

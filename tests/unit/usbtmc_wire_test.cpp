// USBTMC's wire format, byte for byte: the bulk-OUT transfers the host sends, the checks of the
// DEV_DEP_MSG_IN replies it reads (hostile ones included), the class requests' setup packets and
// what the host does with their answers.
#include "visa/builtin/usbtmc_wire.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace kelvor::visa::usbtmc;
using Bytes = std::vector<uint8_t>;

// Copies a string's bytes without a terminator.
Bytes Text(const std::string &s) { return Bytes(s.begin(), s.end()); }

// Joins parts in order into one buffer, to build expected transfers from a header, payload and
// padding.
Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

TEST(UsbtmcWire, DevDepMsgOutCarriesHeaderPayloadAndAlignment) {
    uint8_t out[64];
    Bytes payload = Text("*IDN?\n");
    size_t n = EncodeDevDepMsgOut(out, 0x01, payload, true);
    // bTag 1, complement 0xFE, size 6, EOM 1, three reserved zeros, the payload, then two zeros to
    // reach 20 bytes.
    Bytes expected = Cat({{0x01, 0x01, 0xFE, 0x00, 0x06, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00},
                          payload,
                          {0x00, 0x00}});
    EXPECT_EQ(Bytes(out, out + n), expected);
    EXPECT_EQ(n % 4, 0u);
}

TEST(UsbtmcWire, DevDepMsgOutPaddingAndEomForEachLength) {
    struct Case {
        size_t payload;
        bool eom;
        size_t length;
    };
    // Length is 12 plus the payload rounded up to a multiple of 4: 0 gives 12, 5 gives 17 then 20,
    // and 300 gives 312. EOM follows the flag alone, even for an empty payload.
    const Case cases[] = {{0, true, 12},  {1, false, 16}, {3, true, 16},    {4, true, 16},
                          {5, false, 20}, {8, true, 20},  {300, false, 312}};
    for (const Case &c : cases) {
        uint8_t out[512];
        // The buffer is filled with 0xAA, so padding must be written as zeros and the byte at n
        // must stay untouched.
        std::memset(out, 0xAA, sizeof out);
        Bytes payload(c.payload, 0x5A);
        size_t n = EncodeDevDepMsgOut(out, 0x80, payload, c.eom);
        ASSERT_EQ(n, c.length) << c.payload;
        EXPECT_EQ(out[0], 1);
        EXPECT_EQ(out[1], 0x80);
        // The complement of bTag 0x80 is 0x7F.
        EXPECT_EQ(out[2], 0x7F);
        EXPECT_EQ(out[3], 0);
        EXPECT_EQ(out[4] | out[5] << 8 | out[6] << 16 | out[7] << 24, static_cast<int>(c.payload));
        EXPECT_EQ(out[8], c.eom ? 1 : 0);
        EXPECT_EQ(Bytes(out + 9, out + 12), Bytes(3, 0));
        EXPECT_EQ(Bytes(out + 12, out + 12 + c.payload), payload);
        EXPECT_EQ(Bytes(out + 12 + c.payload, out + n), Bytes(n - 12 - c.payload, 0)) << c.payload;
        EXPECT_EQ(out[n], 0xAA) << "wrote past the transfer";
    }
}

TEST(UsbtmcWire, DevDepMsgOutRefusesABufferTooSmall) {
    uint8_t out[16];
    // 12 + 5 + 3 padding = 20 exceeds 16, so 0 is returned and the buffer is left as it was. Four
    // bytes need exactly 16 and fit.
    Bytes payload(5, 1);  // needs 20 bytes
    std::memset(out, 0xAA, sizeof out);
    EXPECT_EQ(EncodeDevDepMsgOut(std::span<uint8_t>(out, 16), 1, payload, true), 0u);
    EXPECT_EQ(out[0], 0xAA);
    EXPECT_EQ(EncodeDevDepMsgOut(std::span<uint8_t>(out, 16), 1, Bytes(4, 1), true), 16u);
}

TEST(UsbtmcWire, RequestDevDepMsgIn) {
    uint8_t out[12];
    // 0x00012345 goes out little-endian as 45 23 01 00. With term off, byte 8 and the TermChar
    // byte stay 0 although '\n' is passed.
    ASSERT_EQ(EncodeRequestDevDepMsgIn(out, 0x02, 0x00012345, false, '\n'), 12u);
    EXPECT_EQ(Bytes(out, out + 12),
              (Bytes{0x02, 0x02, 0xFD, 0x00, 0x45, 0x23, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00}));
    // bTag 0xFF has complement 0x00. 400 is 0x190, sent as 90 01; byte 8 is 0x02 for
    // TermCharEnabled and byte 9 is 0x0A.
    ASSERT_EQ(EncodeRequestDevDepMsgIn(out, 0xFF, 400, true, '\n'), 12u);
    EXPECT_EQ(Bytes(out, out + 12),
              (Bytes{0x02, 0xFF, 0x00, 0x00, 0x90, 0x01, 0x00, 0x00, 0x02, 0x0A, 0x00, 0x00}));
    // An 11-byte buffer is refused with 0.
    EXPECT_EQ(EncodeRequestDevDepMsgIn(std::span<uint8_t>(out, 11), 1, 1, false, 0), 0u);
}

TEST(UsbtmcWire, TagsRollFromOneTo255AndNeverZero) {
    // 0, never a valid bTag, is followed by 1, and 255 wraps to 1.
    EXPECT_EQ(NextTag(0), 1);
    EXPECT_EQ(NextTag(1), 2);
    EXPECT_EQ(NextTag(254), 255);
    EXPECT_EQ(NextTag(255), 1);
    uint8_t tag = 0;
    for (int i = 0; i < 1000; ++i) {
        tag = NextTag(tag);
        ASSERT_NE(tag, 0);
    }
}

// A DEV_DEP_MSG_IN header as a device writes it.
Bytes InHeader(uint8_t tag, uint32_t size, uint8_t attributes, uint8_t msgId = 2,
               uint8_t complement = 0, bool ownComplement = false) {
    // ownComplement lets a case write a complement that does not match the tag.
    return {msgId,
            tag,
            ownComplement ? complement : static_cast<uint8_t>(~tag),
            0,
            static_cast<uint8_t>(size),
            static_cast<uint8_t>(size >> 8),
            static_cast<uint8_t>(size >> 16),
            static_cast<uint8_t>(size >> 24),
            attributes,
            0,
            0,
            0};
}

TEST(UsbtmcWire, ReplyWithEomGivesItsDataWithoutTheAlignment) {
    // TransferSize 5 with three alignment bytes; the data handed out stops at 5.
    Bytes received = Cat({InHeader(7, 5, 0x01), Text("1.23\n"), {0, 0, 0}});
    InReply r = DecodeDevDepMsgIn(received, 7, 400);
    EXPECT_EQ(r.check, InCheck::Complete);
    EXPECT_TRUE(r.eom);
    EXPECT_FALSE(r.termChar);
    EXPECT_EQ(Bytes(r.data.begin(), r.data.end()), Text("1.23\n"));
}

TEST(UsbtmcWire, BinaryReplyEndsWithEomNotWithALineFeed) {
    Bytes frame = {0x02, 0x0A, 0x00, 0x10, 0x0A, 0x03};
    Bytes received = Cat({InHeader(9, 6, 0x01), frame, {0, 0}});
    // The requested 6 equals TransferSize exactly, which is accepted.
    InReply r = DecodeDevDepMsgIn(received, 9, 6);
    EXPECT_EQ(r.check, InCheck::Complete);
    EXPECT_TRUE(r.eom);
    EXPECT_EQ(Bytes(r.data.begin(), r.data.end()), frame);
}

TEST(UsbtmcWire, ReplyEndedAtTermCharWithoutEom) {
    // Attribute 0x02 without 0x01: the reply ended at the TermChar, not at the message's end.
    Bytes received = Cat({InHeader(3, 4, 0x02), Text("OK;\n")});
    InReply r = DecodeDevDepMsgIn(received, 3, 100);
    EXPECT_EQ(r.check, InCheck::Complete);
    EXPECT_FALSE(r.eom);
    EXPECT_TRUE(r.termChar);
}

TEST(UsbtmcWire, ReplyWhoseDataIsStillComing) {
    // 100 claimed and 52 arrived give Incomplete. The data points into the received buffer right
    // after the header, with no copy made.
    Bytes received = Cat({InHeader(4, 100, 0x01), Bytes(52, 'x')});
    InReply r = DecodeDevDepMsgIn(received, 4, 100);
    EXPECT_EQ(r.check, InCheck::Incomplete);
    EXPECT_EQ(r.transferSize, 100u);
    EXPECT_EQ(r.data.size(), 52u);
    EXPECT_EQ(r.data.data(), received.data() + 12);
}

// Truncates a copy to n bytes, to build replies cut short.
Bytes Prefix(Bytes bytes, size_t n) {
    bytes.resize(n);
    return bytes;
}

// Hostile and broken replies: each is refused for what it is, and the data handed out never
// reaches beyond what arrived.
TEST(UsbtmcWire, HostileRepliesAreRefusedWithoutOverrun) {
    struct Case {
        const char *what;
        Bytes received;
        uint8_t tag;
        uint32_t requested;
        InCheck check;
    };
    // Eleven bytes cannot hold the header, so the reply is Short. MsgID 1 and 127 are WrongMsgId.
    // Tag 2 against 1, or complement 0 for tag 1, is WrongTag. 101 against 100 is Oversized.
    // 0xFFFFFFFF with an equal request, or 64 claimed with 4 carried, is Incomplete.
    const Case cases[] = {
        {"empty", {}, 1, 100, InCheck::Short},
        {"eleven bytes", Prefix(InHeader(1, 0, 1), 11), 1, 100, InCheck::Short},
        {"DEV_DEP_MSG_OUT echoed", Cat({InHeader(1, 4, 1, 1), Text("abcd")}), 1, 100,
         InCheck::WrongMsgId},
        {"vendor-specific MsgID", Cat({InHeader(1, 4, 1, 127), Text("abcd")}), 1, 100,
         InCheck::WrongMsgId},
        {"another request's bTag", Cat({InHeader(2, 4, 1), Text("abcd")}), 1, 100,
         InCheck::WrongTag},
        {"bad complement", Cat({InHeader(1, 4, 1, 2, 0x00, true), Text("abcd")}), 1, 100,
         InCheck::WrongTag},
        {"more than requested", Cat({InHeader(1, 101, 1), Bytes(104, 'x')}), 1, 100,
         InCheck::Oversized},
        {"size near 4 GiB", Cat({InHeader(1, 0xFFFFFFFFu, 1), Text("abcd")}), 1, 0xFFFFFFFFu,
         InCheck::Incomplete},
        {"lies about its size", Cat({InHeader(1, 64, 1), Text("abcd")}), 1, 100,
         InCheck::Incomplete},
    };
    for (const Case &c : cases) {
        InReply r = DecodeDevDepMsgIn(c.received, c.tag, c.requested);
        EXPECT_EQ(r.check, c.check) << c.what;
        // Any data given must lie inside what arrived and after the header.
        if (!r.data.empty()) {
            EXPECT_GE(r.data.data(), c.received.data() + 12) << c.what;
            EXPECT_LE(r.data.data() + r.data.size(), c.received.data() + c.received.size())
                << c.what;
        }
        // Refused replies give no data at all.
        if (c.check != InCheck::Complete && c.check != InCheck::Incomplete) {
            EXPECT_TRUE(r.data.empty()) << c.what;
        }
    }
}

TEST(UsbtmcWire, ClassRequestSetupPackets) {
    struct Case {
        const char *what;
        SetupPacket setup;
        Bytes bytes;
    };
    // Aborts use 0xA2 (endpoint), and clear and capabilities use 0xA1 (interface). wValue carries
    // the bTag only in the two initiate-abort requests, and wIndex is the endpoint or the
    // interface. wLength is 2, 8, 2, 8, 1, 2 and 0x18.
    const Case cases[] = {
        {"INITIATE_ABORT_BULK_OUT",
         InitiateAbortBulkOut(0x21, 0x02),
         {0xA2, 0x01, 0x21, 0x00, 0x02, 0x00, 0x02, 0x00}},
        {"CHECK_ABORT_BULK_OUT_STATUS",
         CheckAbortBulkOutStatus(0x02),
         {0xA2, 0x02, 0x00, 0x00, 0x02, 0x00, 0x08, 0x00}},
        {"INITIATE_ABORT_BULK_IN",
         InitiateAbortBulkIn(0xFF, 0x81),
         {0xA2, 0x03, 0xFF, 0x00, 0x81, 0x00, 0x02, 0x00}},
        {"CHECK_ABORT_BULK_IN_STATUS",
         CheckAbortBulkInStatus(0x81),
         {0xA2, 0x04, 0x00, 0x00, 0x81, 0x00, 0x08, 0x00}},
        {"INITIATE_CLEAR", InitiateClear(1), {0xA1, 0x05, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00}},
        {"CHECK_CLEAR_STATUS",
         CheckClearStatus(1),
         {0xA1, 0x06, 0x00, 0x00, 0x01, 0x00, 0x02, 0x00}},
        {"GET_CAPABILITIES", GetCapabilities(0), {0xA1, 0x07, 0x00, 0x00, 0x00, 0x00, 0x18, 0x00}},
    };
    for (const Case &c : cases) {
        uint8_t out[8];
        EncodeSetup(c.setup, out);
        EXPECT_EQ(Bytes(out, out + 8), c.bytes) << c.what;
    }
}

TEST(UsbtmcWire, Capabilities) {
    // Byte 0 is success, bytes 2 and 3 give bcdUSBTMC 0x0100, byte 4's 0x04 decodes as
    // indicatorPulse, and byte 5's 0x01 as TermChar. Bytes 12 and 13 give bcdUSB488, and bytes 14
    // and 15 the USB488 interface and device capabilities.
    Bytes answer = {0x01, 0x00, 0x00, 0x01, 0x04, 0x01, 0, 0, 0, 0, 0, 0,
                    0x00, 0x01, 0x07, 0x0F, 0,    0,    0, 0, 0, 0, 0, 0};
    Capabilities caps = DecodeCapabilities(answer);
    EXPECT_TRUE(caps.valid);
    EXPECT_EQ(caps.bcdUsbtmc, 0x0100);
    EXPECT_TRUE(caps.indicatorPulse);
    EXPECT_FALSE(caps.talkOnly);
    EXPECT_FALSE(caps.listenOnly);
    EXPECT_TRUE(caps.termChar);
    EXPECT_TRUE(caps.usb488);
    EXPECT_EQ(caps.bcdUsb488, 0x0100);
    EXPECT_EQ(caps.usb488Interface, 0x07);
    EXPECT_EQ(caps.usb488Device, 0x0F);

    // Clearing byte 5 turns termChar off and leaves the rest as it was.
    answer[5] = 0x00;  // no TermChar
    EXPECT_FALSE(DecodeCapabilities(answer).termChar);
    // Six bytes are enough for the USBTMC part; no USB488 part then.
    Capabilities six = DecodeCapabilities(Bytes{0x01, 0x00, 0x00, 0x01, 0x00, 0x01});
    EXPECT_TRUE(six.valid);
    EXPECT_TRUE(six.termChar);
    EXPECT_FALSE(six.usb488);
    // Five bytes are too few, and status 0x80 is not success: both are invalid.
    EXPECT_FALSE(DecodeCapabilities(Bytes{0x01, 0x00, 0x00, 0x01, 0x00}).valid);
    EXPECT_FALSE(DecodeCapabilities(Bytes{0x80, 0x00, 0x00, 0x01, 0x00, 0x01}).valid);
}

TEST(UsbtmcWire, WhatFollowsEachAnswerOfAnAbortOrAClear) {
    using Fn = Next (*)(std::span<const uint8_t>);
    struct Case {
        const char *what;
        Fn step;
        Bytes answer;
        Next next;
    };
    // In these cases, an answer shorter than its request's wLength gives Fail: under 2 bytes for
    // an initiate abort, 8 for a check of an abort, 1 for INITIATE_CLEAR, and 2 for its check.
    // 0x80 on an initiate abort means NothingToAbort, and 0x81 gives Fail. A successful bulk-IN
    // abort, or a pending answer with byte 1 set, gives DrainThenPoll.
    const Case cases[] = {
        {"abort out: success", AfterInitiateAbortBulkOut, {0x01, 0x05}, Next::Poll},
        {"abort out: nothing under way",
         AfterInitiateAbortBulkOut,
         {0x80, 0x05},
         Next::NothingToAbort},
        {"abort out: other transfer", AfterInitiateAbortBulkOut, {0x81, 0x05}, Next::Fail},
        {"abort out: short", AfterInitiateAbortBulkOut, {0x01}, Next::Fail},
        {"abort in: success", AfterInitiateAbortBulkIn, {0x01, 0x05}, Next::DrainThenPoll},
        {"abort in: nothing under way",
         AfterInitiateAbortBulkIn,
         {0x80, 0x05},
         Next::NothingToAbort},
        {"abort in: other transfer", AfterInitiateAbortBulkIn, {0x81, 0x05}, Next::Fail},
        {"abort in: empty", AfterInitiateAbortBulkIn, {}, Next::Fail},
        {"check out: pending", AfterCheckAbortBulkOut, {0x02, 0, 0, 0, 0, 0, 0, 0}, Next::Poll},
        {"check out: done", AfterCheckAbortBulkOut, {0x01, 0, 0, 0, 4, 0, 0, 0}, Next::Done},
        {"check out: short", AfterCheckAbortBulkOut, {0x01, 0, 0, 0}, Next::Fail},
        {"check in: pending, data queued",
         AfterCheckAbortBulkIn,
         {0x02, 1, 0, 0, 0, 0, 0, 0},
         Next::DrainThenPoll},
        {"check in: pending", AfterCheckAbortBulkIn, {0x02, 0, 0, 0, 0, 0, 0, 0}, Next::Poll},
        {"check in: done", AfterCheckAbortBulkIn, {0x01, 0, 0, 0, 9, 0, 0, 0}, Next::Done},
        {"check in: failed", AfterCheckAbortBulkIn, {0x80, 0, 0, 0, 0, 0, 0, 0}, Next::Fail},
        {"check in: short", AfterCheckAbortBulkIn, {0x01, 0}, Next::Fail},
        {"clear: success", AfterInitiateClear, {0x01}, Next::Poll},
        {"clear: failed", AfterInitiateClear, {0x80}, Next::Fail},
        {"clear: empty", AfterInitiateClear, {}, Next::Fail},
        {"check clear: pending, data queued", AfterCheckClear, {0x02, 0x01}, Next::DrainThenPoll},
        {"check clear: pending", AfterCheckClear, {0x02, 0x00}, Next::Poll},
        {"check clear: done", AfterCheckClear, {0x01, 0x00}, Next::Done},
        {"check clear: short", AfterCheckClear, {0x02}, Next::Fail},
    };
    for (const Case &c : cases) EXPECT_EQ(c.step(c.answer), c.next) << c.what;
}

}  // namespace

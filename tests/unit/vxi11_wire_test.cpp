// The VXI-11 client's wire format, byte for byte: the calls it encodes, and the replies it
// decodes out of a stream cut into pieces of any size.
#include "visa/builtin/vxi11_wire.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace kelvor::visa::vxi11;
using Bytes = std::vector<uint8_t>;

Bytes Words(std::initializer_list<uint32_t> words) {
    Bytes out;
    for (uint32_t w : words) {
        out.push_back(static_cast<uint8_t>(w >> 24));
        out.push_back(static_cast<uint8_t>(w >> 16));
        out.push_back(static_cast<uint8_t>(w >> 8));
        out.push_back(static_cast<uint8_t>(w));
    }
    return out;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes Text(const std::string &s) { return Bytes(s.begin(), s.end()); }

// The call header every encoder writes (after the record mark).
Bytes CallHeader(uint32_t xid, uint32_t program, uint32_t version, uint32_t procedure) {
    return Words({xid, 0, 2, program, version, procedure, 0, 0, 0, 0});
}

// A payload framed as one record of fragments of at most `fragment` bytes each.
Bytes Record(const Bytes &payload, size_t fragment = 0x7FFFFFFF) {
    Bytes out;
    size_t at = 0;
    do {
        size_t n = payload.size() - at < fragment ? payload.size() - at : fragment;
        bool last = at + n == payload.size();
        Bytes mark = Words({(last ? kLastFragment : 0u) | static_cast<uint32_t>(n)});
        out.insert(out.end(), mark.begin(), mark.end());
        out.insert(out.end(), payload.begin() + at, payload.begin() + at + n);
        at += n;
    } while (at < payload.size());
    return out;
}

// An accepted, successful reply's header (AUTH_NONE verifier).
Bytes ReplyHeader(uint32_t xid) { return Words({xid, 1, 0, 0, 0, 0}); }

Bytes Encoded(size_t size, const uint8_t *buffer) { return Bytes(buffer, buffer + size); }

TEST(Vxi11Wire, GetPortAsksThePortmapperForTheCoreChannelOverTcp) {
    uint8_t out[128];
    size_t n = EncodeGetPort(out, 0x11223344, kCoreProgram, kCoreVersion, kProtocolTcp);
    EXPECT_EQ(Encoded(n, out),
              Record(Cat({CallHeader(0x11223344, 100000, 2, 3), Words({0x0607AF, 1, 6, 0})})));
    EXPECT_EQ(Encoded(4, out), Words({0x80000038}));  // one last fragment of 56 bytes
}

TEST(Vxi11Wire, CreateLinkPadsTheDeviceNameToFourBytes) {
    uint8_t out[128];
    size_t n = EncodeCreateLink(out, 7, 42, false, 0, "inst0");
    EXPECT_EQ(Encoded(n, out), Record(Cat({CallHeader(7, 0x0607AF, 1, 10), Words({42, 0, 0, 5}),
                                           Text("inst0"), Bytes{0, 0, 0}})));
    n = EncodeCreateLink(out, 8, -1, true, 2500, "gpib0,12");  // a multiple of four: no padding
    EXPECT_EQ(Encoded(n, out), Record(Cat({CallHeader(8, 0x0607AF, 1, 10),
                                           Words({0xFFFFFFFFu, 1, 2500, 8}), Text("gpib0,12")})));
}

TEST(Vxi11Wire, DeviceWriteCarriesTheDataPaddedAndTheFlags) {
    uint8_t out[128];
    const Bytes data = Text("*IDN?\n");
    size_t n = EncodeDeviceWrite(out, 9, 3, 1995, 0, kFlagEnd, data);
    EXPECT_EQ(Encoded(n, out), Record(Cat({CallHeader(9, 0x0607AF, 1, 11),
                                           Words({3, 1995, 0, 8, 6}), data, Bytes{0, 0}})));
    EXPECT_EQ(n, kDeviceWriteOverhead + 8);
    n = EncodeDeviceWrite(out, 10, 3, 0, 0, 0, {});
    EXPECT_EQ(Encoded(n, out),
              Record(Cat({CallHeader(10, 0x0607AF, 1, 11), Words({3, 0, 0, 0, 0})})));
}

TEST(Vxi11Wire, DeviceReadClearAndDestroyLink) {
    uint8_t out[128];
    size_t n = EncodeDeviceRead(out, 11, 3, 400, 2000, 0, kFlagTermCharSet, '\n');
    EXPECT_EQ(Encoded(n, out),
              Record(Cat({CallHeader(11, 0x0607AF, 1, 12), Words({3, 400, 2000, 0, 0x80, 10})})));
    n = EncodeDeviceRead(out, 11, 3, 1, 0xFFFFFFFFu, 0, 0, static_cast<char>(0xFF));
    EXPECT_EQ(
        Encoded(n, out),
        Record(Cat({CallHeader(11, 0x0607AF, 1, 12), Words({3, 1, 0xFFFFFFFFu, 0, 0, 0xFF})})));
    n = EncodeGeneric(out, 12, kDeviceClear, 3, 0, 0, 1500);
    EXPECT_EQ(Encoded(n, out),
              Record(Cat({CallHeader(12, 0x0607AF, 1, 15), Words({3, 0, 0, 1500})})));
    n = EncodeLinkOnly(out, 13, kDestroyLink, 3);
    EXPECT_EQ(Encoded(n, out), Record(Cat({CallHeader(13, 0x0607AF, 1, 23), Words({3})})));
    n = EncodeDeviceLock(out, 14, 3, kFlagWaitLock, 700);
    EXPECT_EQ(Encoded(n, out), Record(Cat({CallHeader(14, 0x0607AF, 1, 18), Words({3, 1, 700})})));
}

// The lock calls, and the lock fields of the calls that may meet another link's lock: the
// waitlock flag (bit 0, beside END and TERMCHRSET) and the lock time-out in its own word.
TEST(Vxi11Wire, LockCallsAndTheLockFieldsOfIo) {
    struct Case {
        const char *what;
        size_t size;
        Bytes expected;
    };
    uint8_t out[6][128];
    const Bytes data = Text("A?\n");
    const Case cases[] = {
        {"device_lock, no wait", EncodeDeviceLock(out[0], 20, 5, 0, 0),
         Record(Cat({CallHeader(20, 0x0607AF, 1, 18), Words({5, 0, 0})}))},
        {"device_lock, infinite wait", EncodeDeviceLock(out[1], 21, 5, kFlagWaitLock, 0xFFFFFFFFu),
         Record(Cat({CallHeader(21, 0x0607AF, 1, 18), Words({5, 1, 0xFFFFFFFFu})}))},
        {"device_unlock", EncodeLinkOnly(out[2], 22, kDeviceUnlock, 5),
         Record(Cat({CallHeader(22, 0x0607AF, 1, 19), Words({5})}))},
        {"device_write waiting for a lock",
         EncodeDeviceWrite(out[3], 23, 5, 2000, 1500, kFlagEnd | kFlagWaitLock, data),
         Record(
             Cat({CallHeader(23, 0x0607AF, 1, 11), Words({5, 2000, 1500, 9, 3}), data, Bytes{0}}))},
        {"device_read waiting for a lock",
         EncodeDeviceRead(out[4], 24, 5, 64, 2000, 1500, kFlagWaitLock | kFlagTermCharSet, '\n'),
         Record(Cat({CallHeader(24, 0x0607AF, 1, 12), Words({5, 64, 2000, 1500, 0x81, 10})}))},
        {"device_clear waiting for a lock",
         EncodeGeneric(out[5], 25, kDeviceClear, 5, kFlagWaitLock, 1500, 2000),
         Record(Cat({CallHeader(25, 0x0607AF, 1, 15), Words({5, 1, 1500, 2000})}))},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i)
        EXPECT_EQ(Encoded(cases[i].size, out[i]), cases[i].expected) << cases[i].what;
}

TEST(Vxi11Wire, ACallThatDoesNotFitIsNotEncoded) {
    uint8_t out[kDeviceWriteOverhead + 7];
    const Bytes data(8, 'x');
    EXPECT_EQ(EncodeDeviceWrite(out, 1, 1, 0, 0, kFlagEnd, data), 0u);
    EXPECT_EQ(EncodeDeviceWrite(out, 1, 1, 0, 0, kFlagEnd, Bytes(4, 'x')),
              kDeviceWriteOverhead + 4);
    uint8_t tiny[40];
    EXPECT_EQ(EncodeGetPort(tiny, 1, 1, 1, 6), 0u);
}

// Feeds `stream` to the decoder `step` bytes at a time until it is no longer waiting; returns
// how many bytes it consumed.
size_t FeedInSteps(ReplyDecoder &d, const Bytes &stream, size_t step) {
    size_t used = 0;
    while (used < stream.size() && d.state() == ReplyDecoder::State::Waiting) {
        size_t n = stream.size() - used < step ? stream.size() - used : step;
        size_t taken = d.Feed(std::span<const uint8_t>(stream.data() + used, n));
        used += taken;
        if (taken < n) break;
    }
    return used;
}

TEST(Vxi11Wire, CreateLinkReplyAcrossFragmentsInAnyPieces) {
    const Bytes reply = Record(Cat({ReplyHeader(77), Words({0, 5, 0, 0x10000})}), 5);
    for (size_t step : {1u, 3u, 7u, 1000u}) {
        ReplyDecoder d;
        d.Expect(77, ReplyKind::CreateLink);
        EXPECT_EQ(FeedInSteps(d, reply, step), reply.size()) << step;
        ASSERT_EQ(d.state(), ReplyDecoder::State::Done) << step;
        EXPECT_TRUE(d.Accepted());
        EXPECT_EQ(d.fields().error, 0);
        EXPECT_EQ(d.fields().value, 5u);
        EXPECT_EQ(d.fields().maxRecvSize, 0x10000u);
        EXPECT_FALSE(d.InRecord());
    }
}

// The device's "locked by another link" (11) comes back as the error of a Device_Error reply, of
// a device_write reply and of a device_read reply alike.
TEST(Vxi11Wire, LockedAnswersAreDecoded) {
    struct Case {
        ReplyKind kind;
        Bytes results;
    };
    const Case cases[] = {
        {ReplyKind::DeviceError, Words({11})},
        {ReplyKind::DeviceWrite, Words({11, 0})},
        {ReplyKind::DeviceRead, Words({11, 0, 0})},
    };
    for (const Case &c : cases) {
        ReplyDecoder d;
        d.Expect(90, c.kind);
        const Bytes reply = Record(Cat({ReplyHeader(90), c.results}));
        EXPECT_EQ(FeedInSteps(d, reply, 3), reply.size());
        ASSERT_EQ(d.state(), ReplyDecoder::State::Done);
        EXPECT_EQ(d.fields().error, 11);
    }
}

TEST(Vxi11Wire, GetPortReplyAndAVerifierToSkip) {
    // A verifier of 5 bytes (padded to 8) before the accept status.
    const Bytes reply =
        Record(Cat({Words({9, 1, 0, 1, 5}), Text("abcde"), Bytes{0, 0, 0}, Words({0, 1024})}));
    ReplyDecoder d;
    d.Expect(9, ReplyKind::GetPort);
    EXPECT_EQ(FeedInSteps(d, reply, 1), reply.size());
    ASSERT_EQ(d.state(), ReplyDecoder::State::Done);
    EXPECT_EQ(d.fields().value, 1024u);
}

TEST(Vxi11Wire, ReadDataGoesIntoAShortBufferAndTheRestIsDropped) {
    const Bytes data = Text("Valdmoore,QL713,1\n");  // 18 bytes, 2 of padding
    const Bytes reply =
        Record(Cat({ReplyHeader(5), Words({0, kReasonEnd, 18}), data, Bytes{0, 0}}), 10);
    const Bytes next = Record(Cat({ReplyHeader(6), Words({0})}));
    const Bytes stream = Cat({reply, next});
    for (size_t step : {1u, 4u, 64u}) {
        uint8_t buffer[8] = {};
        ReplyDecoder d;
        d.Expect(5, ReplyKind::DeviceRead, buffer);
        // The decoder stops at the end of the awaited record: the next one stays in the stream.
        EXPECT_EQ(FeedInSteps(d, stream, step), reply.size()) << step;
        ASSERT_EQ(d.state(), ReplyDecoder::State::Done);
        EXPECT_EQ(d.fields().value, kReasonEnd);
        EXPECT_EQ(d.fields().dataLength, 18u);
        EXPECT_EQ(d.fields().stored, 8u);
        EXPECT_EQ(std::string(buffer, buffer + 8), "Valdmoor");
    }
}

TEST(Vxi11Wire, RepliesOfOtherTransactionsAreSkippedWhole) {
    // A late reply of an abandoned read (xid 4, with data) and a call that is no reply (xid 5)
    // come before the awaited reply (xid 5): neither touches the caller's buffer.
    const Bytes late = Record(Cat({ReplyHeader(4), Words({0, kReasonEnd, 4}), Text("OLD\n")}), 6);
    const Bytes call = Record(Cat({Words({5, 0, 2, 0x0607AF, 1, 12, 0, 0, 0, 0})}));
    const Bytes ours = Record(Cat({ReplyHeader(5), Words({0, kReasonEnd, 4}), Text("NEW\n")}));
    const Bytes stream = Cat({late, call, ours});
    uint8_t buffer[16] = {};
    ReplyDecoder d;
    d.Expect(5, ReplyKind::DeviceRead, buffer);
    EXPECT_EQ(FeedInSteps(d, stream, 3), stream.size());
    ASSERT_EQ(d.state(), ReplyDecoder::State::Done);
    EXPECT_EQ(d.skippedRecords(), 2u);
    EXPECT_EQ(d.fields().stored, 4u);
    EXPECT_EQ(std::string(buffer, buffer + 4), "NEW\n");
}

TEST(Vxi11Wire, DirectReceptionFillsTheBufferWithinTheFragment) {
    const Bytes header =
        Cat({Words({kLastFragment | 48}), ReplyHeader(3), Words({0, kReasonEnd, 10})});
    uint8_t buffer[6] = {};
    ReplyDecoder d;
    d.Expect(3, ReplyKind::DeviceRead, buffer);
    EXPECT_TRUE(d.DirectTarget().empty());
    EXPECT_EQ(d.Feed(header), header.size());
    std::span<uint8_t> direct = d.DirectTarget();
    ASSERT_EQ(direct.size(), 6u);  // the buffer is smaller than the data
    EXPECT_EQ(direct.data(), buffer);
    std::memcpy(direct.data(), "abcdef", 6);
    d.DirectFilled(6);
    EXPECT_TRUE(d.DirectTarget().empty());  // full: the rest goes through Feed and is dropped
    EXPECT_TRUE(d.InRecord());
    const Bytes rest = Cat({Text("ghij"), Bytes{0, 0}});
    EXPECT_EQ(d.Feed(rest), rest.size());
    ASSERT_EQ(d.state(), ReplyDecoder::State::Done);
    EXPECT_EQ(d.fields().stored, 6u);
    EXPECT_EQ(std::string(buffer, buffer + 6), "abcdef");
}

TEST(Vxi11Wire, BrokenRepliesAreTold) {
    struct Case {
        const char *what;
        Bytes stream;
        ReplyDecoder::State state;
        bool accepted;
    };
    const Case cases[] = {
        {"record ends inside the results", Record(Cat({ReplyHeader(2), Words({0, 1})})),
         ReplyDecoder::State::Malformed, false},
        {"record ends inside the data",
         Record(Cat({ReplyHeader(2), Words({0, kReasonEnd, 8}), Text("abc")})),
         ReplyDecoder::State::Malformed, false},
        {"a verifier too long", Record(Cat({Words({2, 1, 0, 1, 100000})})),
         ReplyDecoder::State::Malformed, false},
        {"procedure unavailable", Record(Words({2, 1, 0, 0, 0, 3})), ReplyDecoder::State::Done,
         false},
        {"denied: RPC version", Record(Words({2, 1, 1, 0, 2, 2})), ReplyDecoder::State::Done,
         false},
    };
    for (const Case &c : cases) {
        uint8_t buffer[16];
        ReplyDecoder d;
        d.Expect(2, ReplyKind::DeviceRead, buffer);
        FeedInSteps(d, c.stream, 1);
        EXPECT_EQ(d.state(), c.state) << c.what;
        if (c.state == ReplyDecoder::State::Done) {
            EXPECT_EQ(d.Accepted(), c.accepted) << c.what;
        }
    }
}

TEST(Vxi11Wire, AReplyAbandonedBeforeItsRecordBeganLeavesTheStreamInStep) {
    ReplyDecoder d;
    d.Expect(20, ReplyKind::DeviceWrite);
    EXPECT_FALSE(d.InRecord());  // nothing came: the call can be abandoned cleanly
    const Bytes half = Record(Cat({ReplyHeader(20), Words({0, 6})}));
    EXPECT_EQ(d.Feed(std::span<const uint8_t>(half.data(), 10)), 10u);
    EXPECT_TRUE(d.InRecord());  // abandoning now would leave the stream inside a record
    // The next call waits on the same stream: the rest of the old record is skipped.
    d.Expect(21, ReplyKind::DeviceWrite);
    const Bytes rest(half.begin() + 10, half.end());
    const Bytes next = Record(Cat({ReplyHeader(21), Words({0, 3})}));
    EXPECT_EQ(d.Feed(Cat({rest, next})), rest.size() + next.size());
    ASSERT_EQ(d.state(), ReplyDecoder::State::Done);
    EXPECT_EQ(d.fields().value, 3u);
    EXPECT_EQ(d.skippedRecords(), 1u);
}

}  // namespace

// The USBTMC link's behaviour over a small scripted device that speaks USBTMC at the level of
// libusb's transfers (UsbtmcOpenOver): the exact bytes of every bulk-OUT transfer and setup
// packet, the statuses of reads and writes, and the recovery after time-outs, stalls, hostile
// replies and a device that goes away. (The emulated device on a whole USB bus, umockdev, is
// the end-to-end tests' business.)
#include "visa/builtin/usbtmc_link.h"

#include <gtest/gtest.h>
#include <libusb.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "visa/builtin/usbtmc_wire.h"

namespace {

using namespace kelvor::visa;
using Bytes = std::vector<uint8_t>;

// The bulk endpoint addresses handed to UsbtmcOpenOver. OnBulk tells the two directions apart only
// by comparing with kOut, so any other endpoint is served as bulk-IN.
constexpr uint8_t kIn = 0x81;
constexpr uint8_t kOut = 0x02;

// A USBTMC device: messages written to it are answered by `respond`; replies go out as
// REQUEST_DEV_DEP_MSG_IN asks. Faults are switched on by its flags.
struct FakeDevice {
    // Behaviour.
    bool termCharCapable = true;
    // respond is called only once a DEV_DEP_MSG_OUT with EOM set has arrived, and it gets the
    // whole message collected from every transfer so far. Its result is appended to output. The
    // default answers "*IDN?\n" and returns an empty string for anything else, which adds nothing
    // to output.
    std::function<std::string(const std::string &)> respond = [](const std::string &m) {
        return m == "*IDN?\n" ? std::string("VM,QL713B,20000713,2.01\n") : std::string();
    };
    bool silent = false;       // bulk-IN never answers: each read waits its time-out
    bool outTimesOut = false;  // bulk-OUT takes nothing
    // stallIn and stallOut make bulk calls in that direction return LIBUSB_ERROR_PIPE before any
    // byte moves, as a halted endpoint would. gone makes every bulk and control call return
    // LIBUSB_ERROR_NO_DEVICE, but only after the call has been recorded.
    bool stallIn = false;
    bool stallOut = false;
    bool gone = false;
    uint8_t tagSkew = 0;           // replies carry bTag + tagSkew
    uint32_t sizeSkew = 0;         // replies claim TransferSize + sizeSkew
    int pendingChecks = 0;         // CHECK_*_STATUS answers STATUS_PENDING this often first
    bool queuedOnPending = false;  // ... saying data waits on bulk-IN
    bool noShortPacket = false;    // a reply that fills whole packets is not ended by a short one
    bool haltFails = false;        // CLEAR_FEATURE(ENDPOINT_HALT) is not answered
    uint8_t abortInStatus = 0;     // INITIATE_ABORT_BULK_IN answered with this status (0: as due)

    // What the host did.
    std::vector<Bytes> outTransfers;
    // Each control call's eight setup bytes in wire order: bmRequestType, bRequest, then wValue,
    // wIndex and wLength low byte first. Tests compare entries with literal packets.
    std::vector<Bytes> setups;
    // The endpoints passed to ClearHalt, in call order. An endpoint is recorded even when
    // haltFails makes the clear fail.
    std::vector<uint8_t> halts;
    // The timeout of every bulk and control call, including calls refused because the device is
    // gone. Its size therefore counts every call that reached the fake.
    std::vector<unsigned> timeouts;
    // Counts bulk-IN calls past the gone check, including the short packets drained after an abort
    // or a clear.
    int inReads = 0;

    // State.
    std::string message;     // received, its EOM not yet
    std::string output;      // to be sent
    bool requested = false;  // a REQUEST_DEV_DEP_MSG_IN awaits its reply
    // These fields hold the last REQUEST_DEV_DEP_MSG_IN's bTag, TransferSize and termination
    // settings. The next bulk-IN reply is built from them.
    uint8_t requestTag = 0;
    uint32_t requestSize = 0;
    bool requestTerm = false;
    char requestTermChar = 0;
    int shortPackets = 0;  // short packets owed to the host after an abort or a clear

    // The object itself is the context of all three callbacks, so every call the link makes comes
    // back to this instance.
    UsbtmcIo Io() { return UsbtmcIo{this, Bulk, Control, ClearHalt}; }

    static int Bulk(void *context, uint8_t endpoint, uint8_t *data, int length, int *transferred,
                    unsigned int timeoutMs) {
        return static_cast<FakeDevice *>(context)->OnBulk(endpoint, data, length, transferred,
                                                          timeoutMs);
    }
    static int Control(void *context, uint8_t type, uint8_t request, uint16_t value, uint16_t index,
                       uint8_t *data, uint16_t length, unsigned int timeoutMs) {
        return static_cast<FakeDevice *>(context)->OnControl(type, request, value, index, data,
                                                             length, timeoutMs);
    }
    // A failed clear returns LIBUSB_ERROR_OTHER, and the endpoint is still recorded in halts.
    static int ClearHalt(void *context, uint8_t endpoint) {
        FakeDevice *device = static_cast<FakeDevice *>(context);
        device->halts.push_back(endpoint);
        return device->haltFails ? LIBUSB_ERROR_OTHER : 0;
    }

    int OnBulk(uint8_t endpoint, uint8_t *data, int length, int *transferred, unsigned timeout) {
        *transferred = 0;
        timeouts.push_back(timeout);
        // The timeout is recorded before this check. That is why
        // DeviceGoneGivesConnectionLostWithoutFurtherIo can tell from timeouts.size() whether the
        // link still called the device.
        if (gone) return LIBUSB_ERROR_NO_DEVICE;
        if (endpoint == kOut) {
            if (stallOut) return LIBUSB_ERROR_PIPE;
            if (outTimesOut) {
                // The fake sleeps the whole timeout so the host sees real time pass. With libusb's
                // infinite timeout of 0, the sleep is zero and the error comes at once.
                std::this_thread::sleep_for(std::chrono::milliseconds(timeout));
                return LIBUSB_ERROR_TIMEOUT;
            }
            // The raw transfer is kept as sent, header and alignment padding included, so tests
            // can match it byte for byte.
            outTransfers.emplace_back(data, data + length);
            *transferred = length;
            // dwTransferSize is read little-endian from bytes 4 to 7. The top byte is widened to
            // uint32_t before its 24-bit shift.
            uint32_t size = data[4] | data[5] << 8 | data[6] << 16 | uint32_t(data[7]) << 24;
            // MsgID 1 is DEV_DEP_MSG_OUT. Its payload starts after the 12-byte header, and bit 0
            // of byte 8 is EOM. Only at EOM does the collected message go to respond and message
            // start empty again.
            if (data[0] == 1) {
                message.append(reinterpret_cast<char *>(data + 12), size);
                if (data[8] & 1) {
                    output += respond(message);
                    message.clear();
                }
            } else if (data[0] == 2) {
                requested = true;
                requestTag = data[1];
                requestSize = size;
                requestTerm = data[8] & 2;
                requestTermChar = static_cast<char>(data[9]);
            }
            return 0;
        }
        ++inReads;
        if (stallIn) return LIBUSB_ERROR_PIPE;
        // After a successful abort, or a pending answer with data queued, each bulk-IN read owed
        // returns a 3-byte short packet. The tests check that the link drains them until
        // shortPackets reaches 0.
        if (shortPackets > 0) {
            --shortPackets;
            *transferred = 3;  // the stale bytes of an aborted transfer, in a short packet
            return 0;
        }
        // With no request outstanding the read waits its timeout, capped at 3000 ms. A 200 ms read
        // sleeps 200 ms; libusb's infinite 0 sleeps nothing and times out at once.
        if (silent || !requested) {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::min(timeout, 3000u)));
            return LIBUSB_ERROR_TIMEOUT;
        }
        // The reply is bounded by what was asked and what is queued. With requestSize 5 and a
        // 24-byte answer, n is 5 and EOM stays clear, so the rest waits for the next request.
        size_t n = std::min<size_t>(requestSize, output.size());
        // Only a capable device honours the TermChar: it stops just past the first one within n.
        // For "a;1\nb;2\n" with '\n', n becomes 4.
        if (requestTerm && termCharCapable) {
            size_t at = output.find(requestTermChar);
            if (at != std::string::npos && at < n) n = at + 1;
        }
        // EOM marks the reply that empties output. The TermChar bit marks a reply whose last byte
        // is the termination character; "b;2\n" sets both.
        bool eom = n == output.size();
        bool atTerm = requestTerm && termCharCapable && n > 0 && output[n - 1] == requestTermChar;
        // The header is MsgID 2, then bTag plus tagSkew and its complement, so a skew still yields
        // a self-consistent header with a different tag.
        Bytes reply = {2, static_cast<uint8_t>(requestTag + tagSkew),
                       static_cast<uint8_t>(~(requestTag + tagSkew)), 0};
        // TransferSize is claimed as sizeSkew more than the bytes actually carried.
        uint32_t claimed = static_cast<uint32_t>(n) + sizeSkew;
        for (int i = 0; i < 4; ++i) reply.push_back(static_cast<uint8_t>(claimed >> (8 * i)));
        reply.push_back(static_cast<uint8_t>((eom ? 1 : 0) | (atTerm ? 2 : 0)));
        reply.insert(reply.end(), {0, 0, 0});
        reply.insert(reply.end(), output.begin(), output.begin() + static_cast<long>(n));
        while (reply.size() % 4) reply.push_back(0);
        // A buffer too small for the padded reply gets LIBUSB_ERROR_OVERFLOW, leaving output and
        // the request untouched.
        if (reply.size() > static_cast<size_t>(length)) return LIBUSB_ERROR_OVERFLOW;
        std::memcpy(data, reply.data(), reply.size());
        *transferred = static_cast<int>(reply.size());
        // The answer is consumed and the request closed before the noShortPacket branch. The host
        // has the full reply in data yet still sees a timeout status.
        output.erase(0, n);
        requested = false;
        if (noShortPacket) {
            std::this_thread::sleep_for(std::chrono::milliseconds(timeout));
            return LIBUSB_ERROR_TIMEOUT;  // the host waited for more that never came
        }
        return 0;
    }

    int OnControl(uint8_t type, uint8_t request, uint16_t value, uint16_t index, uint8_t *data,
                  uint16_t length, unsigned timeout) {
        // The setup is recorded before the gone check. Only the low bytes of wValue, wIndex and
        // wLength are kept per field, split little-endian.
        setups.push_back({type, request, static_cast<uint8_t>(value),
                          static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(index),
                          static_cast<uint8_t>(index >> 8), static_cast<uint8_t>(length),
                          static_cast<uint8_t>(length >> 8)});
        timeouts.push_back(timeout);
        if (gone) return LIBUSB_ERROR_NO_DEVICE;
        // The answer buffer is zeroed first, so every byte a case does not set reads as 0, such as
        // the unused status fields.
        std::memset(data, 0, length);
        // While pendingChecks lasts, the answer is STATUS_PENDING, with byte 1 set to 1 when
        // queuedOnPending. Each such queued answer owes one short packet on bulk-IN. After that,
        // the answer is the given status.
        auto pendingOr = [&](uint8_t done) {
            if (pendingChecks > 0) {
                --pendingChecks;
                data[0] = usbtmc::kStatusPending;
                data[1] = queuedOnPending ? 1 : 0;
                if (queuedOnPending) ++shortPackets;
            } else {
                data[0] = done;
            }
        };
        switch (request) {
            // GET_CAPABILITIES: status at byte 0, bcdUSBTMC 0x0100 in bytes 2 and 3, and the
            // TermChar bit in byte 5. The return of 0x18 is the 24 bytes transferred.
            case usbtmc::kGetCapabilities:
                data[0] = 1;
                data[3] = 1;  // bcdUSBTMC 1.00
                data[5] = termCharCapable ? 1 : 0;
                return 0x18;
            // The abort succeeds only when a request is outstanding or output is queued; otherwise
            // it answers FAILED. Byte 1 echoes wValue's low byte, which is the bTag of the
            // transfer being aborted.
            case usbtmc::kInitiateAbortBulkIn:
                data[0] =
                    requested || !output.empty() ? usbtmc::kStatusSuccess : usbtmc::kStatusFailed;
                data[1] = static_cast<uint8_t>(value);
                if (abortInStatus != 0) {
                    data[0] = abortInStatus;  // and nothing dropped
                    return 2;
                }
                // A successful abort drops the queued answer and owes exactly one short packet to
                // drain.
                if (data[0] == usbtmc::kStatusSuccess) ++shortPackets;
                requested = false;
                output.clear();
                return 2;
            case usbtmc::kCheckAbortBulkInStatus:
                pendingOr(usbtmc::kStatusSuccess);
                return 8;
            case usbtmc::kInitiateAbortBulkOut:
                data[0] = usbtmc::kStatusSuccess;
                data[1] = static_cast<uint8_t>(value);
                // Aborting bulk-OUT discards any partly received message, so its earlier transfers
                // never reach respond.
                message.clear();
                return 2;
            case usbtmc::kCheckAbortBulkOutStatus:
                pendingOr(usbtmc::kStatusSuccess);
                return 8;
            // INITIATE_CLEAR drops the partial message, the queued answer and any outstanding
            // request. It answers in 1 byte, matching wLength 1 in the link's setup packet.
            case usbtmc::kInitiateClear:
                data[0] = usbtmc::kStatusSuccess;
                message.clear();
                output.clear();
                requested = false;
                return 1;
            case usbtmc::kCheckClearStatus:
                pendingOr(usbtmc::kStatusSuccess);
                return 2;
            // Any other request stalls the control pipe, as an unsupported class request would.
            default:
                return LIBUSB_ERROR_PIPE;
        }
    }

    // The class requests made since the open (GET_CAPABILITIES left out), by bRequest.
    std::vector<int> Requests() const {
        // The codes as the wire tests encode them: 1 and 2 abort bulk-OUT and check it, 3 and 4
        // abort bulk-IN and check it, 5 and 6 clear and check the clear.
        std::vector<int> out;
        for (const Bytes &s : setups)
            if (s[1] != usbtmc::kGetCapabilities) out.push_back(s[1]);
        return out;
    }
};

class UsbtmcLinkTest : public ::testing::Test {
protected:
    // Every test starts with an open link, so setups[0] is the GET_CAPABILITIES of that open.
    void SetUp() override { Open(); }
    void TearDown() override {
        if (link_ != nullptr) UsbtmcClose(link_);
    }
    // Reopening is needed after changing termCharCapable, because the link learns it only from the
    // capabilities answer at open.
    void Open() {
        if (link_ != nullptr) UsbtmcClose(link_);
        ASSERT_EQ(UsbtmcOpenOver(device_.Io(), 0, kIn, kOut, 512, 2000, &link_), kSuccess);
    }

    // written_ is reset so each call reports only its own count.
    ViStatus Write(const std::string &text, uint32_t timeoutMs = 2000) {
        written_ = 0;
        return UsbtmcWrite(link_, reinterpret_cast<const unsigned char *>(text.data()),
                           static_cast<ViUInt32>(text.size()), &written_, timeoutMs);
    }
    ViStatus Read(std::string &text, ViUInt32 count = 256, bool term = false,
                  uint32_t timeoutMs = 2000) {
        // One guard byte past count, set to 0xEE, catches any write beyond the caller's count.
        std::vector<unsigned char> buffer(count + 1, 0xEE);
        ViUInt32 got = 0;
        // The termination character is '\n' in every read; term only decides whether the link uses
        // it.
        ViStatus status = UsbtmcRead(link_, buffer.data(), count, &got, timeoutMs, term, '\n');
        EXPECT_LE(got, count);
        EXPECT_EQ(buffer[count], 0xEE) << "wrote past the caller's count";
        text.assign(reinterpret_cast<char *>(buffer.data()), got);
        return status;
    }

    FakeDevice device_;
    UsbtmcLink *link_ = nullptr;
    ViUInt32 written_ = 0;
};

TEST_F(UsbtmcLinkTest, OpenAsksForTheCapabilities) {
    ASSERT_EQ(device_.setups.size(), 1u);
    // bmRequestType 0xA1 means device-to-host, class and interface; bRequest 7 is
    // GET_CAPABILITIES; wLength 0x18 asks for 24 bytes.
    EXPECT_EQ(device_.setups[0], (Bytes{0xA1, 0x07, 0x00, 0x00, 0x00, 0x00, 0x18, 0x00}));
}

TEST_F(UsbtmcLinkTest, QueryWritesOneMessageAndReadsItsReply) {
    ASSERT_EQ(Write("*IDN?\n"), kSuccess);
    EXPECT_EQ(written_, 6u);
    std::string reply;
    ASSERT_EQ(Read(reply, 400), kSuccess);
    EXPECT_EQ(reply, "VM,QL713B,20000713,2.01\n");
    ASSERT_EQ(device_.outTransfers.size(), 2u);
    // MsgID 1, bTag 1 with its complement 0xFE, size 6, EOM set, then the payload padded with two
    // zeros to 20 bytes.
    EXPECT_EQ(device_.outTransfers[0],
              (Bytes{0x01, 0x01, 0xFE, 0x00, 0x06, 0x00, 0x00, 0x00, 0x01, 0x00,
                     0x00, 0x00, '*',  'I',  'D',  'N',  '?',  '\n', 0x00, 0x00}));
    // REQUEST_DEV_DEP_MSG_IN for the caller's 400 bytes, bTag 2, no termination character.
    EXPECT_EQ(device_.outTransfers[1],
              (Bytes{0x02, 0x02, 0xFD, 0x00, 0x90, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}));
    // A plain exchange makes no class request at all.
    EXPECT_TRUE(device_.Requests().empty());
}

TEST_F(UsbtmcLinkTest, LongWriteIsSplitWithEomOnTheLastTransferOnly) {
    // The message is 2*kUsbtmcChunkBytes + 1808 bytes, and the reply expected below is "got
    // 10000". That puts each full chunk at 4096 bytes.
    std::string data(2 * kUsbtmcChunkBytes + 1808, 'x');
    device_.respond = [](const std::string &m) { return "got " + std::to_string(m.size()) + "\n"; };
    ASSERT_EQ(Write(data), kSuccess);
    EXPECT_EQ(written_, data.size());
    ASSERT_EQ(device_.outTransfers.size(), 3u);
    const uint32_t sizes[] = {kUsbtmcChunkBytes, kUsbtmcChunkBytes, 1808};
    for (int i = 0; i < 3; ++i) {
        const Bytes &t = device_.outTransfers[i];
        // bTags run 1, 2, 3, each followed by its one's complement.
        EXPECT_EQ(t[1], i + 1);
        EXPECT_EQ(t[2], static_cast<uint8_t>(~(i + 1)));
        EXPECT_EQ(uint32_t(t[4] | t[5] << 8 | t[6] << 16), sizes[i]);
        // Only the third transfer carries EOM; the device answers only after it.
        EXPECT_EQ(t[8], i == 2 ? 1 : 0);
        EXPECT_EQ(t.size(), 12 + sizes[i]);
    }
    std::string reply;
    ASSERT_EQ(Read(reply), kSuccess);
    EXPECT_EQ(reply, "got 10000\n");
}

TEST_F(UsbtmcLinkTest, BinaryReplyEndsWithEomAndMayHoldLineFeeds) {
    // The frame holds 0x0A bytes in the middle. With term off, the read ends at EOM and keeps
    // them.
    const std::string frame("\x02\x0A\x00\x10\x0A\x03", 6);
    device_.respond = [&](const std::string &) { return frame; };
    ASSERT_EQ(Write(std::string("\x02\x01\x03", 3)), kSuccess);
    std::string reply;
    ASSERT_EQ(Read(reply, 64), kSuccess);
    EXPECT_EQ(reply, frame);
}

// A device that ends a reply of whole packets without a zero-length packet: the host's transfer
// waits until the deadline, and the reply, complete by its header, is taken as it stands.
TEST_F(UsbtmcLinkTest, CompleteReplyWithoutItsShortPacketIsTakenAtTheDeadline) {
    device_.noShortPacket = true;
    ASSERT_EQ(Write("*IDN?\n"), kSuccess);
    std::string reply;
    // The device sends the complete reply, then the call times out after 150 ms. The link still
    // returns the data with kSuccess.
    ASSERT_EQ(Read(reply, 400, false, 150), kSuccess);
    EXPECT_EQ(reply, "VM,QL713B,20000713,2.01\n");
    EXPECT_TRUE(device_.Requests().empty()) << "nothing to abort";
}

TEST_F(UsbtmcLinkTest, ReadEndsAtTheCountAndTheRestFollows) {
    ASSERT_EQ(Write("*IDN?\n"), kSuccess);
    std::string first, rest;
    // Count 5 gives kSuccessMaxCount, and byte 4 of the request shows only 5 bytes were asked. The
    // remaining 19 stay queued on the device.
    ASSERT_EQ(Read(first, 5), kSuccessMaxCount);
    EXPECT_EQ(first, "VM,QL");
    EXPECT_EQ(device_.outTransfers.back()[4], 5);  // asked for 5 bytes only
    ASSERT_EQ(Read(rest, 100), kSuccess);
    EXPECT_EQ(first + rest, "VM,QL713B,20000713,2.01\n");
}

TEST_F(UsbtmcLinkTest, TermCharAskedOfADeviceThatSupportsIt) {
    device_.respond = [](const std::string &) { return std::string("a;1\nb;2\n"); };
    ASSERT_EQ(Write("X?\n"), kSuccess);
    std::string line;
    // The first reply ends at '\n' without EOM and is reported as kSuccessTermChar. The second
    // ends at '\n' with EOM, and EOM wins as kSuccess.
    ASSERT_EQ(Read(line, 100, true), kSuccessTermChar);
    EXPECT_EQ(line, "a;1\n");
    const Bytes &request = device_.outTransfers.back();
    EXPECT_EQ(request[8], 0x02);  // TermCharEnabled
    EXPECT_EQ(request[9], '\n');
    ASSERT_EQ(Read(line, 100, true), kSuccess);  // the message's end at the character
    EXPECT_EQ(line, "b;2\n");
}

TEST_F(UsbtmcLinkTest, TermCharLookedForByTheHostWhenTheDeviceCannot) {
    device_.termCharCapable = false;
    Open();
    device_.respond = [](const std::string &) { return std::string("a;1\nb;2\n"); };
    ASSERT_EQ(Write("X?\n"), kSuccess);
    std::string line;
    ASSERT_EQ(Read(line, 100, true), kSuccessTermChar);
    EXPECT_EQ(line, "a;1\n");
    // Byte 8 is 0 here, so the device sends all 8 bytes with EOM. The host splits them at '\n' and
    // keeps "b;2\n".
    EXPECT_EQ(device_.outTransfers.back()[8], 0x00);  // not asked of the device
    size_t transfers = device_.outTransfers.size();
    ASSERT_EQ(Read(line, 100, true), kSuccess);
    EXPECT_EQ(line, "b;2\n");
    EXPECT_EQ(device_.outTransfers.size(), transfers) << "the rest came from what was kept";
}

TEST_F(UsbtmcLinkTest, TagsRollOverAndSkipZero) {
    device_.respond = [](const std::string &) { return std::string("1\n"); };
    std::string reply;
    for (int i = 0; i < 140; ++i) {  // 280 transfers
        ASSERT_EQ(Write("Q?\n"), kSuccess);
        ASSERT_EQ(Read(reply), kSuccess);
        ASSERT_EQ(reply, "1\n");
    }
    ASSERT_EQ(device_.outTransfers.size(), 280u);
    for (size_t i = 0; i < device_.outTransfers.size(); ++i) {
        // Transfer index 254 carries bTag 255 and index 255 carries 1. Zero is skipped, so the
        // period is 255.
        uint8_t expected = static_cast<uint8_t>(i % 255 + 1);
        ASSERT_EQ(device_.outTransfers[i][1], expected) << i;
    }
}

TEST_F(UsbtmcLinkTest, TimedOutReadAbortsTheTransferAndTheLateAnswerIsDropped) {
    device_.respond = [](const std::string &) { return std::string("LATE\n"); };
    ASSERT_EQ(Write("SLOW?\n"), kSuccess);
    device_.silent = true;  // the answer is not ready in time
    std::string reply;
    auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(Read(reply, 100, false, 200), kErrorTimeout);
    device_.silent = false;
    auto took = std::chrono::steady_clock::now() - start;
    // The time allowed is the read's 200 ms, plus kRecoveryMs for the abort, plus 300 ms of slack.
    EXPECT_LT(took, std::chrono::milliseconds(200 + kRecoveryMs + 300));
    // The last OUT transfer is the REQUEST_DEV_DEP_MSG_IN the abort must name.
    uint8_t tag = device_.outTransfers.back()[1];
    // INITIATE_ABORT_BULK_IN with the request's bTag and bulk-IN, the short packet read, then
    // CHECK_ABORT_BULK_IN_STATUS.
    ASSERT_GE(device_.setups.size(), 3u);
    // 0xA2 is a class request to an endpoint. wValue carries the request's bTag and wIndex the
    // bulk-IN address; wLength is 2, then 8 for the check.
    EXPECT_EQ(device_.setups[1], (Bytes{0xA2, 0x03, tag, 0x00, kIn, 0x00, 0x02, 0x00}));
    EXPECT_EQ(device_.setups[2], (Bytes{0xA2, 0x04, 0x00, 0x00, kIn, 0x00, 0x08, 0x00}));
    EXPECT_EQ(device_.Requests(), (std::vector<int>{3, 4}));

    // The next exchange gets its own answer. The abort ended the transfer, not the answer
    // (a device may queue it afterwards): the device is cleared before the next message goes.
    device_.respond = [](const std::string &m) { return m == "A?\n" ? "A\n" : "?\n"; };
    size_t before = device_.outTransfers.size();
    ASSERT_EQ(Write("A?\n"), kSuccess);
    // Before sending, the write clears the device (5 then 6), then sends exactly one transfer, the
    // new message.
    EXPECT_EQ(device_.Requests(), (std::vector<int>{3, 4, 5, 6}));
    ASSERT_EQ(device_.outTransfers.size(), before + 1);
    ASSERT_EQ(Read(reply), kSuccess);
    EXPECT_EQ(reply, "A\n");
    EXPECT_EQ(device_.Requests(), (std::vector<int>{3, 4, 5, 6})) << "cleared once";
}

TEST_F(UsbtmcLinkTest, AbortWaitsOutStatusPendingAndDrainsWhatIsQueued) {
    device_.respond = [](const std::string &) { return std::string("LATE\n"); };
    device_.silent = true;
    device_.pendingChecks = 2;
    device_.queuedOnPending = true;
    ASSERT_EQ(Write("SLOW?\n"), kSuccess);
    std::string reply;
    ASSERT_EQ(Read(reply, 100, false, 100), kErrorTimeout);
    // Trace: the abort succeeds, owing one short packet. Two pending checks with data queued owe
    // two more, and the third check succeeds, giving 3, 4, 4, 4. The link must read all three
    // packets.
    EXPECT_EQ(device_.Requests(), (std::vector<int>{3, 4, 4, 4}));
    EXPECT_EQ(device_.shortPackets, 0) << "every queued short packet was read";
}

TEST_F(UsbtmcLinkTest, AbortTheDeviceTurnsDownIsReplacedByAClear) {
    device_.respond = [](const std::string &) { return std::string("LATE\n"); };
    device_.silent = true;
    device_.abortInStatus = usbtmc::kStatusTransferNotInProgress;
    ASSERT_EQ(Write("SLOW?\n"), kSuccess);
    std::string reply;
    ASSERT_EQ(Read(reply, 100, false, 100), kErrorTimeout);
    // TRANSFER_NOT_IN_PROGRESS ends the abort without a check (no 4). The clear (5, 6) that
    // follows empties the late answer the fake kept.
    EXPECT_EQ(device_.Requests(), (std::vector<int>{3, 5, 6}));
    device_.silent = false;
    device_.respond = [](const std::string &) { return std::string("A\n"); };
    ASSERT_EQ(Write("A?\n"), kSuccess);
    ASSERT_EQ(Read(reply), kSuccess);
    EXPECT_EQ(reply, "A\n");
}

TEST_F(UsbtmcLinkTest, EveryTransferGetsTheTimeLeftOfOneDeadline) {
    device_.timeouts.clear();
    ASSERT_EQ(Write("*IDN?\n", 700), kSuccess);
    std::string reply;
    ASSERT_EQ(Read(reply, 400, false, 700), kSuccess);
    ASSERT_FALSE(device_.timeouts.empty());
    for (unsigned t : device_.timeouts) {
        // Both the write and the read run against one 700 ms deadline; each call gets what remains
        // of it.
        EXPECT_GT(t, 0u);  // libusb's 0 would mean no limit at all
        EXPECT_LE(t, 700u);
    }
    // The infinite time-out is libusb's 0.
    device_.timeouts.clear();
    ASSERT_EQ(Write("*IDN?\n", 0xFFFFFFFFu), kSuccess);
    ASSERT_EQ(Read(reply, 400, false, 0xFFFFFFFFu), kSuccess);
    // 0xFFFFFFFF maps to 0 on every bulk and control call alike.
    for (unsigned t : device_.timeouts) EXPECT_EQ(t, 0u);
}

TEST_F(UsbtmcLinkTest, FailedWriteAbortsBulkOut) {
    device_.outTimesOut = true;
    // The OUT transfer waits out its 100 ms, nothing is counted as written, and recovery follows:
    // abort bulk-OUT, check it, then clear bulk-OUT's halt.
    ASSERT_EQ(Write("*RST\n", 100), kErrorTimeout);
    EXPECT_EQ(written_, 0u);
    ASSERT_GE(device_.setups.size(), 3u);
    // INITIATE_ABORT_BULK_OUT names bTag 1, the failed transfer, and wIndex kOut.
    EXPECT_EQ(device_.setups[1], (Bytes{0xA2, 0x01, 0x01, 0x00, kOut, 0x00, 0x02, 0x00}));
    EXPECT_EQ(device_.setups[2], (Bytes{0xA2, 0x02, 0x00, 0x00, kOut, 0x00, 0x08, 0x00}));
    EXPECT_EQ(device_.halts, (std::vector<uint8_t>{kOut}));
    device_.outTimesOut = false;
    ASSERT_EQ(Write("*IDN?\n"), kSuccess);
    EXPECT_EQ(device_.outTransfers.back()[1], 2) << "a new bTag after the aborted one";
}

TEST_F(UsbtmcLinkTest, FailedWriteAfterPartOfTheMessageClearsTheDeviceBeforeTheNext) {
    std::string data(kUsbtmcChunkBytes + 10, 'x');
    size_t calls = 0;
    // The second transfer of the message is not taken.
    FakeDevice &d = device_;
    UsbtmcIo io = d.Io();
    struct Wrap {
        FakeDevice *device;
        size_t *calls;
    } wrap{&d, &calls};
    // All three callbacks get the same context, so each must unwrap Wrap to reach the device, not
    // only bulk.
    io.context = &wrap;
    io.bulk = [](void *c, uint8_t ep, uint8_t *data, int length, int *transferred,
                 unsigned timeout) {
        Wrap *w = static_cast<Wrap *>(c);
        // Only the second OUT call fails. The third, the later "*IDN?\n", passes through because
        // calls keeps counting.
        if (ep == kOut && ++*w->calls == 2) {
            *transferred = 0;
            return static_cast<int>(LIBUSB_ERROR_TIMEOUT);
        }
        return FakeDevice::Bulk(w->device, ep, data, length, transferred, timeout);
    };
    io.control = [](void *c, uint8_t type, uint8_t request, uint16_t value, uint16_t index,
                    uint8_t *data, uint16_t length, unsigned timeout) {
        return FakeDevice::Control(static_cast<Wrap *>(c)->device, type, request, value, index,
                                   data, length, timeout);
    };
    io.clearHalt = [](void *c, uint8_t ep) {
        return FakeDevice::ClearHalt(static_cast<Wrap *>(c)->device, ep);
    };
    UsbtmcClose(link_);
    // The link is reopened over the wrapped callbacks; its GET_CAPABILITIES still reaches the
    // device.
    ASSERT_EQ(UsbtmcOpenOver(io, 0, kIn, kOut, 512, 2000, &link_), kSuccess);
    ASSERT_EQ(Write(data), kErrorTimeout);
    EXPECT_EQ(written_, kUsbtmcChunkBytes);
    // The failure itself only aborts (1, 2). The clear (5, 6) is deferred to the start of the next
    // call, which drops the first chunk still held as a partial message.
    EXPECT_EQ(device_.Requests(), (std::vector<int>{1, 2}));  // the transfer aborted
    // The device holds half a message: the next call clears it first.
    device_.respond = [](const std::string &m) { return m == "*IDN?\n" ? "ok\n" : "bad\n"; };
    ASSERT_EQ(Write("*IDN?\n"), kSuccess);
    EXPECT_EQ(device_.Requests(), (std::vector<int>{1, 2, 5, 6}));
    std::string reply;
    ASSERT_EQ(Read(reply), kSuccess);
    EXPECT_EQ(reply, "ok\n");
}

// Replies that fail their checks: the I/O error, and the device cleared (INITIATE_CLEAR,
// CHECK_CLEAR_STATUS, the halt of bulk-OUT cleared) so that nothing of them is read later.
TEST_F(UsbtmcLinkTest, HostileRepliesClearTheDevice) {
    struct Case {
        const char *what;
        uint8_t tagSkew;
        uint32_t sizeSkew;
    };
    // A skewed bTag, TransferSize 32 for 24 carried bytes, and TransferSize 1024 against 100
    // requested.
    const Case cases[] = {{"another bTag", 1, 0},
                          {"TransferSize beyond the data", 0, 8},
                          {"TransferSize beyond the request", 0, 1000}};
    for (const Case &c : cases) {
        // A fresh device and link per case keep setups[1] the first class request and halts empty.
        device_ = FakeDevice{};
        Open();
        device_.tagSkew = c.tagSkew;
        device_.sizeSkew = c.sizeSkew;
        ASSERT_EQ(Write("*IDN?\n"), kSuccess) << c.what;
        std::string reply;
        EXPECT_EQ(Read(reply, 100), kErrorIo) << c.what;
        EXPECT_EQ(reply, "") << c.what;
        EXPECT_EQ(device_.Requests(), (std::vector<int>{5, 6})) << c.what;
        // INITIATE_CLEAR: 0xA1 addresses the interface, bRequest 5, wIndex 0 is interface 0, and
        // wLength is 1.
        EXPECT_EQ(device_.setups[1], (Bytes{0xA1, 0x05, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00}));
        EXPECT_EQ(device_.halts, (std::vector<uint8_t>{kOut})) << c.what;
        device_.tagSkew = 0;
        device_.sizeSkew = 0;
        ASSERT_EQ(Write("*IDN?\n"), kSuccess) << c.what;
        ASSERT_EQ(Read(reply, 100), kSuccess) << c.what;
        EXPECT_EQ(reply, "VM,QL713B,20000713,2.01\n") << c.what;
    }
}

TEST_F(UsbtmcLinkTest, StallClearsTheHaltAndGivesTheIoError) {
    device_.stallIn = true;
    ASSERT_EQ(Write("*IDN?\n"), kSuccess);
    std::string reply;
    EXPECT_EQ(Read(reply), kErrorIo);
    ASSERT_FALSE(device_.halts.empty());
    // The IN stall is answered by clearing bulk-IN's halt first; the OUT stall below clears
    // bulk-OUT's.
    EXPECT_EQ(device_.halts[0], kIn);
    device_.stallIn = false;
    device_.stallOut = true;
    EXPECT_EQ(Write("*IDN?\n"), kErrorIo);
    EXPECT_EQ(device_.halts.back(), kOut);
}

TEST_F(UsbtmcLinkTest, DeviceGoneGivesConnectionLostWithoutFurtherIo) {
    ASSERT_EQ(Write("*IDN?\n"), kSuccess);
    device_.gone = true;
    std::string reply;
    EXPECT_EQ(Read(reply), kErrorConnectionLost);
    size_t transfers = device_.timeouts.size();
    EXPECT_EQ(Write("*IDN?\n"), kErrorConnectionLost);
    EXPECT_EQ(Read(reply), kErrorConnectionLost);
    EXPECT_EQ(UsbtmcDiscardInput(link_, 1000), kErrorConnectionLost);
    // After the loss, none of the three calls reaches the device: no new timeouts are recorded.
    EXPECT_EQ(device_.timeouts.size(), transfers);
}

TEST_F(UsbtmcLinkTest, DiscardClearsOnlyWhenTheDeviceMayHoldOutput) {
    ASSERT_EQ(Write("*IDN?\n"), kSuccess);
    std::string reply;
    ASSERT_EQ(Read(reply), kSuccess);
    ASSERT_EQ(UsbtmcDiscardInput(link_, 1000), kSuccess);
    EXPECT_TRUE(device_.Requests().empty()) << "a whole message was read: nothing to clear";

    ASSERT_EQ(Write("*IDN?\n"), kSuccess);
    // Reading only 4 bytes leaves 20 on the device, so the discard must clear it (5, 6), and the
    // fake's output ends empty.
    ASSERT_EQ(Read(reply, 4), kSuccessMaxCount);
    ASSERT_EQ(UsbtmcDiscardInput(link_, 1000), kSuccess);
    EXPECT_EQ(device_.Requests(), (std::vector<int>{5, 6}));
    EXPECT_TRUE(device_.output.empty());
}

TEST_F(UsbtmcLinkTest, ClearPollsWhilePendingAndDrainsQueuedData) {
    device_.pendingChecks = 3;
    device_.queuedOnPending = true;
    ASSERT_EQ(UsbtmcClear(link_, 1000), kSuccess);
    // The three pending answers with data queued owe three short packets, read as three bulk-IN
    // reads; the fourth check is done. The clear ends by clearing bulk-OUT's halt.
    EXPECT_EQ(device_.Requests(), (std::vector<int>{5, 6, 6, 6, 6}));
    EXPECT_EQ(device_.inReads, 3);
    EXPECT_EQ(device_.halts, (std::vector<uint8_t>{kOut}));
}

// The device confirmed the clear: a halt that does not clear afterwards does not undo it, nor
// leave the clear owed to every later call.
TEST_F(UsbtmcLinkTest, ClearStandsWhenTheHaltDoesNotClear) {
    device_.haltFails = true;
    ASSERT_EQ(UsbtmcClear(link_, 1000), kSuccess);
    ASSERT_EQ(Write("*IDN?\n"), kSuccess);
    std::string reply;
    ASSERT_EQ(Read(reply), kSuccess);
    // Only the clear's own 5 and 6 appear; the later write and read add no clear.
    EXPECT_EQ(device_.Requests(), (std::vector<int>{5, 6}));
}

TEST_F(UsbtmcLinkTest, ClearThatStaysPendingEndsWithTheDeadline) {
    // The device stays pending far beyond any deadline, so only the 150 ms limit ends the clear.
    device_.pendingChecks = 1 << 30;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(UsbtmcClear(link_, 150), kErrorTimeout);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(150 + 300));
    // Owed: the next call clears first (the device answers now).
    device_.pendingChecks = 0;
    // Only requests made after this point are compared below.
    size_t before = device_.Requests().size();
    ASSERT_EQ(Write("*IDN?\n"), kSuccess);
    std::vector<int> requests = device_.Requests();
    EXPECT_EQ(std::vector<int>(requests.begin() + static_cast<long>(before), requests.end()),
              (std::vector<int>{5, 6}));
}

}  // namespace

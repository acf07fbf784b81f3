/*
 * Checks how the firmware update sends an image file: the file is cut into 128-byte blocks, each
 * sent as a frame with an 8-byte header and acknowledged before the next goes. The first block
 * shorter than 128 bytes, empty if need be, carries the last-block flag. Only the QL713B then gets
 * a closing 0E 00 frame, which waits for no reply. Write or read failures, adapter replies,
 * refused blocks and a progress callback answering non-zero stop the update with a status; after
 * every run the file must be closed and the exchange lock free.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "diag/firmware_update.h"
#include "fixtures.h"
#include "kelvor.h"
#include "visa/visa_types.h"

using namespace kelvor;
using testing_support::Bytes;
using testing_support::IsOpenHere;
using testing_support::ExchangeLockIsFree;

namespace {

// One resource serves every test; block frames are matched on it by prefix and its writes are read
// back.
constexpr char kRes[] = "TCPIP0::192.168.1.50::inst0::INSTR";
// Every block frame starts with these two bytes, so one prefix script answers all blocks. In
// kAccepted, byte 2 = 1 lets the next block go; 0 and 2 there are refusals.
const std::string kBlockPrefix = Bytes({0x0C, 0x00});
const std::string kAccepted = Bytes({0x0C, 0x00, 0x01, 0x00});
// This is the closing frame the QL713B gets after the last block.
const std::string kFinish = Bytes({0x0E, 0x00});

// The frame the instrument must receive for one block, written out field by field.
std::string ExpectedFrame(const std::string &data, bool last) {
    // The checksum is the plain byte sum, big-endian in header bytes 4–5 after the big-endian
    // length in bytes 2–3. For example "abc" sums 97 + 98 + 99 = 294 = 0x0126, giving 01 26. Byte
    // 7 is 1 on the last block only.
    unsigned sum = 0;
    for (unsigned char c : data) sum += c;
    const int n = static_cast<int>(data.size());
    return Bytes({0x0C, 0x00, n >> 8, n & 0xFF, int(sum >> 8) & 0xFF, int(sum & 0xFF), 0,
                  last ? 1 : 0}) +
           data;
}

// Image content that differs from byte to byte and from block to block.
std::string Image(size_t size) {
    std::string bytes(size, '\0');
    // The i / 128 term keeps blocks apart. Since 37 · 256 is a multiple of 256, byte i and byte i
    // + 256 would be equal without it; with it they differ by 2.
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 37 + i / 128 + 5) & 0xFF);
    return bytes;
}


class FirmwareUpdate : public testing_support::InstrumentTest {
protected:
    // Image files are removed before the base TearDown. Looped cases call SetUp again without
    // TearDown, so every case's file stays until the test ends.
    void TearDown() override {
        for (const auto &file : files_) std::filesystem::remove(file);
        InstrumentTest::TearDown();
    }

    // Names are unique per process and per file written, so looped cases never overwrite one
    // another's image.
    std::string WriteImage(const std::string &bytes) {
        auto path = std::filesystem::path(::testing::TempDir()) /
                    ("kelvor_image_" + std::to_string(::getpid()) + "_" +
                     std::to_string(files_.size()) + ".bin");
        std::FILE *file = std::fopen(path.string().c_str(), "wb");
        // EXPECT is used rather than ASSERT because ASSERT cannot be used in a function returning
        // a value; a failed open is recorded and the path still returned.
        EXPECT_NE(file, nullptr);
        if (file) {
            // An empty image still leaves an empty file, which the 0-byte case needs.
            if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), file);
            std::fclose(file);
        }
        // The path is recorded even when the open failed, so TearDown tries every path.
        files_.push_back(path);
        return path.string();
    }

    std::vector<std::filesystem::path> files_;
};

TEST_F(FirmwareUpdate, TheImageGoesOutInAcknowledgedBlocksOf128Bytes) {
    struct Case {
        size_t size;
        std::vector<std::pair<size_t, bool>> blocks;  // data length, last-block flag
    };
    // A size that is a multiple of 128 ends with an empty last block: 128 bytes give a full block
    // with flag 0, then a 0-byte block with flag 1. 300 bytes give 128 + 128 + 44.
    const Case cases[] = {
        {0, {{0, true}}},
        {1, {{1, true}}},
        {127, {{127, true}}},
        {128, {{128, false}, {0, true}}},
        {129, {{128, false}, {1, true}}},
        {256, {{128, false}, {128, false}, {0, true}}},
        {256 + 5, {{128, false}, {128, false}, {5, true}}},
        {300, {{128, false}, {128, false}, {44, true}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("image of " + std::to_string(c.size) + " bytes");
        // Each case reruns the fixture's SetUp before installing its instrument.
        SetUp();
        InstrumentRecord &record = Install(kRes, "QL712");
        visa.OnWritePrefix(kRes, kBlockPrefix, kAccepted);
        const std::string image = Image(c.size);
        const std::string path = WriteImage(image);

        ASSERT_EQ(KELVOR_OnlineUpdate(record.session, path.c_str()), 0);

        std::vector<std::string> expected;
        size_t offset = 0;
        for (auto [n, last] : c.blocks) {
            expected.push_back(ExpectedFrame(image.substr(offset, n), last));
            offset += n;
        }
        // This guards the case table itself: its block lengths must add up to the image size.
        ASSERT_EQ(offset, c.size);
        EXPECT_EQ(visa.Writes(kRes), expected);
        // Once the call returns, the image file must be closed and the exchange lock released.
        EXPECT_FALSE(IsOpenHere(path));
        EXPECT_TRUE(ExchangeLockIsFree());
    }
}

TEST_F(FirmwareUpdate, HeaderFieldsAreBigEndianBehindALittleEndianCode) {
    InstrumentRecord &record = Install(kRes, "QL710");
    visa.OnWritePrefix(kRes, kBlockPrefix, kAccepted);

    // Three bytes give length 00 03 and sum 01 26 (294) after the 0C 00 code, with flag 1.
    ASSERT_EQ(KELVOR_OnlineUpdate(record.session, WriteImage("abc").c_str()), 0);
    EXPECT_EQ(visa.Writes(kRes),
              std::vector<std::string>{Bytes({0x0C, 0, 0, 3, 0x01, 0x26, 0, 1, 'a', 'b', 'c'})});

    visa.ClearCalls();
    // A full block of 0xFF is not the last, so a 0-byte block with flag 1 and a zero sum follows
    // it.
    ASSERT_EQ(KELVOR_OnlineUpdate(record.session, WriteImage(std::string(128, '\xFF')).c_str()), 0);
    const std::vector<std::string> writes = visa.Writes(kRes);
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[0].substr(0, 8), Bytes({0x0C, 0, 0, 0x80, 0x7F, 0x80, 0, 0}));  // sum 32640
    // 8 header bytes plus 128 data bytes make 136; the sum 32640 is 0x7F80.
    EXPECT_EQ(writes[0].size(), 136u);
    EXPECT_EQ(writes[1], Bytes({0x0C, 0, 0, 0, 0, 0, 0, 1}));
}

TEST_F(FirmwareUpdate, ARefusedBlockStopsTheUpdate) {
    // Byte 2 = 0 and byte 2 = 2 are both refusals and both give KELVOR_E_UPDATE_CHECK.
    for (int refusal : {0, 2}) {
        SCOPED_TRACE("reply byte 2 = " + std::to_string(refusal));
        SetUp();
        InstrumentRecord &record = Install(kRes, "QL713B");
        // The first block is accepted once; the next script then answers every later block with
        // the refusal.
        visa.OnWritePrefix(kRes, kBlockPrefix, kAccepted, 1);
        visa.OnWritePrefix(kRes, kBlockPrefix, Bytes({0x0C, 0, refusal, 0}));
        const std::string image = Image(300);
        const std::string path = WriteImage(image);

        EXPECT_EQ(KELVOR_OnlineUpdate(record.session, path.c_str()), KELVOR_E_UPDATE_CHECK);
        // The second block is refused: the third and the closing frame are not sent.
        EXPECT_EQ(visa.Writes(kRes),
                  (std::vector<std::string>{ExpectedFrame(image.substr(0, 128), false),
                                            ExpectedFrame(image.substr(128, 128), false)}));
        // Stopping midway still closes the file and frees the lock.
        EXPECT_FALSE(IsOpenHere(path));
        EXPECT_TRUE(ExchangeLockIsFree());
    }
}

TEST_F(FirmwareUpdate, AFailedExchangeStopsTheUpdateWithItsStatus) {
    struct Case {
        const char *what;
        const char *function;  // "" when the instrument answers FF FF FF FF instead
        int32_t expected;
    };
    const Case cases[] = {
        {"write fails", "viWrite", KELVOR_E_SEND_FAIL},
        {"read fails", "viRead", KELVOR_E_RECEIVE_FAIL},
        {"adapter reply", "", KELVOR_E_ADAPTER},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        InstrumentRecord &record = Install(kRes, "QL713B");
        // The first block's exchange succeeds; the second meets the failure set up here.
        visa.OnWritePrefix(kRes, kBlockPrefix, kAccepted, 1);
        if (*c.function)
            visa.Fail(c.function, visa::kErrorIo, kRes, 1, 1);
        else
            visa.OnWritePrefix(kRes, kBlockPrefix, Bytes({0xFF, 0xFF, 0xFF, 0xFF}));
        // Later blocks would be accepted, so the update stops because of the second block's
        // failure and not for want of a reply.
        visa.OnWritePrefix(kRes, kBlockPrefix, kAccepted);
        const std::string path = WriteImage(Image(300));

        EXPECT_EQ(KELVOR_OnlineUpdate(record.session, path.c_str()), c.expected);
        EXPECT_EQ(visa.Writes(kRes).size(), 2u);  // the second block failed; nothing followed
        EXPECT_FALSE(IsOpenHere(path));
        EXPECT_TRUE(ExchangeLockIsFree());
    }
}

TEST_F(FirmwareUpdate, OnlyTheQl713bGetsTheClosingFrame) {
    for (const char *model : {"QL710", "QL710B", "QL711", "QL712", "QL713", "QL713B", "QL713H"}) {
        SCOPED_TRACE(model);
        SetUp();
        InstrumentRecord &record = Install(kRes, model);
        visa.OnWritePrefix(kRes, kBlockPrefix, kAccepted);
        const std::string image = Image(129);
        ASSERT_EQ(KELVOR_OnlineUpdate(record.session, WriteImage(image).c_str()), 0);

        std::vector<std::string> expected = {ExpectedFrame(image.substr(0, 128), false),
                                             ExpectedFrame(image.substr(128), true)};
        // Only the QL713B gets the closing frame.
        const bool closes = std::string(model) == "QL713B";
        if (closes) expected.push_back(kFinish);
        EXPECT_EQ(visa.Writes(kRes), expected);
        // The closing frame waits for no reply; the instrument is held from the first block to
        // the end.
        const std::vector<scripted::Call> calls = visa.CallsFor(kRes);
        ASSERT_GE(calls.size(), 3u);
        EXPECT_EQ(calls.front().function, "viLock");
        // For the QL713B no read follows the closing write; for the other models the last call
        // before the unlock is the last block's acknowledgement read.
        EXPECT_EQ(calls[calls.size() - 2].function, closes ? "viWrite" : "viRead");
        EXPECT_EQ(calls.back().function, "viUnlock");
    }
}

TEST_F(FirmwareUpdate, AFailingClosingFrameDoesNotSpoilTheUpdate) {
    InstrumentRecord &record = Install(kRes, "QL713B");
    visa.OnWritePrefix(kRes, kBlockPrefix, kAccepted);
    visa.Fail("viWrite", visa::kErrorIo, kRes, 1, 1);  // the block goes through, 0E 00 fails
    // A failed closing frame is ignored: the image went through, so the status stays 0.
    EXPECT_EQ(KELVOR_OnlineUpdate(record.session, WriteImage("x").c_str()), 0);
    EXPECT_EQ(visa.Writes(kRes), (std::vector<std::string>{ExpectedFrame("x", true), kFinish}));
}

TEST_F(FirmwareUpdate, FilesThatCannotBeReadSendNothing) {
    InstrumentRecord &record = Install(kRes, "QL713B");
    visa.OnWritePrefix(kRes, kBlockPrefix, kAccepted);
    const std::string missing = std::string(::testing::TempDir()) + "/no_such_kelvor_image.bin";
    // A missing file and a null path are both refused with KELVOR_E_UPDATE_FILE_OPEN.
    EXPECT_EQ(KELVOR_OnlineUpdate(record.session, missing.c_str()), KELVOR_E_UPDATE_FILE_OPEN);
    EXPECT_EQ(KELVOR_OnlineUpdate(record.session, nullptr), KELVOR_E_UPDATE_FILE_OPEN);
    // A directory is no regular file: refused before anything is sent.
    const std::string directory = ::testing::TempDir();
    EXPECT_EQ(KELVOR_OnlineUpdate(record.session, directory.c_str()), KELVOR_E_UPDATE_FILE_OPEN);
    // The refused update does not leave the directory open.
    EXPECT_FALSE(IsOpenHere(std::filesystem::canonical(directory)));
    EXPECT_TRUE(visa.Writes(kRes).empty());

    const std::string image = WriteImage("abc");
    // Session 0 and a session with no record both give KELVOR_E_HANDLE even with a readable image,
    // and nothing is written.
    EXPECT_EQ(KELVOR_OnlineUpdate(0, image.c_str()), KELVOR_E_HANDLE);
    EXPECT_EQ(KELVOR_OnlineUpdate(record.session + 1, image.c_str()), KELVOR_E_HANDLE);
    EXPECT_TRUE(visa.Writes(kRes).empty());
}

// The update with a progress report, as a later export will offer it.
struct Progress {
    std::vector<std::pair<uint64_t, uint64_t>> reports;
    // SIZE_MAX never matches a report number, so by default no report asks to stop.
    size_t cancelAt = SIZE_MAX;  // report number (0-based) that answers "stop"
    static int32_t Report(uint64_t sent, uint64_t total, void *user) {
        auto *self = static_cast<Progress *>(user);
        self->reports.emplace_back(sent, total);
        // Answers 1 only for the report numbered cancelAt; every other report answers 0 to go on.
        return self->reports.size() - 1 == self->cancelAt ? 1 : 0;
    }
};

TEST_F(FirmwareUpdate, ProgressIsReportedAfterEveryAcknowledgedBlock) {
    InstrumentRecord &record = Install(kRes, "QL713B");
    visa.OnWritePrefix(kRes, kBlockPrefix, kAccepted);
    Progress progress;
    ASSERT_EQ(
        RunFirmwareUpdate(record, WriteImage(Image(256)).c_str(), &Progress::Report, &progress), 0);
    using Report = std::pair<uint64_t, uint64_t>;
    // There is one report per acknowledged block, giving bytes sent so far and the file size. For
    // 256 bytes that is 128, then 256, then 256 again for the empty last block.
    EXPECT_EQ(progress.reports, (std::vector<Report>{{128, 256}, {256, 256}, {256, 256}}));
    EXPECT_EQ(visa.Writes(kRes).size(), 4u);  // three blocks and the closing frame
}

TEST_F(FirmwareUpdate, AProgressAnswerCancelsBeforeTheNextBlockButNotAfterTheLast) {
    InstrumentRecord &record = Install(kRes, "QL713B");
    visa.OnWritePrefix(kRes, kBlockPrefix, kAccepted);
    const std::string image = Image(300);
    const std::string path = WriteImage(image);

    Progress cancelFirst;
    cancelFirst.cancelAt = 0;
    // Answering stop after the first block gives KELVOR_E_UPDATE_CHECK; only that block was sent,
    // and the file is closed.
    EXPECT_EQ(RunFirmwareUpdate(record, path.c_str(), &Progress::Report, &cancelFirst),
              KELVOR_E_UPDATE_CHECK);
    EXPECT_EQ(visa.Writes(kRes),
              std::vector<std::string>{ExpectedFrame(image.substr(0, 128), false)});
    EXPECT_FALSE(IsOpenHere(path));

    visa.ClearCalls();
    Progress cancelLast;
    cancelLast.cancelAt = 2;
    // A stop answered after the last block (report 2, at 300 of 300) comes too late to cancel: the
    // status is 0 and the closing frame still goes.
    EXPECT_EQ(RunFirmwareUpdate(record, path.c_str(), &Progress::Report, &cancelLast), 0);
    const std::vector<std::string> writes = visa.Writes(kRes);
    ASSERT_EQ(writes.size(), 4u);
    EXPECT_EQ(writes.back(), kFinish);
}

// The export: the same update, the caller's callback and pointer handed through.
TEST_F(FirmwareUpdate, TheProgressExportReportsAndCancelsThroughTheCallersPointer) {
    InstrumentRecord &record = Install(kRes, "QL713B");
    visa.OnWritePrefix(kRes, kBlockPrefix, kAccepted);
    const std::string image = Image(300);
    const std::string path = WriteImage(image);

    Progress cancelSecond;
    cancelSecond.cancelAt = 1;
    // Stopping on report 1 lets exactly two blocks out.
    EXPECT_EQ(KELVOR_OnlineUpdateProgress(record.session, path.c_str(), &Progress::Report,
                                          &cancelSecond),
              KELVOR_E_UPDATE_CHECK);
    using Report = std::pair<uint64_t, uint64_t>;
    EXPECT_EQ(cancelSecond.reports, (std::vector<Report>{{128, 300}, {256, 300}}));
    // Two blocks went; neither the third nor the closing frame did.
    EXPECT_EQ(visa.Writes(kRes), (std::vector<std::string>{ExpectedFrame(image.substr(0, 128), false),
                                                          ExpectedFrame(image.substr(128, 128), false)}));
    EXPECT_FALSE(IsOpenHere(path));
    EXPECT_TRUE(ExchangeLockIsFree());

    visa.ClearCalls();
    Progress whole;
    EXPECT_EQ(KELVOR_OnlineUpdateProgress(record.session, path.c_str(), &Progress::Report, &whole),
              0);
    EXPECT_EQ(whole.reports, (std::vector<Report>{{128, 300}, {256, 300}, {300, 300}}));
    EXPECT_EQ(visa.Writes(kRes).back(), kFinish);

    // Without a callback it is the plain update; the session is checked first.
    visa.ClearCalls();
    // A null callback with a null pointer runs the plain update: three blocks and the closing
    // frame.
    EXPECT_EQ(KELVOR_OnlineUpdateProgress(record.session, path.c_str(), nullptr, nullptr), 0);
    EXPECT_EQ(visa.Writes(kRes).size(), 4u);
    visa.ClearCalls();
    // A session with no record fails with KELVOR_E_HANDLE and nothing is sent.
    EXPECT_EQ(KELVOR_OnlineUpdateProgress(record.session + 1, path.c_str(), &Progress::Report,
                                          &whole),
              KELVOR_E_HANDLE);
    EXPECT_TRUE(visa.Writes(kRes).empty());
}

}  // namespace

// How the firmware update reads its image: a regular file of the size it has when the update
// opens it. Other files are refused at once; a file that changes during the update stops it
// before the instrument could take a part of it for the whole; paths are taken as the bytes the
// caller passes.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "fixtures.h"
#include "kelvor.h"
#include "visa/visa_types.h"

using testing_support::Bytes;
using testing_support::IsOpenHere;

namespace {

constexpr char kRes[] = "TCPIP0::192.168.1.51::inst0::INSTR";
const std::string kBlockPrefix = Bytes({0x0C, 0x00});
const std::string kAccepted = Bytes({0x0C, 0x00, 0x01, 0x00});

class FirmwareImage : public testing_support::InstrumentTest {};

// Data length and last-block flag of each block frame written.
std::vector<std::pair<int, int>> Blocks(const std::vector<std::string> &writes) {
    std::vector<std::pair<int, int>> blocks;
    for (const std::string &frame : writes) {
        if (frame.size() < 8 || frame.compare(0, 2, kBlockPrefix) != 0) continue;
        const int n =
            (static_cast<unsigned char>(frame[2]) << 8) | static_cast<unsigned char>(frame[3]);
        blocks.emplace_back(n, static_cast<unsigned char>(frame[7]));
        EXPECT_EQ(frame.size(), static_cast<size_t>(n) + 8);
    }
    return blocks;
}

// The image bytes carried by the block frames written, in order.
std::string SentData(const std::vector<std::string> &writes) {
    std::string data;
    for (const std::string &frame : writes)
        if (frame.size() >= 8 && frame.compare(0, 2, kBlockPrefix) == 0) data += frame.substr(8);
    return data;
}

std::string Image(size_t size) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 13 + i / 128 + 1) & 0xFF);
    return bytes;
}

void WriteFile(const std::filesystem::path &path, const std::string &bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}


// The file changes from inside the progress callback, which runs between two blocks: after the
// report numbered `changeAt` (0-based) `change` runs once.
struct ChangingFile {
    std::filesystem::path path;
    size_t changeAt;
    std::function<void(const std::filesystem::path &)> change;
    std::vector<std::pair<uint64_t, uint64_t>> reports;

    static int32_t Report(uint64_t sent, uint64_t total, void *user) {
        auto *self = static_cast<ChangingFile *>(user);
        if (self->reports.size() == self->changeAt) self->change(self->path);
        self->reports.emplace_back(sent, total);
        return 0;
    }
};

std::function<void(const std::filesystem::path &)> TruncateTo(uintmax_t size) {
    return [size](const std::filesystem::path &path) { std::filesystem::resize_file(path, size); };
}

std::function<void(const std::filesystem::path &)> Append(size_t count) {
    return [count](const std::filesystem::path &path) {
        std::ofstream out(path, std::ios::binary | std::ios::app);
        out << std::string(count, 'Z');
    };
}

TEST_F(FirmwareImage, AFileThatChangesDuringTheUpdateIsAFileErrorBeforeItsLastBlock) {
    struct Case {
        const char *what;
        size_t size;
        size_t changeAt;  // report after which the file changes
        std::function<void(const std::filesystem::path &)> change;
        int32_t expected;
        std::vector<std::pair<int, int>> blocks;  // data length, last flag, of the frames sent
    };
    const std::pair<int, int> full{128, 0};
    const Case cases[] = {
        // The block that would have read past the new end is never sent, nor anything after.
        {"200,000 bytes cut to 704 after the first block",
         200000,
         0,
         TruncateTo(704),
         KELVOR_E_UPDATE_FILE_OPEN,
         {full, full, full, full, full}},
        {"cut at a block boundary",
         1000,
         0,
         TruncateTo(640),
         KELVOR_E_UPDATE_FILE_OPEN,
         {full, full, full, full, full}},
        {"cut to nothing", 300, 0, TruncateTo(0), KELVOR_E_UPDATE_FILE_OPEN, {full}},
        {"cut inside the last block",
         300,
         1,
         TruncateTo(290),
         KELVOR_E_UPDATE_FILE_OPEN,
         {full, full}},
        // More than the size measured at the start: the last block does not go.
        {"appended to", 300, 0, Append(10), KELVOR_E_UPDATE_FILE_OPEN, {full, full}},
        {"appended to, a multiple of 128",
         256,
         1,
         Append(1),
         KELVOR_E_UPDATE_FILE_OPEN,
         {full, full}},
        // After the last block the image is complete; what happens to the file then is no
        // concern of this update.
        {"appended to after the last block", 300, 2, Append(10), 0, {full, full, {44, 1}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        kelvor::InstrumentRecord &record = Install(kRes, "QL713B");
        visa.OnWritePrefix(kRes, kBlockPrefix, kAccepted);
        const std::string image = Image(c.size);
        ChangingFile file{std::filesystem::path(::testing::TempDir()) /
                              ("kelvor_image_changing_" + std::to_string(c.size) + ".bin"),
                          c.changeAt,
                          c.change,
                          {}};
        WriteFile(file.path, image);

        EXPECT_EQ(KELVOR_OnlineUpdateProgress(record.session, file.path.string().c_str(),
                                              &ChangingFile::Report, &file),
                  c.expected);

        const std::vector<std::string> writes = visa.Writes(kRes);
        EXPECT_EQ(Blocks(writes), c.blocks);
        const std::string sent = SentData(writes);
        EXPECT_EQ(sent, image.substr(0, sent.size()));
        // The closing frame follows a complete image only.
        EXPECT_EQ(!writes.empty() && writes.back() == Bytes({0x0E, 0x00}), c.expected == 0);
        // Every report gives the size measured at the start.
        ASSERT_EQ(file.reports.size(), c.blocks.size());
        for (const auto &[sentSoFar, total] : file.reports) EXPECT_EQ(total, c.size);
#if !defined(_WIN32)
        EXPECT_FALSE(IsOpenHere(std::filesystem::canonical(file.path)));
#endif
        std::filesystem::remove(file.path);
    }
}

#if !defined(_WIN32)
// Runs `call` on a thread of its own; true when it returns within `limit`. When it does not, it
// is unblocked with `release` so that the test can end.
bool ReturnsWithin(std::chrono::milliseconds limit, const std::function<void()> &call,
                   const std::function<void()> &release) {
    std::atomic<bool> done{false};
    std::thread worker([&] {
        call();
        done = true;
    });
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const bool inTime = done;
    if (!inTime) release();
    worker.join();
    return inTime;
}

TEST_F(FirmwareImage, FilesThatAreNotRegularAreRefusedAtOnce) {
    const std::string fifo =
        std::string(::testing::TempDir()) + "/kelvor_image_fifo_" + std::to_string(::getpid());
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        const char *what;
        std::string path;
    };
    const Case cases[] = {
        {"a FIFO that no one writes to", fifo},
        {"a device that never ends", "/dev/zero"},
        {"a device that is always empty", "/dev/null"},
        {"a directory", ::testing::TempDir()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        kelvor::InstrumentRecord &record = Install(kRes, "QL713B");
        visa.OnWritePrefix(kRes, kBlockPrefix, kAccepted);
        // The process may hold a device open already (/dev/null as its input, say).
        const bool openBefore = IsOpenHere(std::filesystem::canonical(c.path));
        int32_t status = 0;
        const bool inTime = ReturnsWithin(
            std::chrono::milliseconds(2000),
            [&] { status = KELVOR_OnlineUpdate(record.session, c.path.c_str()); },
            [&] {
                // Every further block fails, so an update reading without end stops; a writer
                // end lets an open blocked on the FIFO go on, to find the FIFO's end.
                visa.Fail("viWrite", kelvor::visa::kErrorIo, kRes, 1 << 30);
                if (c.path == fifo) {
                    const int fd = ::open(c.path.c_str(), O_WRONLY);
                    if (fd >= 0) ::close(fd);
                }
            });
        EXPECT_TRUE(inTime) << "the update waited for the file";
        EXPECT_EQ(status, KELVOR_E_UPDATE_FILE_OPEN);
        EXPECT_TRUE(visa.Writes(kRes).empty());
        EXPECT_EQ(IsOpenHere(std::filesystem::canonical(c.path)), openBefore);
    }
    ::unlink(fifo.c_str());
}
#endif

TEST_F(FirmwareImage, PathsWithNonAsciiCharacters) {
    // The path is passed to the system as the caller's bytes (UTF-8 here).
    kelvor::InstrumentRecord &record = Install(kRes, "QL713");
    visa.OnWritePrefix(kRes, kBlockPrefix, kAccepted);
    const std::filesystem::path path = std::filesystem::path(::testing::TempDir()) /
                                       "kelvor_\xC3\xA9tat_\xE5\x9B\xBA\xE4\xBB\xB6.bin";
    {
        std::FILE *file = std::fopen(path.string().c_str(), "wb");
        ASSERT_NE(file, nullptr);
        std::fwrite("abc", 1, 3, file);
        std::fclose(file);
    }
    EXPECT_EQ(KELVOR_OnlineUpdate(record.session, path.string().c_str()), 0);
    std::filesystem::remove(path);
    EXPECT_EQ(visa.Writes(kRes),
              std::vector<std::string>{Bytes({0x0C, 0, 0, 3, 0x01, 0x26, 0, 1}) + "abc"});
}

}  // namespace

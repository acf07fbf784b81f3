// How the firmware update reads its image: blocks of 128 bytes however the system hands the
// bytes over (a pipe gives them piecemeal), and paths taken as the bytes the caller passes.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "fixtures.h"
#include "kelvor.h"

using testing_support::Bytes;

namespace {

constexpr char kRes[] = "TCPIP0::192.168.1.51::inst0::INSTR";
const std::string kBlockPrefix = Bytes({0x0C, 0x00});
const std::string kAccepted = Bytes({0x0C, 0x00, 0x01, 0x00});

class FirmwareImage : public testing_support::InstrumentTest {};

#if !defined(_WIN32)
// Data length and last-block flag of each block frame written.
std::vector<std::pair<int, int>> Blocks(const std::vector<std::string> &writes) {
    std::vector<std::pair<int, int>> blocks;
    for (const std::string &frame : writes) {
        if (frame.size() < 8 || frame.compare(0, 2, kBlockPrefix) != 0) continue;
        const int n = (static_cast<unsigned char>(frame[2]) << 8) |
                      static_cast<unsigned char>(frame[3]);
        blocks.emplace_back(n, static_cast<unsigned char>(frame[7]));
        EXPECT_EQ(frame.size(), static_cast<size_t>(n) + 8);
    }
    return blocks;
}

TEST_F(FirmwareImage, APipeThatDeliversPiecesStillGivesFullBlocks) {
    // 300 bytes in pieces of 50 with pauses between them: the blocks are 128, 128 and 44 bytes,
    // as for a file on disk, and the data arrives unchanged.
    kelvor::InstrumentRecord &record = Install(kRes, "QL712");
    visa.OnWritePrefix(kRes, kBlockPrefix, kAccepted);
    const std::string path = std::string(::testing::TempDir()) + "/kelvor_image_fifo_" +
                             std::to_string(::getpid());
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    std::string image(300, '\0');
    for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>(i * 7 + 3);

    std::thread writer([&] {
        const int fd = ::open(path.c_str(), O_WRONLY);
        if (fd < 0) return;
        for (size_t at = 0; at < image.size(); at += 50) {
            if (::write(fd, image.data() + at, 50) != 50) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ::close(fd);
    });
    EXPECT_EQ(KELVOR_OnlineUpdate(record.session, path.c_str()), 0);
    writer.join();
    ::unlink(path.c_str());

    const std::vector<std::string> writes = visa.Writes(kRes);
    EXPECT_EQ(Blocks(writes), (std::vector<std::pair<int, int>>{{128, 0}, {128, 0}, {44, 1}}));
    std::string sent;
    for (const std::string &frame : writes) sent += frame.substr(8);
    EXPECT_EQ(sent, image);
}
#endif

TEST_F(FirmwareImage, PathsWithNonAsciiCharacters) {
    // The path is passed to the system as the caller's bytes (UTF-8 here).
    kelvor::InstrumentRecord &record = Install(kRes, "QL713");
    visa.OnWritePrefix(kRes, kBlockPrefix, kAccepted);
    const std::filesystem::path path =
        std::filesystem::path(::testing::TempDir()) / "kelvor_\xC3\xA9tat_\xE5\x9B\xBA\xE4\xBB\xB6.bin";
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

// Online firmware update: the image goes to the instrument in acknowledged 128-byte blocks.
#include "diag/firmware_update.h"

#include <cerrno>
#include <cstring>

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <sys/stat.h>
#else
#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>
#endif

#include "kelvor.h"
#include "session/bounded.h"
#include "session/transport.h"
#include "visa/visa_binding.h"

namespace kelvor {
namespace {

constexpr size_t kReadAreaSize = 1024;
constexpr size_t kFrameAreaSize = 1032;

// The image file, read with the system's own file calls: no FILE and no stdio buffer, so an
// update allocates nothing. Closed on every way out of the update. Reads behave as fread does
// for 1-byte elements: a read asks again until it has all it asked for, the end of the file or
// an error, and the end is seen only by a read that reaches it.
class ImageFile {
public:
    explicit ImageFile(const char *path) : fd_(path ? OpenForReading(path) : -1) {}
    ~ImageFile() {
        if (fd_ >= 0) CloseFile(fd_);
    }
    ImageFile(const ImageFile &) = delete;
    ImageFile &operator=(const ImageFile &) = delete;

    bool IsOpen() const { return fd_ >= 0; }
    bool AtEnd() const { return atEnd_; }
    bool Failed() const { return failed_; }

    size_t Read(uint8_t *buffer, size_t count) {
        size_t got = 0;
        while (got < count && !atEnd_ && !failed_) {
            const auto n = ReadFile(fd_, buffer + got, count - got);
            if (n > 0) {
                got += static_cast<size_t>(n);
            } else if (n == 0) {
                atEnd_ = true;
            } else if (errno != EINTR) {
                failed_ = true;
            }
        }
        return got;
    }

    // The file's size, measured by seeking; 0 when the file cannot seek. Reading starts again
    // from the beginning afterwards.
    uint64_t Size() {
        uint64_t size = 0;
        const auto end = SeekFile(fd_, 0, SEEK_END);
        if (end > 0) size = static_cast<uint64_t>(end);
        (void)SeekFile(fd_, 0, SEEK_SET);
        return size;
    }

private:
#if defined(_WIN32)
    // The path is in the ANSI code page, as for fopen.
    static int OpenForReading(const char *path) {
#if defined(_MSC_VER)
        int fd = -1;
        return _sopen_s(&fd, path, _O_RDONLY | _O_BINARY, _SH_DENYNO, _S_IREAD) == 0 ? fd : -1;
#else
        return _open(path, _O_RDONLY | _O_BINARY);
#endif
    }
    static int ReadFile(int fd, uint8_t *buffer, size_t count) {
        return _read(fd, buffer, static_cast<unsigned>(count));
    }
    static int64_t SeekFile(int fd, int64_t offset, int whence) {
        return _lseeki64(fd, offset, whence);
    }
    static void CloseFile(int fd) { (void)_close(fd); }
#else
    static int OpenForReading(const char *path) {
        int flags = O_RDONLY;
#if defined(O_CLOEXEC)
        flags |= O_CLOEXEC;  // a program the caller starts meanwhile does not inherit the image
#endif
        return ::open(path, flags);
    }
    static ssize_t ReadFile(int fd, uint8_t *buffer, size_t count) {
        return ::read(fd, buffer, count);
    }
    static off_t SeekFile(int fd, off_t offset, int whence) { return ::lseek(fd, offset, whence); }
    static void CloseFile(int fd) { (void)::close(fd); }
#endif

    int fd_;
    bool atEnd_ = false;
    bool failed_ = false;
};

void BigEndianWord(FrameWriter &frame, uint16_t value) {
    frame.Byte(static_cast<uint8_t>(value >> 8));
    frame.Byte(static_cast<uint8_t>(value & 0xFF));
}

// Sum of the bytes as an unsigned 32-bit number.
uint32_t ChecksumBytes(std::span<const uint8_t> data) {
    uint32_t sum = 0;
    for (uint8_t b : data) sum += b;
    return sum;
}

// The 2-byte closing frame of the QL713B, written without waiting for a reply; its result is
// of no consequence to the update.
void SendFinishFrame(uint32_t session) {
    const uint8_t finish[2] = {static_cast<uint8_t>(kFirmwareFinishCode & 0xFF),
                               static_cast<uint8_t>(kFirmwareFinishCode >> 8)};
    ViUInt32 written = 0;
    (void)visa::Write(session, finish, sizeof finish, &written);
}

}  // namespace

size_t BuildFirmwareBlock(std::span<const uint8_t> data, bool last, std::span<uint8_t> frame) {
    if (data.size() > kFirmwareBlockSize || frame.size() < kFirmwareHeaderSize + data.size())
        return 0;
    FrameWriter writer(frame);
    writer.Word(kFirmwareBlockCode);
    BigEndianWord(writer, static_cast<uint16_t>(data.size()));
    BigEndianWord(writer, static_cast<uint16_t>(ChecksumBytes(data) & 0xFFFF));
    BigEndianWord(writer, last ? 1 : 0);
    writer.Bytes(data);
    return writer.size();
}

int32_t RunFirmwareUpdate(InstrumentRecord &record, const char *filePath, FirmwareProgress progress,
                          void *user) {
    uint8_t readArea[kReadAreaSize] = {};
    uint8_t frameArea[kFrameAreaSize] = {};

    ImageFile image(filePath);
    if (!image.IsOpen()) return KELVOR_E_UPDATE_FILE_OPEN;
    const uint64_t total = progress != nullptr ? image.Size() : 0;

    // A size that is a multiple of 128 (0 included) ends with an empty last block: the end of
    // the file shows only when a read reaches it.
    bool last = false;
    uint64_t sent = 0;
    while (!image.AtEnd()) {
        const size_t n = image.Read(readArea, kFirmwareBlockSize);
        if (image.Failed()) return KELVOR_E_UPDATE_FILE_OPEN;
        if (n < kFirmwareBlockSize) last = true;

        const size_t length = BuildFirmwareBlock({readArea, n}, last, frameArea);
        int32_t status = ExchangeFrame(record.session, frameArea, static_cast<int32_t>(length),
                                       record.responseFrame);
        if (status < 0) return status;
        if (record.responseFrame[2] != 1) return KELVOR_E_UPDATE_CHECK;

        sent += n;
        // After the last block there is nothing left to cancel.
        if (progress != nullptr && progress(sent, total, user) != 0 && !last)
            return KELVOR_E_UPDATE_CHECK;
    }

    if (record.modelCode == KELVOR_MODEL_QL713B) SendFinishFrame(record.session);
    return 0;
}

}  // namespace kelvor

using namespace kelvor;

extern "C" KELVOR_API int32_t KELVOR_OnlineUpdate(uint32_t session, const char *filePath) {
    FoundInstrument found = FindInstrument(session);
    if (!found) return KELVOR_E_HANDLE;
    return RunFirmwareUpdate(*found.record, filePath, nullptr, nullptr);
}

extern "C" KELVOR_API int32_t KELVOR_OnlineUpdateProgress(uint32_t session, const char *filePath,
                                                          KELVOR_ProgressCallback callback,
                                                          void *user) {
    FoundInstrument found = FindInstrument(session);
    if (!found) return KELVOR_E_HANDLE;
    return RunFirmwareUpdate(*found.record, filePath, callback, user);
}

// Online firmware update: the image goes to the instrument in acknowledged 128-byte blocks.
#include "diag/firmware_update.h"

#include <cerrno>
#include <cstring>

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <sys/stat.h>
#include <sys/types.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#endif

#include "base/bounded.h"
#include "kelvor.h"
#include "session/instrument_hold.h"
#include "session/transport.h"
#include "visa/visa_binding.h"

namespace kelvor {
namespace {

constexpr size_t kReadAreaSize = 1024;
constexpr size_t kFrameAreaSize = 1032;

// The image file, read with the system's own file calls: no FILE and no stdio buffer, so an
// update allocates nothing. Closed on every way out of the update.
//
// Only a regular file is taken, and its size is measured once, on the open file: that size is
// the image. Anything else is refused before a byte is read and without waiting: a FIFO would
// block the open until some writer came, a device such as /dev/zero never ends, a directory has
// no bytes. The type is looked at before the open, so no device is ever opened (opening some
// has effects of its own), and again on the descriptor, which is what is actually read; the
// open does not wait (O_NONBLOCK), should a FIFO have taken the file's place in between.
class ImageFile {
public:
    explicit ImageFile(const char *path) {
        if (path != nullptr) Open(path);
    }
    ~ImageFile() {
        if (fd_ >= 0) CloseFile(fd_);
    }
    ImageFile(const ImageFile &) = delete;
    ImageFile &operator=(const ImageFile &) = delete;

    bool IsOpen() const { return fd_ >= 0; }
    uint64_t Size() const { return size_; }

    // Reads `count` bytes, asking again until it has them all; fewer only when the file ends
    // first or a read fails.
    size_t Read(uint8_t *buffer, size_t count) {
        size_t got = 0;
        while (got < count) {
            const auto n = ReadFile(fd_, buffer + got, count - got);
            if (n > 0) {
                got += static_cast<size_t>(n);
            } else if (n == 0 || errno != EINTR) {
                break;
            }
        }
        return got;
    }

    // True when the file ends where reading stands: a read finds its end. A byte there, or a
    // failed read, is not an end.
    bool EndsHere() {
        for (;;) {
            uint8_t probe = 0;
            const auto n = ReadFile(fd_, &probe, 1);
            if (n == 0) return true;
            if (n > 0 || errno != EINTR) return false;
        }
    }

private:
#if defined(_WIN32)
    // The path is in the ANSI code page, as for fopen.
    void Open(const char *path) {
        struct _stat64 info;
        if (_stat64(path, &info) != 0 || !IsRegular(info)) return;
        int fd = -1;
#if defined(_MSC_VER)
        if (_sopen_s(&fd, path, _O_RDONLY | _O_BINARY, _SH_DENYNO, _S_IREAD) != 0) fd = -1;
#else
        fd = _open(path, _O_RDONLY | _O_BINARY);
#endif
        if (fd < 0) return;
        if (_fstat64(fd, &info) != 0 || !IsRegular(info) || info.st_size < 0) {
            CloseFile(fd);
            return;
        }
        fd_ = fd;
        size_ = static_cast<uint64_t>(info.st_size);
    }
    static bool IsRegular(const struct _stat64 &info) {
        return (info.st_mode & _S_IFMT) == _S_IFREG;
    }
    static int ReadFile(int fd, uint8_t *buffer, size_t count) {
        return _read(fd, buffer, static_cast<unsigned>(count));
    }
    static void CloseFile(int fd) { (void)_close(fd); }
#else
    void Open(const char *path) {
        struct stat info;
        if (::stat(path, &info) != 0 || !S_ISREG(info.st_mode)) return;
        int flags = O_RDONLY | O_NONBLOCK;
#if defined(O_NOCTTY)
        flags |= O_NOCTTY;
#endif
#if defined(O_CLOEXEC)
        flags |= O_CLOEXEC;  // a program the caller starts meanwhile does not inherit the image
#endif
        const int fd = ::open(path, flags);
        if (fd < 0) return;
        const int status = ::fcntl(fd, F_GETFL);
        if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size < 0 || status < 0 ||
            ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0) {
            CloseFile(fd);
            return;
        }
        fd_ = fd;
        size_ = static_cast<uint64_t>(info.st_size);
    }
    static ssize_t ReadFile(int fd, uint8_t *buffer, size_t count) {
        return ::read(fd, buffer, count);
    }
    static void CloseFile(int fd) { (void)::close(fd); }
#endif

    int fd_ = -1;
    uint64_t size_ = 0;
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
    NoteOperationWrite(finish, sizeof finish);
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
    const uint64_t total = image.Size();
    // The instrument is held for the whole image: another program's query in between would
    // take a block's acknowledgement for its answer and leave the instrument with part of an
    // image. A progress callback that calls back into the library on this instrument nests.
    InstrumentHold hold(record.session);
    if (hold.Status() != 0) return hold.Status();

    // The image is the file as measured when it was opened: full blocks, then a short one
    // flagged last; a size that is a multiple of 128 (0 included) ends with an empty last block.
    // A file that changes meanwhile (it ends early, or holds more than was measured) is a file
    // error, found before the block that would show it goes out: the instrument never receives
    // the last block of an image that is not the whole file, and cannot take a part for it.
    uint64_t sent = 0;
    for (;;) {
        const uint64_t left = total - sent;
        const size_t n = left < kFirmwareBlockSize ? static_cast<size_t>(left) : kFirmwareBlockSize;
        const bool last = n < kFirmwareBlockSize;
        if (image.Read(readArea, n) != n) return KELVOR_E_UPDATE_FILE_OPEN;
        if (last && !image.EndsHere()) return KELVOR_E_UPDATE_FILE_OPEN;

        const size_t length = BuildFirmwareBlock({readArea, n}, last, frameArea);
        int32_t status = ExchangeFrame(record.session, frameArea, static_cast<int32_t>(length),
                                       record.responseFrame);
        if (status < 0) return status;
        if (record.responseFrame[2] != 1) return KELVOR_E_UPDATE_CHECK;

        sent += n;
        // After the last block there is nothing left to cancel.
        if (progress != nullptr && progress(sent, total, user) != 0 && !last)
            return KELVOR_E_UPDATE_CHECK;
        if (last) break;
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

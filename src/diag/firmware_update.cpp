// Online firmware update: the image goes to the instrument in acknowledged 128-byte blocks.
#include "diag/firmware_update.h"

#include <cstdio>
#include <cstring>

#include "kelvor.h"
#include "session/bounded.h"
#include "session/transport.h"
#include "visa/visa_binding.h"

namespace kelvor {
namespace {

constexpr size_t kReadAreaSize = 1024;
constexpr size_t kFrameAreaSize = 1032;

// Closes the image file on every way out of the update.
class ImageFile {
public:
    explicit ImageFile(const char *path) : file_(path ? std::fopen(path, "rb") : nullptr) {}
    ~ImageFile() {
        if (file_ != nullptr) std::fclose(file_);
    }
    ImageFile(const ImageFile &) = delete;
    ImageFile &operator=(const ImageFile &) = delete;

    bool IsOpen() const { return file_ != nullptr; }
    bool AtEnd() const { return std::feof(file_) != 0; }
    bool Failed() const { return std::ferror(file_) != 0; }
    size_t Read(uint8_t *buffer, size_t count) { return std::fread(buffer, 1, count, file_); }

    // The file's size, measured by seeking; 0 when the file cannot seek.
    uint64_t Size() {
        uint64_t size = 0;
        if (std::fseek(file_, 0, SEEK_END) == 0) {
            long end = std::ftell(file_);
            if (end > 0) size = static_cast<uint64_t>(end);
        }
        std::rewind(file_);  // also clears the indicators the measuring may have set
        return size;
    }

private:
    std::FILE *file_;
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

/*
 * Checks firmware blocks one at a time, appending accepted data to partial_ until a block with a
 * nonzero last-block flag moves it into image_, along with its block count and SHA-256. A
 * malformed, refused or bad-checksum block calls Abandon, which drops the partial data, so the
 * next Block starts again at block 0. The counters persist across transfers, and State reports
 * them with the last complete image.
 */
#include "firmware_receiver.h"

#include <openssl/evp.h>

#include <cstdio>

namespace sim {
namespace {

constexpr size_t kHeaderSize = 8;
constexpr size_t kMaxBlock = 128;

// Reads bytes at and at + 1 as a big-endian 16-bit value (00 80 gives 128); the caller must make
// sure both bytes exist.
unsigned BigEndianWord(std::string_view frame, size_t at) {
    return (static_cast<unsigned char>(frame[at]) << 8) | static_cast<unsigned char>(frame[at + 1]);
}

}  // namespace

// Returns an empty string if the digest fails, otherwise lowercase hex (64 characters for
// SHA-256).
std::string FirmwareReceiver::Sha256Hex(std::string_view data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr) != 1)
        return {};
    std::string hex;
    char two[3];
    for (unsigned i = 0; i < length; ++i) {
        std::snprintf(two, sizeof two, "%02x", digest[i]);
        hex += two;
    }
    return hex;
}

void FirmwareReceiver::Abandon() {
    // Block sets receiving_ before any refusal, so each refused block counts as one abandoned
    // transfer.
    if (receiving_) ++abandoned_;
    receiving_ = false;
    partial_.clear();
    partialBlocks_ = 0;
}

FirmwareReceiver::Verdict FirmwareReceiver::Block(std::string_view frame, int refuseBlock) {
    if (!receiving_) {
        receiving_ = true;
        partial_.clear();
        partialBlocks_ = 0;
    }
    // The block number is the count of blocks already accepted in this transfer, so the first
    // block is 0.
    const int number = partialBlocks_;
    bool wellFormed = frame.size() >= kHeaderSize;
    size_t length = wellFormed ? BigEndianWord(frame, 2) : 0;
    // The length in bytes 2-3 must be at most 128 and must equal the bytes after the 8-byte
    // header: a 108-byte frame needs length 100.
    if (length > kMaxBlock || frame.size() != kHeaderSize + length) wellFormed = false;
    if (!wellFormed) ++malformedBlocks_;
    if (!wellFormed || number == refuseBlock) {
        ++refusedBlocks_;
        Abandon();
        return Verdict::kRefused;
    }
    std::string_view data = frame.substr(kHeaderSize, length);
    unsigned sum = 0;
    for (char c : data) sum += static_cast<unsigned char>(c);
    // 128 bytes of 0xFF sum to 32640, so bytes 4-5 must read 7F 80.
    if ((sum & 0xFFFF) != BigEndianWord(frame, 4)) {
        ++refusedBlocks_;
        Abandon();
        return Verdict::kBadChecksum;
    }
    partial_.append(data);
    ++partialBlocks_;
    if (BigEndianWord(frame, 6) != 0) {
        image_ = std::move(partial_);
        imageBlocks_ = partialBlocks_;
        imageSha256_ = Sha256Hex(image_);
        haveImage_ = true;
        // A new image is not finished until a later Finish.
        finished_ = false;
        ++transfers_;
        receiving_ = false;
        partial_.clear();
        partialBlocks_ = 0;
    }
    return Verdict::kAccepted;
}

void FirmwareReceiver::Finish() {
    // A closing frame in the middle of a transfer ends it without an image.
    if (receiving_) Abandon();
    if (haveImage_) finished_ = true;
}

nlohmann::json FirmwareReceiver::State() const {
    nlohmann::json state{{"transfers", transfers_},          {"abandoned", abandoned_},
                         {"refusedBlocks", refusedBlocks_},  {"malformedBlocks", malformedBlocks_},
                         {"receiving", receiving_},
                         {"receivedBytes", partial_.size()}, {"receivedBlocks", partialBlocks_}};
    if (haveImage_)
        state["image"] = {{"size", image_.size()},
                          {"blocks", imageBlocks_},
                          {"sha256", imageSha256_},
                          {"finished", finished_}};
    else
        state["image"] = nullptr;
    return state;
}

}  // namespace sim

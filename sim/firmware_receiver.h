// The firmware loader of a simulated instrument. The image arrives in blocks of at most 128 bytes,
// each in a frame 0C 00, then the data length, the low 16 bits of the sum of the data bytes and a
// last-block flag (each a big-endian 16-bit word), then the data. Each block is checked and
// acknowledged (or refused) before the controller sends the next. The last block completes the
// image; a refused block abandons the transfer, so the next block starts a new image.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace sim {

class FirmwareReceiver {
public:
    // The acknowledge byte of a block's reply.
    enum class Verdict : uint8_t {
        kBadChecksum = 0,  // the data do not add up to the checksum
        kAccepted = 1,
        kRefused = 2,  // malformed frame, or refused on purpose (the refuseBlock fault)
    };

    // One block frame as written. `refuseBlock` is the 0-based block number of the transfer
    // to refuse (-1: none).
    Verdict Block(std::string_view frame, int refuseBlock);
    // The closing frame some models expect after the last block.
    void Finish();

    bool Receiving() const { return receiving_; }
    int MalformedBlocks() const { return malformedBlocks_; }
    // The last complete image, and the state of a transfer under way.
    nlohmann::json State() const;

    static std::string Sha256Hex(std::string_view data);

private:
    void Abandon();

    bool receiving_ = false;
    std::string partial_;
    int partialBlocks_ = 0;

    bool haveImage_ = false;
    std::string image_;
    int imageBlocks_ = 0;
    std::string imageSha256_;
    bool finished_ = false;  // closing frame seen after the last complete image
    int transfers_ = 0;      // completed transfers
    int abandoned_ = 0;
    int refusedBlocks_ = 0;
    int malformedBlocks_ = 0;  // frames whose length does not match their header
};

}  // namespace sim

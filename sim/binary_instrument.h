// The binary-frame matrix instruments (QL710, QL710B, QL712, QL713). A command is a frame of
// 16-bit little-endian words: word 0 the command code, word 1 usually 0, then parameters. A reply
// echoes the command code in its first two bytes and carries its data from byte 2 on; the
// device-information reply is the exception and carries data from byte 0. Frames that set
// something are answered with a status byte at byte 2: 1 done, 0 refused. "*IDN?" is answered in
// text, as every instrument on the bus does.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "board_wiring.h"
#include "firmware_receiver.h"
#include "instrument.h"
#include "matrix_settings.h"
#include "relay_bank.h"

namespace sim {

// What sets one binary family apart.
struct BinaryModel {
    const char *name;
    uint16_t modelCode;
    BoardType board;
    int matrixSlots;      // slots that hold boards of the main matrix (card 0)
    int slotCount;        // all slots; on QL710/QL710B the last one holds the RF card
    int switchCount;      // auxiliary switch channels on the matrix board
    bool ql710Family;     // RF card, separate unit, version in reply bytes 4-5, short device info
                          // up to firmware 3.05, driver-word count of a board depending on firmware
    bool nibbleLoopBack;  // loop-back results as one 4-bit value per slot (15 = good)
};

class BinaryInstrument : public Instrument {
public:
    BinaryInstrument(const BinaryModel &model, const Json &config);

    Json State() const override;
    void Configure(const Json &settings) override;

    // Driver words of one board block in a relay-state frame.
    int WordsPerBoard() const;

protected:
    void Handle(std::string_view message) override;

private:
    struct Slot {
        bool fitted = true;
        bool loopBack = true;
        uint32_t serial = 0;
        uint8_t hardware = 0;
    };

    void ApplySettings(const Json &settings);
    void RefreshIdentity();
    void HandleFrame(std::string_view frame);
    void ReplyFrame(uint16_t code, std::vector<uint8_t> data);
    void ReplyStatus(uint16_t code, bool done) {
        ReplyFrame(code, {done ? uint8_t{1} : uint8_t{0}, 0});
    }

    // A relay-state frame: every board block's driver words of one row group.
    bool RelayStateFrame(std::string_view frame, int group);
    // Stores `count` driver words of a board block, starting at driver word `firstWord`.
    void StoreBlock(int slot, int firstWord, const std::vector<uint16_t> &words);
    void UpdateRelays();
    std::vector<uint8_t> DeviceInfo() const;
    std::vector<uint8_t> VersionData() const;
    bool ExtendedInfo() const;
    size_t RelayIndex(int slot, int word, int bit) const;

    const BinaryModel model_;
    bool fixedIdentity_ = false;
    std::string manufacturer_;
    uint32_t serial_ = 0;
    uint8_t hardware_ = 0;
    char vendor_[2] = {'V', 'M'};
    uint16_t deviceCode_ = 0;
    uint8_t firmwareMajor_ = 1, firmwareMinor_ = 0;
    uint8_t bootMajor_ = 1, bootMinor_ = 0;
    bool legacyVersionReply_ = false;
    std::vector<Slot> slots_;
    uint8_t rfCardCode_ = 12;
    uint8_t rfLoopBack_ = 0x0F;
    bool card2Fitted_ = true;
    bool card2LoopBack_ = true;
    std::array<uint8_t, 4> ip_{192, 168, 1, 10};
    std::array<uint8_t, 4> gateway_{192, 168, 1, 1};

    std::vector<std::vector<uint16_t>> boards_;  // driver words per slot
    RelayBank relays_;
    int boardWords_ = 0;
    int relayFrames_ = 0;
    int nextGroup_ = 0;  // QL712: the row group the next relay-state frame should carry
    int groupsOutOfOrder_ = 0;
    int refusedFrames_ = 0;
    int unknownFrames_ = 0;
    int shortFrames_ = 0;  // frames too short for their command
    FirmwareReceiver firmware_;
};

}  // namespace sim

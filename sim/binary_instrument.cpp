/*
 * Simulates the binary-frame matrix instruments. Handle answers "*IDN?" text queries and passes
 * every other message to HandleFrame, which decodes the little-endian command code and answers
 * through ReplyFrame or ReplyStatus. Settings from the bench entry or the control channel pass
 * through ApplySettings. Relay-state frames fill boards_ with driver words per slot, and
 * UpdateRelays rebuilds the whole RelayBank from boards_, so boards_ is the only source of relay
 * state. State reports settings and counters, and uses the board wiring tables to show which
 * crosspoints the relays close and which relays none of them explains.
 */
#include "binary_instrument.h"

#include <algorithm>
#include <set>
#include <stdexcept>

#include "scpi_parser.h"

namespace sim {
namespace {

constexpr uint16_t kWriteBoardSerial = 0x0002;
constexpr uint16_t kReadDeviceInfo = 0x0008;
constexpr uint16_t kReadBoardPresence = 0x000A;
constexpr uint16_t kReadVersion = 0x000B;
constexpr uint16_t kFirmwareBlock = 0x000C;
constexpr uint16_t kWriteIpAddress = 0x000D;
constexpr uint16_t kFirmwareFinish = 0x000E;
constexpr uint16_t kReadRfCardType = 0x0011;
constexpr uint16_t kRelayState = 0x0013;
constexpr uint16_t kWriteCardSerialBase = 0x001F;  // + slot number 1..6
// The three loop codes share low byte 0x0C with kFirmwareBlock and differ only in the high byte,
// so they are compared as full words.
constexpr uint16_t kLoopCards = 0x010C;
constexpr uint16_t kLoopRfCard = 0x020C;
constexpr uint16_t kLoopAdapter = 0x040C;

constexpr uint8_t kGoodNibble = 15;

// Every key a binary model accepts; ApplySettings throws on any other key before it changes any of
// its own fields.
const std::set<std::string> kKnownKeys = {
    "model",    "name",        "identity",   "manufacturer", "faults",     "serial",
    "hardware", "vendor",      "deviceCode", "firmware",     "bootloader", "legacyVersionReply",
    "slots",    "fittedSlots", "rfCardCode", "rfLoopBack",   "card2",      "ipAddress"};

// Returns the 16-bit little-endian word at word position index, or 0 when the frame ends before
// its second byte, so a short frame reads as zeros; bytes 0x13 0x01 give 0x0113.
uint16_t Word(std::string_view frame, size_t index) {
    size_t at = 2 * index;
    if (at + 1 >= frame.size()) return 0;
    return static_cast<uint16_t>(static_cast<unsigned char>(frame[at]) |
                                 (static_cast<unsigned char>(frame[at + 1]) << 8));
}

uint8_t LowByte(uint16_t value) { return static_cast<uint8_t>(value & 0xFF); }

// Takes an integer 0..65535, or hexadecimal text that std::stoul consumes entirely: "041A" gives
// 0x041A, while "41G" stops after two characters and is refused.
uint16_t ReadDeviceCode(const Json &value) {
    if (value.is_number_integer() && value.get<int64_t>() >= 0 && value.get<int64_t>() <= 0xFFFF)
        return static_cast<uint16_t>(value.get<uint64_t>());
    if (value.is_string()) {
        std::string text = value.get<std::string>();
        size_t used = 0;
        unsigned long code = 0;
        try {
            code = std::stoul(text, &used, 16);
        } catch (const std::exception &) {
            used = 0;
        }
        if (used == text.size() && !text.empty() && code <= 0xFFFF)
            return static_cast<uint16_t>(code);
    }
    throw std::invalid_argument(
        "setting \"deviceCode\": a number or a hexadecimal text (\"041A\")");
}

char HexDigit(unsigned value) { return "0123456789ABCDEF"[value & 0xF]; }

std::string HexCode(uint16_t code) {
    return {HexDigit(code >> 12), HexDigit(code >> 8), HexDigit(code >> 4), HexDigit(code)};
}

}  // namespace

// Defaults are derived from the model code: the serial is 10000000 plus the code, and slot i+1
// gets 20000000 plus code*100 plus its slot number. The bench entry then overrides them in
// ApplySettings.
BinaryInstrument::BinaryInstrument(const BinaryModel &model, const Json &config)
    : Instrument(BaseConfig(config)), model_(model) {
    fixedIdentity_ = config.contains("identity");
    manufacturer_ = config.value("manufacturer", "Valdmoore");
    serial_ = 10000000u + model.modelCode;
    hardware_ = 23;
    deviceCode_ = model.modelCode;
    slots_.resize(static_cast<size_t>(model.slotCount));
    for (size_t i = 0; i < slots_.size(); ++i) {
        slots_[i].serial = 20000000u + model.modelCode * 100u + static_cast<uint32_t>(i + 1);
        slots_[i].hardware = 12;
    }
    // Family boards get at least 13 words, so both counts WordsPerBoard can give for a Z8140 fit
    // without resizing boards_ or relays_ when Configure changes the firmware.
    boardWords_ = std::max(GeometryOf(model.board).words, model.ql710Family ? 13 : 0);
    boards_.assign(static_cast<size_t>(model.matrixSlots),
                   std::vector<uint16_t>(static_cast<size_t>(boardWords_), 0));
    relays_ = RelayBank(static_cast<size_t>(model.matrixSlots * boardWords_ * 16));
    ApplySettings(config);
}

// The word count a relay-state frame must carry per board block. For a Z8140 it follows the
// current firmware: 13 below major version 2 and 12 from then on.
int BinaryInstrument::WordsPerBoard() const {
    switch (model_.board) {
        case BoardType::Z8140:
            return firmwareMajor_ >= 2 ? 12 : 13;
        case BoardType::Z8143:
            return kZ8143GroupWords;
        case BoardType::Z8144:
            return 10;
    }
    return 0;
}

// Only the keys present are applied, so Configure can change one setting and keep the rest; the
// identity text is rebuilt at the end.
void BinaryInstrument::ApplySettings(const Json &s) {
    for (auto it = s.begin(); it != s.end(); ++it)
        if (!kKnownKeys.count(it.key()))
            throw std::invalid_argument(std::string("unknown setting \"") + it.key() + "\" for " +
                                        model_.name);
    if (s.contains("manufacturer")) manufacturer_ = s["manufacturer"].get<std::string>();
    if (s.contains("serial")) serial_ = ReadSerialNumber(s["serial"], "serial");
    if (s.contains("hardware")) hardware_ = ReadHardwareByte(s["hardware"], "hardware");
    if (s.contains("vendor")) {
        std::string v = s["vendor"].is_string() ? s["vendor"].get<std::string>() : "";
        if (v.size() != 2) throw std::invalid_argument("setting \"vendor\": two characters");
        vendor_[0] = v[0];
        vendor_[1] = v[1];
    }
    if (s.contains("deviceCode")) deviceCode_ = ReadDeviceCode(s["deviceCode"]);
    if (s.contains("firmware")) {
        auto [major, minor] = ReadFirmwareBytes(s["firmware"].get<std::string>(), "firmware");
        firmwareMajor_ = major;
        firmwareMinor_ = minor;
    }
    if (s.contains("bootloader")) {
        auto [major, minor] = ReadFirmwareBytes(s["bootloader"].get<std::string>(), "bootloader");
        bootMajor_ = major;
        bootMinor_ = minor;
    }
    if (s.contains("legacyVersionReply"))
        legacyVersionReply_ = ReadFlag(s["legacyVersionReply"], "legacyVersionReply");

    ApplySlots(s, slots_, ReadSerialNumber, ReadHardwareByte);
    // A board taken out forgets its relays.
    for (size_t i = 0; i < boards_.size(); ++i)
        if (!slots_[i].fitted) std::fill(boards_[i].begin(), boards_[i].end(), 0);

    if (s.contains("rfCardCode"))
        rfCardCode_ = static_cast<uint8_t>(ReadInteger(s["rfCardCode"], "rfCardCode", 0, 255));
    if (s.contains("rfLoopBack"))
        rfLoopBack_ = static_cast<uint8_t>(ReadInteger(s["rfLoopBack"], "rfLoopBack", 0, 255));
    if (s.contains("card2")) {
        const Json &card2 = s["card2"];
        if (!card2.is_object()) throw std::invalid_argument("setting \"card2\": an object");
        if (card2.contains("fitted")) card2Fitted_ = ReadFlag(card2["fitted"], "card2.fitted");
        if (card2.contains("loopBack"))
            card2LoopBack_ = ReadFlag(card2["loopBack"], "card2.loopBack");
    }
    if (s.contains("ipAddress")) {
        // The gateway keeps the address's first three bytes and gets host 1. The kWriteIpAddress
        // frame sets the two separately.
        ip_ = ReadIpAddress(s["ipAddress"], "ipAddress");
        gateway_ = {ip_[0], ip_[1], ip_[2], 1};
    }
    RefreshIdentity();
}

// A given identity is pinned, so later serial or firmware changes stop rewriting it. UpdateRelays
// runs last because ApplySettings may have cleared the words of a board taken out.
void BinaryInstrument::Configure(const Json &settings) {
    Instrument::Configure(settings);
    if (settings.contains("identity")) fixedIdentity_ = true;
    ApplySettings(settings);
    UpdateRelays();
}

void BinaryInstrument::RefreshIdentity() {
    if (fixedIdentity_) return;
    identity_ = manufacturer_ + "," + model_.name + "," + std::to_string(serial_) + "," +
                FirmwareText(firmwareMajor_, firmwareMinor_);
}

void BinaryInstrument::Handle(std::string_view message) {
    // A new command discards a reply nobody read, as an interrupted query does.
    DiscardUnreadReplies();
    if (message.empty()) return;
    // Text commands are told apart by their first character. Only "*IDN?" gets a reply; other text
    // is dropped with no answer and no counter.
    if (message[0] == '*' || message[0] == ':') {
        for (const ScpiCommand &command : SplitCommands(message))
            if (Matches(command, "*IDN?")) Reply(identity_ + "\n");
        return;
    }
    HandleFrame(message);
}

void BinaryInstrument::ReplyFrame(uint16_t code, std::vector<uint8_t> data) {
    std::string bytes;
    bytes.push_back(static_cast<char>(code & 0xFF));
    bytes.push_back(static_cast<char>(code >> 8));
    bytes.append(data.begin(), data.end());
    Reply(std::move(bytes), true);
}

void BinaryInstrument::HandleFrame(std::string_view frame) {
    // Frames under two bytes have no command code; they are counted and get no reply.
    if (frame.size() < 2) {
        ++unknownFrames_;
        return;
    }
    const uint16_t code = Word(frame, 0);
    switch (code) {
        case kWriteBoardSerial:
            if (frame.size() < 14) {
                ++shortFrames_;
                return ReplyStatus(code, false);
            }
            // Words 2..5 carry the serial one byte per word, most significant first: low bytes
            // 0x00, 0x98, 0x96, 0x80 give 10000000. Word 6 carries the hardware byte, so the frame
            // needs 14 bytes.
            serial_ = (uint32_t{LowByte(Word(frame, 2))} << 24) |
                      (uint32_t{LowByte(Word(frame, 3))} << 16) |
                      (uint32_t{LowByte(Word(frame, 4))} << 8) | LowByte(Word(frame, 5));
            hardware_ = LowByte(Word(frame, 6));
            RefreshIdentity();
            return ReplyStatus(code, true);
        case kReadDeviceInfo: {
            // The device information goes out bare, without the echoed code.
            std::vector<uint8_t> info = DeviceInfo();
            return Reply(std::string(info.begin(), info.end()), true);
        }
        case kReadBoardPresence: {
            // Bit i is set when slot i+1 is fitted, sent in three bytes low first: slots 1 and 3
            // fitted give 5, 0, 0.
            uint32_t mask = 0;
            for (size_t i = 0; i < slots_.size(); ++i)
                if (slots_[i].fitted) mask |= 1u << i;
            return ReplyFrame(code, {LowByte(mask), LowByte(mask >> 8), LowByte(mask >> 16)});
        }
        case kReadVersion:
            return ReplyFrame(code, VersionData());
        case kFirmwareBlock: {
            // The receiver judges the block, given the refuseBlock fault flag, and its verdict is
            // sent as the status byte.
            auto verdict = firmware_.Block(frame, faults_.refuseBlock);
            return ReplyFrame(code, {static_cast<uint8_t>(verdict), 0});
        }
        case kWriteIpAddress:
            if (frame.size() < 20) {
                ++shortFrames_;
                return ReplyStatus(code, false);
            }
            // Words 2..5 carry the address and words 6..9 the gateway, one byte per word, hence
            // the 20-byte minimum.
            for (int i = 0; i < 4; ++i) {
                ip_[i] = LowByte(Word(frame, 2 + i));
                gateway_[i] = LowByte(Word(frame, 6 + i));
            }
            return ReplyStatus(code, true);
        case kFirmwareFinish:
            firmware_.Finish();  // written without waiting for an answer: none is sent
            return;
        case kRelayState:
            return ReplyStatus(code, RelayStateFrame(frame, 0));
        default:
            break;
    }
    // A Z8143 board has four row groups of driver words; groups 1-3 come in frames of their
    // own, the group number in the high byte of the code (13 01, 13 02, 13 03).
    if (model_.board == BoardType::Z8143 && (code & 0xFF) == kRelayState && (code >> 8) < 4)
        return ReplyStatus(code, RelayStateFrame(frame, code >> 8));
    // Codes 0x0020..0x0025 select slots 1..6. A slot beyond this model's count, or an empty slot,
    // is refused without changing anything.
    if (code > kWriteCardSerialBase && code <= kWriteCardSerialBase + 6) {
        size_t slot = code - kWriteCardSerialBase;
        if (frame.size() < 14) ++shortFrames_;
        if (frame.size() < 14 || slot > slots_.size() || !slots_[slot - 1].fitted)
            return ReplyStatus(code, false);
        slots_[slot - 1].serial =
            (uint32_t{LowByte(Word(frame, 2))} << 24) | (uint32_t{LowByte(Word(frame, 3))} << 16) |
            (uint32_t{LowByte(Word(frame, 4))} << 8) | LowByte(Word(frame, 5));
        slots_[slot - 1].hardware = LowByte(Word(frame, 6));
        return ReplyStatus(code, true);
    }
    if (code == kLoopCards) {
        // Slot i takes the low nibble of byte i/2 when i is even and the high nibble when odd:
        // slots 1 and 2 both good give byte 0 = 0xFF. Without nibbles, slot i is bit i of one
        // byte, so at most eight slots report.
        if (model_.nibbleLoopBack) {
            std::vector<uint8_t> data(11, 0);
            for (int i = 0; i < model_.matrixSlots && i < 22; ++i) {
                const Slot &slot = slots_[static_cast<size_t>(i)];
                uint8_t value = slot.fitted && slot.loopBack ? kGoodNibble : 0;
                data[static_cast<size_t>(i / 2)] |=
                    static_cast<uint8_t>(i % 2 ? value << 4 : value);
            }
            return ReplyFrame(code, data);
        }
        uint8_t bits = 0;
        for (int i = 0; i < model_.matrixSlots && i < 8; ++i)
            if (slots_[static_cast<size_t>(i)].fitted && slots_[static_cast<size_t>(i)].loopBack)
                bits |= static_cast<uint8_t>(1u << i);
        return ReplyFrame(code, {bits, 0});
    }
    if (model_.ql710Family) {
        // The RF card sits in the last slot; when it is absent, the card reports type 0xFF and
        // loop-back 0.
        const Slot &rfSlot = slots_.back();
        switch (code) {
            case kReadRfCardType:
                return ReplyFrame(code, {rfSlot.fitted ? rfCardCode_ : uint8_t{0xFF}, 0});
            case kLoopRfCard:
                return ReplyFrame(code, {rfSlot.fitted ? rfLoopBack_ : uint8_t{0}, 0});
            case kLoopAdapter:
                // Bit 0: the separate unit answers and its loop-back is good; byte 3: it is there.
                return ReplyFrame(code, {static_cast<uint8_t>(card2Fitted_ && card2LoopBack_),
                                         static_cast<uint8_t>(card2Fitted_)});
            default:
                break;
        }
    }
    // Reached by any code no branch took, including group codes 0x0113..0x0313 on boards other
    // than Z8143; such a frame is counted and refused.
    ++unknownFrames_;
    ReplyStatus(code, false);
}

bool BinaryInstrument::RelayStateFrame(std::string_view frame, int group) {
    const int blocks = model_.matrixSlots;
    const int perBoard = WordsPerBoard();
    const size_t payload = Word(frame, 1);
    // Word 1 must give a byte count equal both to the rest of the frame and to blocks *
    // WordsPerBoard * 2. For 2 blocks of 12 words that is 48 bytes in a 52-byte frame. Anything
    // else is refused whole, so no board is half updated.
    if (frame.size() != 4 + payload || payload != static_cast<size_t>(blocks * perBoard * 2)) {
        ++refusedFrames_;
        return false;
    }
    // Within a block the driver words stand in descending order.
    for (int block = 0; block < blocks; ++block) {
        std::vector<uint16_t> words(static_cast<size_t>(perBoard));
        // With 12 words, block 0's driver word j comes from frame word 2 + 11 - j, so the block's
        // last word in the frame is driver word 0.
        for (int j = 0; j < perBoard; ++j)
            words[static_cast<size_t>(j)] =
                Word(frame, 2 + static_cast<size_t>(block * perBoard + (perBoard - 1 - j)));
        // Group g lands at driver word g * perBoard, which on a Z8143 is g * 49.
        StoreBlock(block, group * perBoard, words);
    }
    ++relayFrames_;
    // Groups are expected as 0, 1, 2, 3, 0, ...; a group out of turn is counted but still stored,
    // and the expectation restarts from it.
    if (model_.board == BoardType::Z8143) {
        if (group != nextGroup_) ++groupsOutOfOrder_;
        nextGroup_ = (group + 1) % 4;
    }
    UpdateRelays();
    return true;
}

void BinaryInstrument::StoreBlock(int slot, int firstWord, const std::vector<uint16_t> &words) {
    // Blocks for slots out of range or not fitted are dropped, and words past the board's end are
    // cut off.
    if (slot < 0 || slot >= model_.matrixSlots || !slots_[static_cast<size_t>(slot)].fitted) return;
    std::vector<uint16_t> &board = boards_[static_cast<size_t>(slot)];
    for (size_t j = 0; j < words.size() && firstWord + j < board.size(); ++j)
        board[firstWord + j] = words[j];
}

size_t BinaryInstrument::RelayIndex(int slot, int word, int bit) const {
    // With boardWords_ 13, slot 1 word 2 bit 5 is (13 + 2) * 16 + 5 = 245.
    return static_cast<size_t>((slot * boardWords_ + word) * 16 + bit);
}

void BinaryInstrument::UpdateRelays() {
    // The whole picture is rebuilt, so relays of a cleared board open too.
    std::vector<bool> next(relays_.Size(), false);
    for (int s = 0; s < model_.matrixSlots; ++s)
        for (int w = 0; w < boardWords_; ++w)
            for (int b = 0; b < 16; ++b)
                if (boards_[static_cast<size_t>(s)][static_cast<size_t>(w)] & (1u << b))
                    next[RelayIndex(s, w, b)] = true;
    relays_.Apply(next);
}

bool BinaryInstrument::ExtendedInfo() const {
    // In the QL710 family, firmware 3.05 and below gives the short device information and 3.06 and
    // above gives the extended form; other models always get the extended form.
    if (!model_.ql710Family) return true;
    return firmwareMajor_ > 3 || (firmwareMajor_ == 3 && firmwareMinor_ > 5);
}

std::vector<uint8_t> BinaryInstrument::DeviceInfo() const {
    if (!ExtendedInfo()) {
        // Older firmware: a seven-digit serial number in three bytes.
        return {LowByte(serial_ >> 16),
                0,
                LowByte(serial_ >> 8),
                0,
                LowByte(serial_),
                0,
                LowByte(deviceCode_ >> 8),
                LowByte(deviceCode_),
                static_cast<uint8_t>(vendor_[0]),
                0,
                static_cast<uint8_t>(vendor_[1]),
                0};
    }
    // Serial at bytes 0, 2, 4, 6, hardware at 8, device code at 10-11 high first, vendor at 12 and
    // 14, then ten bytes per slot from byte 16. Six slots give 76 bytes; empty slots stay zero.
    std::vector<uint8_t> info(16 + 10 * slots_.size(), 0);
    auto putSerial = [&](size_t at, uint32_t serial) {
        info[at] = LowByte(serial >> 24);
        info[at + 2] = LowByte(serial >> 16);
        info[at + 4] = LowByte(serial >> 8);
        info[at + 6] = LowByte(serial);
    };
    putSerial(0, serial_);
    info[8] = hardware_;
    info[10] = LowByte(deviceCode_ >> 8);
    info[11] = LowByte(deviceCode_);
    info[12] = static_cast<uint8_t>(vendor_[0]);
    info[14] = static_cast<uint8_t>(vendor_[1]);
    for (size_t k = 0; k < slots_.size(); ++k) {
        if (!slots_[k].fitted) continue;
        putSerial(16 + 10 * k, slots_[k].serial);
        info[16 + 10 * k + 8] = slots_[k].hardware;
    }
    return info;
}

std::vector<uint8_t> BinaryInstrument::VersionData() const {
    // With legacyVersionReply set, the family answers like the other models: firmware first, then
    // two zero bytes.
    if (model_.ql710Family && !legacyVersionReply_)
        return {bootMajor_, bootMinor_, firmwareMajor_, firmwareMinor_};
    return {firmwareMajor_, firmwareMinor_, 0, 0};
}

Json BinaryInstrument::State() const {
    Json state = Instrument::State();
    state["modelCode"] = HexCode(model_.modelCode);
    state["firmware"] = FirmwareText(firmwareMajor_, firmwareMinor_);
    state["serial"] = serial_;
    state["hardware"] = hardware_;
    state["vendor"] = std::string(vendor_, 2);
    state["deviceCode"] = HexCode(deviceCode_);
    state["ipAddress"] = IpText(ip_);
    state["gateway"] = IpText(gateway_);
    state["wordsPerBoard"] = WordsPerBoard();
    Json slots = Json::array();
    for (size_t i = 0; i < slots_.size(); ++i)
        slots.push_back({{"slot", i + 1},
                         {"fitted", slots_[i].fitted},
                         {"loopBack", slots_[i].loopBack},
                         {"serial", slots_[i].serial},
                         {"hardware", slots_[i].hardware}});
    state["slots"] = slots;
    if (model_.ql710Family) {
        state["bootloader"] = FirmwareText(bootMajor_, bootMinor_);
        state["rfCardCode"] = rfCardCode_;
        state["rfLoopBack"] = rfLoopBack_;
        state["card2"] = {{"fitted", card2Fitted_}, {"loopBack", card2LoopBack_}};
    }

    // Closed crosspoints by their own relay; every other energised relay must belong to one of
    // them (or to a closed auxiliary channel).
    const BoardGeometry g = GeometryOf(model_.board);
    std::vector<bool> expected(relays_.Size(), false);
    std::vector<std::pair<int, int>> closed;
    // Only fitted slots advance segment, so reported columns continue across fitted boards: with
    // 10-column boards, 0-based column 2 on the second fitted board is reported as column 13.
    int segment = 0;
    for (int s = 0; s < model_.matrixSlots; ++s) {
        if (!slots_[static_cast<size_t>(s)].fitted) continue;
        for (int r = 0; r < g.rows; ++r)
            for (int c = 0; c < g.columns; ++c) {
                RelayBit own = CrosspointRelay(model_.board, r, c);
                if (!relays_.Closed(RelayIndex(s, own.word, own.bit))) continue;
                closed.emplace_back(r + 1, segment * g.columns + c + 1);
                expected[RelayIndex(s, own.word, own.bit)] = true;
                for (RelayBit shared : SharedRelays(model_.board, r, c))
                    expected[RelayIndex(s, shared.word, shared.bit)] = true;
            }
        ++segment;
    }
    Json switches = Json::array();
    for (int ch = 0; ch < model_.switchCount; ++ch) {
        RelayBit aux = AuxiliaryRelay(ch);
        // Auxiliary channels are read from slot 0's board only.
        if (!relays_.Closed(RelayIndex(0, aux.word, aux.bit))) continue;
        switches.push_back(ch + 1);
        expected[RelayIndex(0, aux.word, aux.bit)] = true;
    }
    // A closed relay that no crosspoint or channel expects is stray; an expected relay found open
    // is missing.
    size_t stray = 0, missing = 0;
    for (size_t i = 0; i < expected.size(); ++i) {
        if (relays_.Closed(i) && !expected[i]) ++stray;
        if (!relays_.Closed(i) && expected[i]) ++missing;
    }
    state["closed"] = PointList(closed);
    state["switches"] = switches;
    state["relays"] = {{"closed", relays_.ClosedCount()},
                       {"closures", relays_.TotalClosures()},
                       {"strayRelays", stray},
                       {"missingSharedRelays", missing}};
    state["frames"] = {
        {"relayState", relayFrames_}, {"refused", refusedFrames_}, {"unknown", unknownFrames_}};
    if (model_.board == BoardType::Z8143) state["frames"]["groupsOutOfOrder"] = groupsOutOfOrder_;
    state["malformedMessages"] =
        refusedFrames_ + unknownFrames_ + shortFrames_ + firmware_.MalformedBlocks();
    state["firmwareUpdate"] = firmware_.State();
    return state;
}

}  // namespace sim

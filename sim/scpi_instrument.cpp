/*
 * Simulates a SCPI matrix instrument that also answers a few binary frames, low byte first, on the
 * same channel. Handle sorts each message into a binary frame or a list of text commands. Execute
 * tries the star commands, then the system, route, diagnostic and lifetime groups in turn; a
 * command that none of them claims queues an undefined-header error. Commands change only the
 * crosspoint and switch flags, and UpdateRelays derives the relay pattern from them and feeds it
 * to the RelayBank, so life counters move only when it runs. Settings from the bench file and from
 * configure both go through ApplySettings.
 */
#include "scpi_instrument.h"

#include <cstdio>
#include <set>
#include <stdexcept>

namespace sim {
namespace {

// Frame codes travel as the first two bytes. The firmware codes are served for every model, the
// others only for QL711 models.
constexpr uint16_t kReadControlMode = 0x0005;
constexpr uint16_t kSetControlMode = 0x0006;
constexpr uint16_t kFirmwareBlock = 0x000C;
constexpr uint16_t kFirmwareFinish = 0x000E;
constexpr uint16_t kSetBaudRate = 0x0015;
constexpr uint16_t kReadBaudRate = 0x0017;

// Control mode 1 lets a controller drive the relays; in mode 0 the route commands are refused.
constexpr int kRemoteMode = 1;

// ApplySettings refuses any key outside this set, for the bench entry and for configure alike.
const std::set<std::string> kKnownKeys = {
    "model",       "name",     "identity",    "manufacturer", "faults",
    "serial",      "hardware", "firmware",    "slots",        "fittedSlots",
    "controlMode", "baudRate", "gpibAddress", "lanMode",      "ipAddress"};

bool IsAllowedBaudRate(uint32_t rate) {
    return rate == 9600 || rate == 19200 || rate == 38400 || rate == 57600 || rate == 115200;
}

// Reads 16-bit word number index, low byte first. A word that would run past the frame reads as 0,
// so callers check the frame length for any word they need.
uint16_t Word(std::string_view frame, size_t index) {
    size_t at = 2 * index;
    if (at + 1 >= frame.size()) return 0;
    return static_cast<uint16_t>(static_cast<unsigned char>(frame[at]) |
                                 (static_cast<unsigned char>(frame[at + 1]) << 8));
}

uint8_t LowByte(uint32_t value) { return static_cast<uint8_t>(value & 0xFF); }

void Answer(std::string &answers, const std::string &text) { answers += text + "\n"; }

template <typename T>
std::string Joined(const std::vector<T> &values) {
    std::string text;
    for (size_t i = 0; i < values.size(); ++i) {
        if (i) text += ',';
        text += std::to_string(values[i]);
    }
    return text;
}

}  // namespace

ScpiInstrument::ScpiInstrument(const ScpiModel &model, const Json &config)
    : Instrument(BaseConfig(config)), model_(model) {
    fixedIdentity_ = config.contains("identity");
    manufacturer_ = config.value("manufacturer", "Valdmoore");
    // Default serials come from the model code: with code 12, the board serial is 30000012 and
    // slot 3's serial is 40001203.
    serial_ = std::to_string(30000000u + model.modelCode);
    hardware_ = "2.3";
    firmware_ = "1.00";
    slots_.resize(static_cast<size_t>(model.slots));
    for (size_t i = 0; i < slots_.size(); ++i) {
        slots_[i].serial = std::to_string(40000000u + model.modelCode * 100u + i + 1);
        slots_[i].hardware = "1.2";
    }
    // ApplySettings indexes points_ to clear the crosspoints of unfitted slots, so the flags and
    // the relay bank are sized before it runs.
    points_.assign(static_cast<size_t>(model.rows * TotalColumns()), false);
    switches_.assign(static_cast<size_t>(model.switchCount), false);
    relays_ = RelayBank(static_cast<size_t>(RelayCount()));
    ApplySettings(config);
}

void ScpiInstrument::ApplySettings(const Json &s) {
    // Every key is checked before any setting is taken, so an unknown key changes nothing. A value
    // that fails later still leaves the settings read before it in place.
    for (auto it = s.begin(); it != s.end(); ++it)
        if (!kKnownKeys.count(it.key()))
            throw std::invalid_argument(std::string("unknown setting \"") + it.key() + "\" for " +
                                        model_.name);
    if (s.contains("manufacturer")) manufacturer_ = s["manufacturer"].get<std::string>();
    if (s.contains("serial")) serial_ = ReadSerialText(s["serial"], "serial");
    if (s.contains("hardware")) hardware_ = ReadHardwareText(s["hardware"], "hardware");
    if (s.contains("firmware")) {
        if (!s["firmware"].is_string())
            throw std::invalid_argument("setting \"firmware\": a version text");
        firmware_ = s["firmware"].get<std::string>();
    }
    // Slot serial and hardware texts pass through Json and back through the text readers, so a
    // numeric slot serial becomes decimal text.
    ApplySlots(s, slots_, ReadSerialText, ReadHardwareText);
    // A board taken out opens its crosspoints.
    for (int r = 0; r < model_.rows; ++r)
        for (int c = 0; c < TotalColumns(); ++c)
            if (!slots_[static_cast<size_t>(c / model_.columns)].fitted)
                points_[static_cast<size_t>(r * TotalColumns() + c)] = false;

    if (s.contains("controlMode"))
        controlMode_ = static_cast<int>(ReadInteger(s["controlMode"], "controlMode", 0, 1));
    if (s.contains("baudRate")) {
        // The range check rejects non-integers and negatives first; after that, only the five
        // listed rates pass.
        long rate = ReadInteger(s["baudRate"], "baudRate", 0, 115200);
        if (!IsAllowedBaudRate(static_cast<uint32_t>(rate)))
            throw std::invalid_argument(
                "setting \"baudRate\": 9600, 19200, 38400, 57600 or 115200");
        baudRate_ = static_cast<uint32_t>(rate);
    }
    if (s.contains("gpibAddress"))
        gpibAddress_ = static_cast<int>(ReadInteger(s["gpibAddress"], "gpibAddress", 0, 30));
    if (s.contains("lanMode")) lanMode_ = ReadLanMode(s["lanMode"], "lanMode");
    if (s.contains("ipAddress")) ip_ = ReadIpAddress(s["ipAddress"], "ipAddress");
    // Runs last, so the identity reflects the manufacturer, serial and firmware just read.
    RefreshIdentity();
}

void ScpiInstrument::Configure(const Json &settings) {
    Instrument::Configure(settings);
    // An identity key freezes the identity text, and RefreshIdentity stops rebuilding it from then
    // on.
    if (settings.contains("identity")) fixedIdentity_ = true;
    ApplySettings(settings);
    // Relays of crosspoints opened for removed boards open now; opening never advances a life
    // counter.
    UpdateRelays();
}

void ScpiInstrument::RefreshIdentity() {
    if (fixedIdentity_) return;
    identity_ = manufacturer_ + "," + model_.name + "," + serial_ + "," + firmware_;
}

void ScpiInstrument::Handle(std::string_view message) {
    // A new command discards a reply nobody read, as an interrupted query does.
    DiscardUnreadReplies();
    if (message.empty()) return;
    // Binary frames start with a control character (their code's low byte); text may start
    // with white space.
    const char first = message[0];
    // Control bytes other than newline, carriage return and tab select the binary path; everything
    // else is parsed as SCPI text.
    if (static_cast<unsigned char>(first) < 0x20 && first != '\n' && first != '\r' && first != '\t')
        return HandleFrame(message);
    std::string answers;
    for (const ScpiCommand &command : SplitCommands(message)) {
        Execute(command, answers);
        // When a fault names a command prefix, each command starting with it runs normally and
        // then queues a hardware error.
        if (!faults_.scpiErrorAfter.empty() &&
            StartsWithNoCase(command.text, faults_.scpiErrorAfter))
            errors_.Push(kHardwareError);
    }
    // Relays are derived once per message, after all its commands. Closing and then opening the
    // same point in one message leaves every life counter unchanged.
    UpdateRelays();
    // All answers of the message go out as one reply, each ended by a newline; a message with no
    // queries sends nothing.
    if (!answers.empty()) Reply(std::move(answers));
}

// The reply repeats the request code, low byte first, followed by the data bytes.
void ScpiInstrument::ReplyFrame(uint16_t code, std::vector<uint8_t> data) {
    std::string bytes;
    bytes.push_back(static_cast<char>(code & 0xFF));
    bytes.push_back(static_cast<char>(code >> 8));
    bytes.append(data.begin(), data.end());
    Reply(std::move(bytes), true);
}

void ScpiInstrument::HandleFrame(std::string_view frame) {
    const uint16_t code = Word(frame, 0);
    if (frame.size() >= 2 && code == kFirmwareBlock) {
        // The loader is given the block and the refusal fault setting; its verdict goes back as
        // the first data byte.
        auto verdict = loader_.Block(frame, faults_.refuseBlock);
        return ReplyFrame(code, {static_cast<uint8_t>(verdict), 0});
    }
    if (frame.size() >= 2 && code == kFirmwareFinish) {
        loader_.Finish();  // written without waiting for an answer: none is sent
        return;
    }
    // Control-mode and baud-rate frames need a QL711 model and at least four bytes; anything else
    // is counted as unknown.
    if (model_.ql711 && frame.size() >= 4) {
        switch (code) {
            case kReadControlMode:
                return ReplyFrame(code, {LowByte(controlMode_), 0});
            case kSetControlMode: {
                // The mode travels sign-extended to 16 bits.
                int mode = static_cast<int16_t>(Word(frame, 2));
                // The value word occupies bytes 4 and 5, so a shorter frame is refused; 0xFFFF
                // sign-extends to -1 and fails the mode check.
                bool valid = frame.size() >= 6 && (mode == 0 || mode == kRemoteMode);
                if (valid) controlMode_ = mode;
                return ReplyFrame(code, {static_cast<uint8_t>(valid), 0});
            }
            case kReadBaudRate:
                // The rate goes back as four bytes, lowest first: 115200 gives 00 C2 01 00.
                return ReplyFrame(code, {LowByte(baudRate_), LowByte(baudRate_ >> 8),
                                         LowByte(baudRate_ >> 16), LowByte(baudRate_ >> 24)});
            case kSetBaudRate: {
                // Words 2 and 3 hold the low and high halves: bytes 00 C2 01 00 give 0xC200 |
                // 0x10000 = 115200. The frame needs all eight bytes.
                uint32_t rate = Word(frame, 2) | (uint32_t{Word(frame, 3)} << 16);
                bool valid = frame.size() >= 8 && IsAllowedBaudRate(rate);
                if (valid) baudRate_ = rate;
                return ReplyFrame(code, {static_cast<uint8_t>(valid), 0});
            }
            default:
                break;
        }
    }
    // An unrecognised frame still gets an answer, with its code echoed and two zero bytes, and is
    // counted for State.
    ++unknownFrames_;
    ReplyFrame(code, {0, 0});
}

void ScpiInstrument::Execute(const ScpiCommand &command, std::string &answers) {
    if (Matches(command, "*IDN?")) return Answer(answers, identity_);
    if (Matches(command, "*OPC?")) return Answer(answers, "1");
    if (Matches(command, "*CLS")) return errors_.Clear();
    if (Matches(command, "*RST")) {
        // *RST opens every crosspoint and switch without the control-mode check, and leaves life
        // counters and the error queue alone; Handle opens the relays afterwards.
        points_.assign(points_.size(), false);
        switches_.assign(switches_.size(), false);
        return;
    }
    if (Matches(command, "*TST?"))
        return Answer(answers, SelfTestText() == "SelfTest Success!" ? "0" : "1");
    if (ExecuteSystem(command, answers) || ExecuteRoute(command, answers) ||
        ExecuteDiagnostic(command, answers) || ExecuteLifetime(command, answers))
        return;
    errors_.Push(kUndefinedHeader);
}

bool ScpiInstrument::ExecuteSystem(const ScpiCommand &c, std::string &answers) {
    if (Matches(c, ":SYSTem:ERRor:COUNt?")) {
        Answer(answers, std::to_string(errors_.Count()));
        return true;
    }
    if (Matches(c, ":SYSTem:ERRor:NEXT?") || Matches(c, ":SYSTem:ERRor?")) {
        Answer(answers, errors_.Pop());
        return true;
    }
    if (Matches(c, ":SYSTem:ERRor:CLEar")) {
        errors_.Clear();
        return true;
    }

    // Serial numbers and hardware versions, of the board and of each slot.
    bool boardSerial =
        Matches(c, ":SYSTem:IDENtify:BOARd:SN") || Matches(c, ":SYSTem:IDENtify:BOARd:SN?");
    bool boardHardware = Matches(c, ":SYSTem:IDENtify:BOARd:HARDversion") ||
                         Matches(c, ":SYSTem:IDENtify:BOARd:HARDversion?");
    bool slotSerial = Matches(c, ":SYSTem:IDENtify:MODule:SLOT#:SN") ||
                      Matches(c, ":SYSTem:IDENtify:MODule:SLOT#:SN?");
    bool slotHardware = Matches(c, ":SYSTem:IDENtify:MODule:SLOT#:HARDversion") ||
                        Matches(c, ":SYSTem:IDENtify:MODule:SLOT#:HARDversion?");
    if (boardSerial || boardHardware || slotSerial || slotHardware) {
        // The board target is chosen first; slot commands replace it below once the slot is valid
        // and fitted.
        std::string *target = boardSerial ? &serial_ : &hardware_;
        if (slotSerial || slotHardware) {
            // The slot number is the suffix of the fourth header node, SLOT#.
            int slot = c.suffixes[3];
            if (slot < 1 || slot > model_.slots) {
                errors_.Push(kOutOfRange);
                return true;
            }
            Slot &s = slots_[static_cast<size_t>(slot - 1)];
            if (!s.fitted) {
                // An empty slot has no serial number or version to tell, and takes none.
                if (c.query)
                    Answer(answers, slotSerial ? "0" : "0.0");
                else
                    errors_.Push(kHardwareMissing);
                return true;
            }
            target = slotSerial ? &s.serial : &s.hardware;
        }
        if (c.query) {
            // Texts are stored and answered exactly as sent, with no format check.
            Answer(answers, *target);
        } else if (c.arguments.empty()) {
            errors_.Push(kMissingParameter);
        } else {
            *target = c.arguments;
            // Only the board serial is part of the identity, so a hardware change needs no
            // refresh.
            if (boardSerial) RefreshIdentity();
        }
        return true;
    }

    // The QL713B spells the GPIB address query "COMMunicate" and takes the setting in both
    // spellings; the others know "COMMunication" only.
    const char *gpibQuery = model_.gpibQueryCommunicate
                                ? ":SYSTem:COMMunicate:GPIB:RDEVice:ADDRess?"
                                : ":SYSTem:COMMunication:GPIB:RDEVice:ADDRess?";
    if (Matches(c, gpibQuery)) {
        Answer(answers, std::to_string(gpibAddress_));
        return true;
    }
    if (Matches(c, ":SYSTem:COMMunication:GPIB:RDEVice:ADDRess") ||
        (model_.gpibQueryCommunicate && Matches(c, ":SYSTem:COMMunicate:GPIB:RDEVice:ADDRess"))) {
        std::optional<long> address = ParseInteger(c.arguments);
        // An empty argument is reported as missing before the parse result is looked at; only
        // 0..30 is stored.
        if (c.arguments.empty())
            errors_.Push(kMissingParameter);
        else if (!address)
            errors_.Push(kDataTypeError);
        else if (*address < 0 || *address > 30)
            errors_.Push(kOutOfRange);
        else
            gpibAddress_ = static_cast<int>(*address);
        return true;
    }
    if (Matches(c, ":SYSTem:COMMunication:LAN:DHCP:MODE?")) {
        Answer(answers, lanMode_ == 1 ? "LAN_Mode:AutoIP" : "LAN_Mode:ManualIP");
        return true;
    }
    if (Matches(c, ":SYSTem:COMMunication:LAN:DHCP:MODE")) {
        // AUTO and MANUAL must match whole, in any case; a prefix such as AUT is an illegal value.
        if (c.arguments.empty())
            errors_.Push(kMissingParameter);
        else if (StartsWithNoCase(c.arguments, "AUTO") && c.arguments.size() == 4)
            lanMode_ = 1;
        else if (StartsWithNoCase(c.arguments, "MANUAL") && c.arguments.size() == 6)
            lanMode_ = 0;
        else
            errors_.Push(kIllegalValue);
        return true;
    }
    if (Matches(c, ":SYSTem:COMMunication:LAN:IP:ADDRess?")) {
        Answer(answers, IpText(ip_));
        return true;
    }
    if (Matches(c, ":SYSTem:COMMunication:LAN:IP:ADDRess")) {
        std::optional<std::vector<long>> parts = ParseIntegerList(c.arguments);
        if (c.arguments.empty()) {
            errors_.Push(kMissingParameter);
        } else if (!parts || parts->size() != 4) {
            errors_.Push(kDataTypeError);
        } else {
            // All four parts are range-checked before any is written, so a refused address leaves
            // the old one whole.
            for (long part : *parts)
                if (part < 0 || part > 255) {
                    errors_.Push(kOutOfRange);
                    return true;
                }
            for (size_t i = 0; i < 4; ++i) ip_[i] = static_cast<uint8_t>((*parts)[i]);
        }
        return true;
    }
    return false;
}

bool ScpiInstrument::MayRoute() {
    // Only QL711 models gate routing on the control mode; other models always route.
    if (model_.ql711 && controlMode_ != kRemoteMode) {
        errors_.Push(kSettingsConflict);
        return false;
    }
    return true;
}

bool ScpiInstrument::ExecuteRoute(const ScpiCommand &c, std::string &answers) {
    if (Matches(c, ":ROUTe:CLOSe:RELAystate:RESet") || Matches(c, ":ROUTe:OPEN:ALL")) {
        // Opening all needs the same permission as single routes; the relays follow at the end of
        // the message.
        if (MayRoute()) {
            points_.assign(points_.size(), false);
            switches_.assign(switches_.size(), false);
        }
        return true;
    }
    if (Matches(c, ":ROUTe:CLOSe") || Matches(c, ":ROUTe:OPEN")) {
        // One list parser serves both directions; which header matched decides whether the points
        // close or open.
        Switch(c, Matches(c, ":ROUTe:CLOSe"));
        return true;
    }
    if (model_.ql711 && Matches(c, ":ROUTe:CLOSe:RELay?")) {
        // Relays are brought up to date first, so the answer reflects routes from earlier in the
        // same message.
        UpdateRelays();
        std::vector<int> states;
        for (bool closed : relays_.States()) states.push_back(closed ? 1 : 0);
        Answer(answers, Joined(states));
        return true;
    }
    if (!model_.ql711 && Matches(c, ":ROUTe:CLOSe:STATe:POINt:BIT?")) {
        std::string text;
        char word[16];
        // One 32-bit word per 32 crosspoints, lowest indices in the first word, each printed as 0x
        // and eight upper-case hex digits.
        for (uint32_t w : PointWords()) {
            std::snprintf(word, sizeof word, "0x%08X", w);
            if (!text.empty()) text += ',';
            text += word;
        }
        Answer(answers, text);
        return true;
    }
    if (!model_.ql711 && Matches(c, ":ROUTe:CLOSe:STATe:RELay?")) {
        std::optional<std::vector<Channel>> list = ParseChannelList(c.arguments);
        if (c.arguments.empty()) {
            errors_.Push(kMissingParameter);
            return true;
        }
        if (!list) {
            errors_.Push(kDataTypeError);
            return true;
        }
        UpdateRelays();
        std::vector<int> states;
        for (const Channel &entry : *list) {
            // An entry counts only when its second value is -1 and its first lies in
            // 1..RelayCount(); the first entry that fails ends the query with no answer.
            if (entry.second != -1 || entry.first < 1 || entry.first > RelayCount()) {
                errors_.Push(kOutOfRange);
                return true;
            }
            states.push_back(relays_.Closed(static_cast<size_t>(entry.first - 1)) ? 1 : 0);
        }
        Answer(answers, Joined(states));
        return true;
    }
    return false;
}

void ScpiInstrument::Switch(const ScpiCommand &c, bool close) {
    // Checks run in order: control mode, missing list, parse, then every entry.
    if (!MayRoute()) return;
    if (c.arguments.empty()) return errors_.Push(kMissingParameter);
    std::optional<std::vector<Channel>> list = ParseChannelList(c.arguments);
    if (!list) return errors_.Push(kDataTypeError);
    // Check the whole list first: a list with one bad entry switches nothing.
    for (const Channel &entry : *list) {
        // An entry holds the column first and the row second; row 0 names an auxiliary switch
        // channel rather than a crosspoint.
        const long column = entry.first, row = entry.second;
        if (row < 0) return errors_.Push(kDataTypeError);
        if (row == 0) {
            if (column < 1 || column > model_.switchCount) return errors_.Push(kOutOfRange);
            continue;
        }
        if (row > model_.rows || column < 1 || column > TotalColumns())
            return errors_.Push(kOutOfRange);
        // Columns map to slots in blocks of model_.columns; a crosspoint on an unfitted board
        // refuses the whole list.
        if (!slots_[static_cast<size_t>((column - 1) / model_.columns)].fitted)
            return errors_.Push(kHardwareMissing);
    }
    // Crosspoints are stored row by row over all columns: with 16 columns in total, row 2 column 5
    // is index 1*16 + 4 = 20.
    for (const Channel &entry : *list) {
        if (entry.second == 0)
            switches_[static_cast<size_t>(entry.first - 1)] = close;
        else
            points_[static_cast<size_t>((entry.second - 1) * TotalColumns() + entry.first - 1)] =
                close;
    }
}

bool ScpiInstrument::ExecuteDiagnostic(const ScpiCommand &c, std::string &answers) {
    // Builds one digit per slot, slot 1 first, separated by commas.
    auto perSlot = [&](auto flag) {
        std::string text;
        for (size_t i = 0; i < slots_.size(); ++i) {
            if (i) text += ',';
            text += flag(slots_[i]) ? '1' : '0';
        }
        return text;
    };
    if (Matches(c, ":DIAGnostic:TEST:CARD:BIP?")) {
        Answer(answers, perSlot([](const Slot &s) { return s.fitted; }));
        return true;
    }
    if (Matches(c, ":DIAGnostic:TEST:CARD:SPILOOP?")) {
        // An unfitted slot reports 0 whatever its loop-back setting.
        Answer(answers, perSlot([](const Slot &s) { return s.fitted && s.loopBack; }));
        return true;
    }
    if (Matches(c, ":DIAGnostic:TEST:CARD:STATe?")) {
        Answer(answers, SelfTestText());
        return true;
    }
    return false;
}

bool ScpiInstrument::ExecuteLifetime(const ScpiCommand &c, std::string &answers) {
    if (Matches(c, ":ROUTe:LIFEtime:RELay:ALL?")) {
        UpdateRelays();
        Answer(answers, Joined(relays_.Counters()));
        return true;
    }
    if (Matches(c, ":ROUTe:LIFEtime:RESEt:ALL")) {
        relays_.ResetCounters();
        return true;
    }
    // QL711 models reset one relay within a numbered slot. Other models take a relay number across
    // the whole bank and treat it as slot 1.
    bool perSlot = model_.ql711 && Matches(c, ":ROUTe:LIFEtime:SLOT#:RESEt");
    if (perSlot || (!model_.ql711 && Matches(c, ":ROUTe:LIFEtime:RESEt"))) {
        std::optional<long> relay = ParseInteger(c.arguments);
        long slot = perSlot ? c.suffixes[2] : 1;
        long limit = perSlot ? model_.relaysPerSlot : RelayCount();
        // With 100 relays per slot, slot 2 relay 5 resets counter index 104.
        if (c.arguments.empty())
            errors_.Push(kMissingParameter);
        else if (!relay)
            errors_.Push(kDataTypeError);
        else if (slot < 1 || slot > model_.slots || *relay < 1 || *relay > limit)
            errors_.Push(kOutOfRange);
        else
            relays_.ResetCounter(
                static_cast<size_t>((slot - 1) * model_.relaysPerSlot + *relay - 1));
        return true;
    }
    return false;
}

void ScpiInstrument::UpdateRelays() {
    // Per slot: the crosspoint relays row by row, the auxiliary channels (first slot), one relay
    // per row and one per column that close with any crosspoint of theirs, then spares.
    std::vector<bool> next(static_cast<size_t>(RelayCount()), false);
    // With 4 rows, 8 columns per slot and 2 auxiliary channels, crosspoint row 1 column 3
    // (0-based) of slot 0 closes relays 11, 35 and 41; in slot 1 each index grows by
    // relaysPerSlot.
    const int R = model_.rows, C = model_.columns, S = model_.switchCount;
    for (int r = 0; r < R; ++r)
        for (int column = 0; column < TotalColumns(); ++column) {
            if (!points_[static_cast<size_t>(r * TotalColumns() + column)]) continue;
            // points_ counts columns across all slots, while the relay layout counts columns
            // within one slot.
            int slot = column / C, c = column % C;
            size_t base = static_cast<size_t>(slot * model_.relaysPerSlot);
            next[base + static_cast<size_t>(r * C + c)] = true;
            next[base + static_cast<size_t>(R * C + S + r)] = true;
            next[base + static_cast<size_t>(R * C + S + R + c)] = true;
        }
    // Auxiliary channels sit only after the first slot's crosspoint relays, and they close no row
    // or column relay.
    for (int ch = 0; ch < S; ++ch)
        if (switches_[static_cast<size_t>(ch)]) next[static_cast<size_t>(R * C + ch)] = true;
    relays_.Apply(next);
}

std::vector<uint32_t> ScpiInstrument::PointWords() const {
    // Rounded up: 40 crosspoints need two words, the second using only its low 8 bits.
    std::vector<uint32_t> words((points_.size() + 31) / 32, 0);
    for (size_t p = 0; p < points_.size(); ++p)
        if (points_[p]) words[p / 32] |= 1u << (p % 32);
    return words;
}

std::string ScpiInstrument::SelfTestText() const {
    std::string failing;
    bool any = false;
    for (size_t i = 0; i < slots_.size(); ++i) {
        // Unfitted slots are skipped, so their loop-back setting never causes a failure.
        if (!slots_[i].fitted) continue;
        any = true;
        if (!slots_[i].loopBack) failing += (failing.empty() ? "" : ",") + std::to_string(i + 1);
    }
    // No fitted card at all takes precedence over loop-back results; failing slots are listed from
    // 1, comma separated.
    if (!any) return "No Card In Specified Slot!";
    if (!failing.empty()) return "Spi Loop Back Fail: slot " + failing;
    return "SelfTest Success!";
}

Json ScpiInstrument::State() const {
    Json state = Instrument::State();
    char code[8];
    // The model code appears as four upper-case hex digits.
    std::snprintf(code, sizeof code, "%04X", model_.modelCode);
    state["modelCode"] = code;
    state["firmware"] = firmware_;
    state["serial"] = serial_;
    state["hardware"] = hardware_;
    Json slots = Json::array();
    for (size_t i = 0; i < slots_.size(); ++i)
        slots.push_back({{"slot", i + 1},
                         {"fitted", slots_[i].fitted},
                         {"loopBack", slots_[i].loopBack},
                         {"serial", slots_[i].serial},
                         {"hardware", slots_[i].hardware}});
    state["slots"] = slots;
    if (model_.ql711) {
        state["controlMode"] = controlMode_;
        state["baudRate"] = baudRate_;
    }
    state["gpibAddress"] = gpibAddress_;
    state["lanMode"] = lanMode_ == 1 ? "auto" : "manual";
    state["ipAddress"] = IpText(ip_);

    std::vector<std::pair<int, int>> closed;
    for (size_t p = 0; p < points_.size(); ++p)
        if (points_[p])
            closed.emplace_back(static_cast<int>(p) / TotalColumns() + 1,
                                static_cast<int>(p) % TotalColumns() + 1);
    state["closed"] = PointList(closed);
    Json switches = Json::array();
    for (size_t ch = 0; ch < switches_.size(); ++ch)
        if (switches_[ch]) switches.push_back(ch + 1);
    state["switches"] = switches;
    state["relays"] = {{"closed", relays_.ClosedCount()}, {"closures", relays_.TotalClosures()}};
    Json closedRelays = Json::array();
    for (size_t i = 0; i < relays_.Size(); ++i)
        if (relays_.Closed(i)) closedRelays.push_back(i + 1);
    state["closedRelays"] = closedRelays;  // relay numbers, from 1
    state["relayCounters"] = relays_.Counters();
    Json errors = Json::array();
    for (const ScpiError &e : errors_.Entries())
        errors.push_back({{"code", e.code}, {"message", e.message}});
    state["errors"] = errors;
    state["frames"] = {{"unknown", unknownFrames_}};
    // Adds unknown frames, the command errors the queue reports and malformed firmware blocks into
    // one count.
    state["malformedMessages"] = unknownFrames_ + errors_.CommandErrors() +
                                 static_cast<size_t>(loader_.MalformedBlocks());
    state["firmwareUpdate"] = loader_.State();
    return state;
}

}  // namespace sim

// The matrix instrument models, one per family, and the settings a bench entry can give them.
//
// Bench file: {"instruments": [ {entry}, ... ]}. Every key of an entry is optional except
// "model"; the same keys (apart from "model" and "name") can be changed at run time with the
// control channel's "configure" command. A matrix model refuses unknown keys, so a misspelt one
// stops kelvor-sim at start-up instead of being ignored.
//
// Every instrument
//   "model"         model name: QL710, QL710B, QL711, QL712, QL713, QL713B, QL713H, or a name-only
//                   model (SMU-..., QL721-CVIV, QL751-PGU) that answers "*IDN?" alone
//   "name"          LAN device name (default inst0, inst1, ... in bench order)
//   "manufacturer"  first field of the identity reply (default "Valdmoore")
//   "serial"        board serial number; binary models: a number (8 digits to be valid, 7 for a
//                   QL710/QL710B on firmware up to 3.05), SCPI models: a text
//   "firmware"      firmware version "M.mm"; binary models report it in the version frame, each
//                   part as hexadecimal digits ("3.06" -> 03 06); SCPI models in "*IDN?"
//   "identity"      the whole "*IDN?" reply (without line end); fixes it, otherwise it is built
//                   from manufacturer, model, serial and firmware and follows later changes
//   "faults"        faults to inject (see below)
//
// Matrix models
//   "hardware"      board hardware version: 23, "23" or "2.3" for 2.3 (default 2.3)
//   "slots"         array, entry i for slot i + 1: {"fitted": bool, "loopBack": bool,
//                   "serial": ..., "hardware": ...}; defaults: fitted, loop-back good, a serial
//                   number of 8 digits, hardware 1.2. QL710/QL710B have 6 slots (1-5 the matrix
//                   boards, 6 the RF card, whose hardware must be 1.0 or later for the RF card to
//                   be opened), QL711 4, QL712 21, QL713, QL713B and QL713H one.
//   "fittedSlots"   shorthand: the 1-based numbers of the fitted slots, all others empty
//
// Binary models (QL710, QL710B, QL712, QL713)
//   "vendor"        two letters of the device information (default "VM")
//   "deviceCode"    the model-code field of the device information (default the model's own
//                   code); on QL710/QL710B it names the separate unit (card 2): 041A or 041B
//   "ipAddress"     LAN address "a.b.c.d" (default 192.168.1.10); its gateway becomes a.b.c.1
//   QL710 and QL710B only:
//   "bootloader"    version in bytes 2-3 of the version reply (default 1.00); the firmware
//                   version travels in bytes 4-5
//   "legacyVersionReply"  true: the firmware version in bytes 2-3 and zeros in bytes 4-5
//   "rfCardCode"    RF card code of slot 6 (default 12, a KW5)
//   "rfLoopBack"    bit mask of the RF card's good loop-back lines (default 0x0F)
//   "card2"         the separate unit: {"fitted": bool, "loopBack": bool} (default both true).
//                   Its presence and its loop-back travel in the same bit, so a failing
//                   loop-back makes the unit look absent.
//
// SCPI models (QL711, QL713B, QL713H)
//   "gpibAddress"   0..30 (default 10)
//   "lanMode"       "manual" or "auto" (default manual)
//   "ipAddress"     LAN address (default 192.168.1.20)
//   QL711 only:
//   "controlMode"   0 (local: route commands are refused with -221) or 1 (remote); default 0
//   "baudRate"      9600, 19200, 38400, 57600 or 115200 (default 115200)
//
// Faults ("faults" object; the control channel's "faults" command sets them at run time,
// "clear" resets them)
//   "noReply"       true: no reply at all, the controller's read times out
//   "ffReply"       true: every binary reply becomes FF FF FF FF
//   "refuseBlock"   0-based number of the firmware block to refuse (-1: none); the transfer is
//                   abandoned, the next block starts a new image
//   "scpiErrorAfter"  SCPI models: a command prefix (case-insensitive); after each command that
//                   starts with it (the command itself runs), -240,"Hardware error" joins the
//                   error queue
//   "delayMs"       every reply becomes readable only this long after the command
//   "dropConnection"  true: the next write drops the connection (once)
//
// State (the control channel's "state" command), besides the settings above
//   "closed"        closed crosspoints of card 0 as [row, column], 1-based, columns counted over
//                   all boards of a row (binary models: the fitted boards in slot order)
//   "switches"      closed auxiliary channels
//   "relays"        {"closed", "closures" (sum of the life counters), binary models also
//                   "strayRelays", "missingSharedRelays"}
//   "closedRelays", "relayCounters"  SCPI models: the closed relays' numbers, and one life
//                   counter per relay
//   "errors"        SCPI error queue, oldest first: [{"code", "message"}]
//   "frames"        binary frames counted: "relayState", "refused", "unknown", and on a QL712
//                   "groupsOutOfOrder": relay-state frames whose row group is not the one after
//                   the group before (0 after 3): the frames of one pattern come as 0, 1, 2, 3,
//                   so a count above 0 means two writers' patterns were interleaved
//   "malformedMessages"  messages that cannot have been written whole: binary models count
//                   refused relay-state frames (wrong length), unknown frames, frames too short
//                   for their command and firmware blocks whose length disagrees with their
//                   header; SCPI models unknown frames, command errors (-100..-199, however
//                   they were later read out of the queue) and such firmware blocks
//   "firmwareUpdate"  {"transfers", "abandoned", "refusedBlocks", "malformedBlocks",
//                   "receiving", "receivedBytes", "receivedBlocks", "image": {"size", "blocks",
//                   "sha256", "finished" (the closing frame came)} or null}
//
// Behaviour worth knowing
// - A new command discards a reply that was not read.
// - Binary models keep each board's driver words as the relay-state frames set them; a closed
//   crosspoint is one whose own relay is energised, and the state also counts energised relays
//   that no closed crosspoint explains ("strayRelays") and shared relays a closed crosspoint
//   lacks ("missingSharedRelays"). A QL712 board has four row groups of 49 driver words each; the
//   relay-state frame 13 0g (g = 0..3) carries group g of every board.
// - SCPI relay numbers (relay queries and counters) count per slot: the crosspoint relays row by
//   row, the auxiliary channels, one relay per row, one per column, then spares; QL711 has 178
//   relays per slot, QL713B 152, QL713H 132.
// - Relay life counters count each relay's open-to-closed changes over one written message (a
//   reset followed by the same crosspoints in one route message changes nothing).
#include "binary_instrument.h"
#include "model_registry.h"
#include "scpi_instrument.h"

namespace sim {
namespace {

const BinaryModel kBinaryModels[] = {
    {"QL710", 0x041A, BoardType::Z8140, 5, 6, 0, true, false},
    {"QL710B", 0x041B, BoardType::Z8140, 5, 6, 0, true, false},
    {"QL712", 0x043A, BoardType::Z8143, 21, 21, 0, false, true},
    {"QL713", 0x044A, BoardType::Z8144, 1, 1, 2, false, false},
};

const ScpiModel kScpiModels[] = {
    {"QL711", 0x042A, 4, 10, 12, 0, 178, true, false},
    {"QL713B", 0x044B, 1, 10, 12, 0, 152, false, true},
    {"QL713H", 0x044F, 1, 8, 12, 2, 132, false, false},
};

}  // namespace

std::unique_ptr<Instrument> MakeMatrixInstrument(const std::string &model, const Json &config) {
    for (const BinaryModel &m : kBinaryModels)
        if (model == m.name) return std::make_unique<BinaryInstrument>(m, config);
    for (const ScpiModel &m : kScpiModels)
        if (model == m.name) return std::make_unique<ScpiInstrument>(m, config);
    return nullptr;
}

}  // namespace sim

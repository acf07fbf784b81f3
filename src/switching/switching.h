// Switching internals: relay-state frames, card open, route commands. The exports that use
// them are in kelvor.h; the pieces here are pure builders (testable without I/O) and the steps
// that the exports share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/bounded.h"
#include "session/instrument_table.h"

namespace kelvor {

// ---- Relay-state frames -------------------------------------------------------------------

inline constexpr uint16_t kRelayStateCode = 0x0013;
inline constexpr size_t kRelayFrameSize = 2062;    // 4 + 2 x 21 x 49, the largest frame
inline constexpr int kBoardDriverWords = 200;      // driver words a board's block can address
inline constexpr int kMaxFrameBoards = kMaxSlots;  // board number = slot number
inline constexpr int kMaxClosedRelays = 400;       // QL710 / QL710B
inline constexpr int kZ8143RowGroups = 4;          // rows 0-3, 4-7, 8-11, 12-15
inline constexpr int kZ8143GroupWords = 49;        // driver words of one row group

// Packed driver words of every board of a card: bit k of words[board][word] energises relay k.
struct DriverWords {
    uint16_t words[kMaxFrameBoards][kBoardDriverWords];
};

// How many relay-state frames carry card 0 of this card type: one per Z8143 row group on a
// QL712 (command codes 0x0013, 0x0113, 0x0213, 0x0313), one on the other models.
int RelayFrameGroups(uint32_t cardType);

// Sets the relay bits of every closed crosspoint of card 0 (the first min(count, patternWords)
// words of `pattern`, crosspoints below pointCount) and, on QL713, of its closed auxiliary
// channels, into `grid`. Only the words the frames carry are cleared first and only they are
// written. Sparse patterns are walked crosspoint by crosspoint (work grows with the closed
// crosspoints); dense QL712 patterns a board row at a time (work grows with rows x boards);
// both give the same words. Returns false when the record's frame geometry exceeds what a
// frame can hold (nothing written then).
bool PackDriverWords(const InstrumentRecord &record, const uint32_t *pattern, int32_t count,
                     DriverWords &grid);

struct BuiltFrame {
    int32_t length;        // bytes, 4 + 2 x frameBoards x wordsPerBoard
    int32_t closedRelays;  // set bits among the driver words in the frame
};

// Writes the relay-state frame of row group `group` into `frame`: code 0x0013 | group << 8,
// payload length, then per board i < frameBoards the driver words group x B + j for
// j = B - 1 down to 0 (B = wordsPerBoard), little-endian. Length 0 when it does not fit.
BuiltFrame BuildRelayStateFrame(const DriverWords &grid, uint16_t frameBoards,
                                uint16_t wordsPerBoard, int group, std::span<uint8_t> frame);

// The frame path of KELVOR_OpMatrix: checks the card, packs the pattern, enforces the closed-
// relay limit on QL710 / QL710B, sends the frame (or the QL712 group frames) and returns 0 or
// a negative status. Nothing is sent when a check fails.
int32_t ApplyRelayPattern(InstrumentRecord &record, int32_t card, const uint32_t *words,
                          int32_t count);

// ---- Card open ----------------------------------------------------------------------------

inline constexpr uint16_t kReadBoardPresenceCode = 0x000A;
inline constexpr uint16_t kReadCard2PresenceCode = 0x040C;
inline constexpr uint16_t kReadCard1TypeCode = 0x0011;

// Forgets the boards of `card` and asks the instrument which are fitted (frame models).
// 0, -10022 (card above 2), -10015 (card 1 or 2 on a model other than QL710 / QL710B) or a
// transport status.
int32_t DetectSlots(InstrumentRecord &record, int32_t card);

// Stores the geometry row of card 0's card type (QL710 / QL710B by firmwareMajor). Types
// without a row store nothing.
void StoreCard0Geometry(InstrumentRecord &record);

// ---- Route commands -----------------------------------------------------------------------

inline constexpr size_t kShortRouteTextSize = 2048;  // QL711
inline constexpr size_t kFullRouteTextSize = 4096;   // QL713B, QL713H
inline constexpr size_t kShortRouteCut = 1500;
inline constexpr int kMaxRouteErrorQueries = 204;  // ":SYSTem:ERRor:Next?\n" copies in 4096 bytes
inline constexpr char kRouteSuffix[] = "*OPC?\n:SYSTem:ERRor:COUNt?\n";

// Route text of a QL711 pattern (n words): ":ROUTe:CLOSe:RELAystate:Reset\n:ROUTe:CLOSe
// (@c!r,..)\n" with the 1500-character cut, or the reset line and ":ROUTe:OPEN:ALL\n" when no
// crosspoint is closed.
void BuildShortRouteText(const CardState &card, const uint32_t *words, uint32_t n,
                         TextBuilder &text);

// Route text of a QL713B / QL713H pattern (n words) and closed auxiliary channels.
void BuildFullRouteText(const CardState &card, const uint32_t *words, uint32_t n,
                        TextBuilder &text);

// Writes `text` (in a buffer of `capacity` bytes) with kRouteSuffix appended, in one write,
// reads the "*OPC?" answer and the error count, and drains the error queue when the count is
// above 0. 0, -10000, -10001, -10031 (error text in `errorText`), or -10022 when the suffix
// does not fit in the buffer (nothing written).
int32_t SendRouteCommand(uint32_t session, char *text, size_t capacity, char *errorText,
                         size_t errorTextSize);

}  // namespace kelvor

// How the matrix boards of the binary-frame instruments are wired: each relay hangs on one bit of
// one 16-bit driver word of its board, and closing a crosspoint takes its own relay plus the
// relays it shares with its neighbours (per column bank, per row half). The simulated
// instruments use this to turn the driver words they receive back into closed crosspoints, and
// to notice relays that no closed crosspoint explains.
#pragma once

#include <vector>

namespace sim {

enum class BoardType {
    Z8140,  // 12 x 10, two banks of six rows; QL710, QL710B
    Z8143,  // 16 x 96 in four groups of four rows, 49 driver words per group; QL712
    Z8144,  // 8 x 12 with two auxiliary switch channels; QL713
};

struct RelayBit {
    int word;  // driver word of the board
    int bit;   // 0..15
    bool operator==(const RelayBit &) const = default;
};

struct BoardGeometry {
    int rows;
    int columns;
    int words;  // driver words the board has in all (all row groups)
};

BoardGeometry GeometryOf(BoardType type);

// The crosspoint's own relay (0-based row and column within the board).
RelayBit CrosspointRelay(BoardType type, int row, int column);
// The shared relays a crosspoint needs besides its own.
std::vector<RelayBit> SharedRelays(BoardType type, int row, int column);
// Z8144 only: the relay of auxiliary switch channel 0 or 1.
RelayBit AuxiliaryRelay(int channel);

// Driver words per row group of a Z8143 board.
inline constexpr int kZ8143GroupWords = 49;

}  // namespace sim

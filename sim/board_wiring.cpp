/*
 * Maps each crosspoint of the three board types to the driver-word bit of its own relay and to the
 * relays it shares, using per-column and per-row tables. Every crosspoint lookup first checks the
 * point against GeometryOf and throws std::out_of_range outside the board.
 */
#include "board_wiring.h"

#include <stdexcept>

namespace sim {
namespace {

// Z8140: per column, its driver word within a six-row bank and the first bit it uses.
constexpr int kZ8140WordOffset[10] = {0, 0, 1, 1, 2, 3, 4, 4, 5, 5};
constexpr int kZ8140FirstBit[10] = {0, 7, 0, 7, 0, 6, 0, 7, 0, 7};

// Z8144: the driver word of each row (words 2 and 7 carry column-side relays).
constexpr int kZ8144RowWord[8] = {0, 1, 3, 4, 5, 6, 8, 9};

void CheckPoint(BoardType type, int row, int column) {
    BoardGeometry g = GeometryOf(type);
    if (row < 0 || row >= g.rows || column < 0 || column >= g.columns)
        throw std::out_of_range("crosspoint outside the board");
}

// Z8143 crosspoint bit (0-based) within its group's word k / 2, by quarter and column parity.
int Z8143Bit(int row, int column) {
    // Each quarter of 24 columns orders its rows differently: row 1 of an even column in quarter 1
    // is stored as 3, so its bit is 2.
    int quarter = column / 24;
    bool even = column % 2 == 0;
    int stored;  // counted from 1
    switch (quarter) {
        case 0:
            stored = even ? 8 - row : 1 + row;
            break;
        case 1:
            stored = even ? 1 + 2 * row : 2 + 2 * row;
            break;
        case 2:
            stored = even ? 2 + 2 * row : 1 + 2 * row;
            break;
        default:
            stored = even ? 4 - row : 5 + row;
            break;
    }
    return stored - 1;
}

}  // namespace

BoardGeometry GeometryOf(BoardType type) {
    switch (type) {
        case BoardType::Z8140:
            return {12, 10, 12};
        case BoardType::Z8143:
            return {16, 96, 4 * kZ8143GroupWords};
        case BoardType::Z8144:
            return {8, 12, 10};
    }
    throw std::invalid_argument("unknown board type");
}

RelayBit CrosspointRelay(BoardType type, int row, int column) {
    CheckPoint(type, row, column);
    switch (type) {
        case BoardType::Z8140: {
            int bank = row / 6, r = row % 6;
            // Row 7, column 1 lies in bank 1 at row 1, so its relay is word 6 + 0 = 6, bit 7 + 1 +
            // 1 = 9.
            return {6 * bank + kZ8140WordOffset[column], kZ8140FirstBit[column] + r + bank};
        }
        case BoardType::Z8143: {
            int group = row / 4, r = row % 4;
            // Row 5, column 30 lies in group 1 at row 1, so its relay is word 49 + 15 = 64, bit 2.
            return {group * kZ8143GroupWords + column / 2, Z8143Bit(r, column)};
        }
        case BoardType::Z8144:
            // Columns 6..11 skip bits 6 and 7, which the row word keeps for its shared relays, and
            // sit at bits 8..13.
            return {kZ8144RowWord[row], column < 6 ? column : column + 2};
    }
    throw std::invalid_argument("unknown board type");
}

std::vector<RelayBit> SharedRelays(BoardType type, int row, int column) {
    CheckPoint(type, row, column);
    switch (type) {
        case BoardType::Z8140: {
            int bank = row / 6, r = row % 6, first = 6 * bank;
            RelayBit columnShared{first + kZ8140WordOffset[column],
                                  kZ8140FirstBit[column] + (bank == 0 ? 6 : 0)};
            // Columns 0..4 share a row relay in the bank's word 2 at bit 7+r; columns 5..9 share
            // one in word 3 at bit r.
            RelayBit rowShared = column < 5 ? RelayBit{first + 2, 7 + r} : RelayBit{first + 3, r};
            return {rowShared, columnShared};
        }
        case BoardType::Z8143: {
            int group = row / 4, r = row % 4;
            // All 96 columns of a row share one relay: word 48 of the group, bit 4+r.
            return {{group * kZ8143GroupWords + 48, 4 + r}};
        }
        case BoardType::Z8144: {
            std::vector<RelayBit> shared{{kZ8144RowWord[row], column < 6 ? 6 : 7}};
            // Rows from 2 on also need bit `column` of word 2, and rows from 6 on that of word 7
            // as well.
            if (row >= 2) shared.push_back({2, column});
            if (row >= 6) shared.push_back({7, column});
            return shared;
        }
    }
    throw std::invalid_argument("unknown board type");
}

RelayBit AuxiliaryRelay(int channel) {
    if (channel == 0) return {0, 14};
    if (channel == 1) return {2, 13};
    throw std::out_of_range("auxiliary channel");
}

}  // namespace sim

#include "models/relay_maps.h"

#include <array>
#include <cstring>
#include <type_traits>

namespace kelvor {
namespace {

template <int Rows, int Columns>
using Grid = std::array<RelayBit, Rows * Columns>;

// Z8140: 12 x 10, two banks of six rows; each column has a word offset and a first bit.
constexpr int kZ8140WordOffset[10] = {0, 0, 1, 1, 2, 3, 4, 4, 5, 5};
constexpr int kZ8140FirstBit[10] = {0, 7, 0, 7, 0, 6, 0, 7, 0, 7};

constexpr Grid<12, 10> MakeZ8140(RelayRole role) {
    Grid<12, 10> g{};
    for (int row = 0; row < 12; ++row) {
        int bank = row / 6, r = row % 6, base = 6 * bank;
        for (int k = 0; k < 10; ++k) {
            RelayBit &e = g[row * 10 + k];
            switch (role) {
                case Crosspoint:
                    e = {base + kZ8140WordOffset[k], kZ8140FirstBit[k] + r + bank, 0};
                    break;
                case ColumnShared:
                    e = {base + kZ8140WordOffset[k], kZ8140FirstBit[k] + (bank == 0 ? 6 : 0), 0};
                    break;
                default:  // RowShared
                    e = k < 5 ? RelayBit{base + 2, 7 + r, 0} : RelayBit{base + 3, r, 0};
                    break;
            }
        }
    }
    return g;
}

// Z8143: one group of 4 rows x 96 columns; stored bits count from 1.
constexpr Grid<4, 96> MakeZ8143(RelayRole role) {
    Grid<4, 96> g{};
    for (int r = 0; r < 4; ++r) {
        for (int k = 0; k < 96; ++k) {
            RelayBit &e = g[r * 96 + k];
            if (role == RowShared) {
                e = {48, 5 + r, 0};
                continue;
            }
            bool even = k % 2 == 0;
            int bit = 0;
            switch (k / 24) {
                case 0: bit = even ? 8 - r : 1 + r; break;
                case 1: bit = even ? 1 + 2 * r : 2 + 2 * r; break;
                case 2: bit = even ? 2 + 2 * r : 1 + 2 * r; break;
                default: bit = even ? 4 - r : 5 + r; break;
            }
            e = {k / 2, bit, 0};
        }
    }
    return g;
}

// Z8144: 8 x 12, one word per row (words 2 and 7 carry column-side relays).
constexpr int kZ8144RowWord[8] = {0, 1, 3, 4, 5, 6, 8, 9};

constexpr Grid<8, 12> MakeZ8144(RelayRole role) {
    Grid<8, 12> g{};
    for (int row = 0; row < 8; ++row) {
        for (int k = 0; k < 12; ++k) {
            RelayBit &e = g[row * 12 + k];
            switch (role) {
                case Crosspoint: e = {kZ8144RowWord[row], k < 6 ? k : k + 2, 0}; break;
                case RowShared: e = {kZ8144RowWord[row], k < 6 ? 6 : 7, 0}; break;
                case ColumnShared: e = row >= 2 ? RelayBit{2, k, 0} : RelayBit{0, 0, 0}; break;
                default:  // ColumnShared2
                    e = row >= 6 ? RelayBit{7, k, 0} : RelayBit{0, 0, 0};
                    break;
            }
        }
    }
    return g;
}

constexpr Grid<2, 12> MakeZ8144Auxiliary() {
    Grid<2, 12> g{};
    for (int k = 0; k < 12; ++k) {
        g[k] = {0, 14, 0};
        g[12 + k] = {2, 13, 0};
    }
    return g;
}

struct Maps {
    Grid<12, 10> z8140Crosspoint, z8140ColumnShared, z8140RowShared;
    Grid<4, 96> z8143Crosspoint, z8143RowShared;
    Grid<8, 12> z8144Crosspoint, z8144ColumnShared, z8144RowShared, z8144ColumnShared2;
    Grid<2, 12> z8144Auxiliary;
};

constexpr Maps MakeMaps() {
    return {MakeZ8140(Crosspoint),    MakeZ8140(ColumnShared),  MakeZ8140(RowShared),
            MakeZ8143(Crosspoint),    MakeZ8143(RowShared),     MakeZ8144(Crosspoint),
            MakeZ8144(ColumnShared),  MakeZ8144(RowShared),     MakeZ8144(ColumnShared2),
            MakeZ8144Auxiliary()};
}

constexpr Maps kRules = MakeMaps();
// BuildRelayMaps compares the maps bytewise: no padding may hide in them.
static_assert(std::has_unique_object_representations_v<Maps>);

// The maps themselves: constant-initialised, so they hold their values from load.
Maps gMaps = kRules;

struct MapView {
    const RelayBit *entries;
    uint32_t rows, columns;
};

MapView FindMap(uint32_t cardType, int32_t role) {
    switch (cardType) {
        case 0:
            if (role == Crosspoint) return {gMaps.z8140Crosspoint.data(), 12, 10};
            if (role == ColumnShared) return {gMaps.z8140ColumnShared.data(), 12, 10};
            if (role == RowShared) return {gMaps.z8140RowShared.data(), 12, 10};
            break;
        case 2:
            if (role == Crosspoint) return {gMaps.z8143Crosspoint.data(), 4, 96};
            if (role == RowShared) return {gMaps.z8143RowShared.data(), 4, 96};
            break;
        case 4:
            if (role == Crosspoint) return {gMaps.z8144Crosspoint.data(), 8, 12};
            if (role == ColumnShared) return {gMaps.z8144ColumnShared.data(), 8, 12};
            if (role == RowShared) return {gMaps.z8144RowShared.data(), 8, 12};
            if (role == ColumnShared2) return {gMaps.z8144ColumnShared2.data(), 8, 12};
            if (role == Auxiliary) return {gMaps.z8144Auxiliary.data(), 2, 12};
            break;
        default:
            break;
    }
    return {nullptr, 0, 0};
}

}  // namespace

const RelayBit *RelayMapEntry(uint32_t cardType, int32_t role, uint32_t row, uint32_t column) {
    MapView map = FindMap(cardType, role);
    if (map.entries == nullptr || row >= map.rows || column >= map.columns) return nullptr;
    return &map.entries[row * map.columns + column];
}

int32_t LookupRelayBit(uint32_t cardType, int32_t role, uint32_t row, uint32_t column,
                       int32_t out[2]) {
    const RelayBit *entry = RelayMapEntry(cardType, role, row, column);
    if (entry != nullptr && out != nullptr) {
        out[0] = entry->word;
        out[1] = entry->bit;
    }
    return 0;
}

void BuildRelayMaps() {
    // Init runs this while other threads may be switching other instruments through the same
    // maps: rewriting entries under their readers would be a data race, so only maps that no
    // longer hold their rules are written (the maps hold them from load, so none is).
    if (std::memcmp(&gMaps, &kRules, sizeof gMaps) != 0) gMaps = kRules;
}

}  // namespace kelvor

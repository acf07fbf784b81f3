// Relay maps: for a card type, a relay role, a row and a column, which driver word and bit of a
// board drive that relay. The maps are generated from their rules at compile time and hold
// their values from load; BuildRelayMaps writes the same values again.
#pragma once

#include <cstdint>

namespace kelvor {

struct RelayBit {
    int32_t word;
    int32_t bit;  // Z8143 maps store bit + 1 (1..16)
    int32_t spare;
};

enum RelayRole : int32_t {
    Crosspoint = 0,
    ColumnShared = 5,
    RowShared = 6,
    ColumnShared2 = 7,
    Auxiliary = 24,
};

// Writes the entry at (row, column) of the map of (cardType, role) as out[0] = word,
// out[1] = bit. A pair without a map, or a position outside the map, writes nothing. Always 0.
int32_t LookupRelayBit(uint32_t cardType, int32_t role, uint32_t row, uint32_t column,
                       int32_t out[2]);

// Brings every map entry back to its rule. Cannot fail. The maps hold their rules from load, so
// nothing is written unless an entry was changed: Init may run this while other threads switch
// other instruments through the same maps.
void BuildRelayMaps();

// The stored entry (for tests): nullptr when there is no map or the position is outside it.
const RelayBit *RelayMapEntry(uint32_t cardType, int32_t role, uint32_t row, uint32_t column);

}  // namespace kelvor

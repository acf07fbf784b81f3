/*
 * Checks the relay maps, which give the (word, bit) that drives each relay for a card type, relay
 * role, row and column. LookupRelayBit writes a found pair into out[0] and out[1]. When there is
 * no map or the position is outside it, the call returns 0 and leaves out as it was. RelayMapEntry
 * gives the entry itself or null. Chosen rows pin down single entries, a walk over every position
 * counts the distinct relays each card type names, and BuildRelayMaps is run twice to show that
 * rebuilding changes no entry.
 */
#include <set>
#include <sstream>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "models/relay_maps.h"

using namespace kelvor;

namespace {

// Starts out at -1 so that a position the lookup does not fill shows as "-1.-1" instead of a stale
// pair.
std::string Entry(uint32_t type, RelayRole role, uint32_t row, uint32_t column) {
    int32_t out[2] = {-1, -1};
    LookupRelayBit(type, role, row, column, out);
    return std::to_string(out[0]) + "." + std::to_string(out[1]);
}

// Columns are inclusive on both ends: columns 4 to 5 give two entries, such as "8.12 9.5".
std::string Row(uint32_t type, RelayRole role, uint32_t row, uint32_t firstColumn,
                uint32_t lastColumn) {
    std::ostringstream s;
    for (uint32_t c = firstColumn; c <= lastColumn; ++c)
        s << (c == firstColumn ? "" : " ") << Entry(type, role, row, c);
    return s.str();
}

struct TellingRow {
    uint32_t type;
    RelayRole role;
    uint32_t row, first, last;
    const char *expected;  // word.bit per column
};

// gtest uses this to name a failing parameter. Only type, role and row are printed, since the
// expected text already shows in the failure itself.
void PrintTo(const TellingRow &t, std::ostream *os) {
    *os << "type " << t.type << " role " << t.role << " row " << t.row;
}

class TellingRows : public ::testing::TestWithParam<TellingRow> {};

TEST_P(TellingRows, MatchTheRules) {
    const TellingRow &t = GetParam();
    EXPECT_EQ(Row(t.type, t.role, t.row, t.first, t.last), t.expected);
}

// For card type 0, the column-shared relay depends only on the column and on which half of the
// rows it is in: rows 0 and 5 match, and so do rows 6 and 11. In each row, columns 0 to 4 share
// one row-side relay and columns 5 to 9 share another.
INSTANTIATE_TEST_SUITE_P(
    Z8140, TellingRows,
    ::testing::Values(
        TellingRow{0, Crosspoint, 0, 0, 9, "0.0 0.7 1.0 1.7 2.0 3.6 4.0 4.7 5.0 5.7"},
        TellingRow{0, Crosspoint, 11, 0, 9, "6.6 6.13 7.6 7.13 8.6 9.12 10.6 10.13 11.6 11.13"},
        TellingRow{0, ColumnShared, 0, 0, 9, "0.6 0.13 1.6 1.13 2.6 3.12 4.6 4.13 5.6 5.13"},
        TellingRow{0, ColumnShared, 5, 0, 9, "0.6 0.13 1.6 1.13 2.6 3.12 4.6 4.13 5.6 5.13"},
        TellingRow{0, ColumnShared, 6, 0, 9, "6.0 6.7 7.0 7.7 8.0 9.6 10.0 10.7 11.0 11.7"},
        TellingRow{0, ColumnShared, 11, 0, 9, "6.0 6.7 7.0 7.7 8.0 9.6 10.0 10.7 11.0 11.7"},
        TellingRow{0, RowShared, 0, 0, 9, "2.7 2.7 2.7 2.7 2.7 3.0 3.0 3.0 3.0 3.0"},
        TellingRow{0, RowShared, 6, 0, 9, "8.7 8.7 8.7 8.7 8.7 9.0 9.0 9.0 9.0 9.0"},
        TellingRow{0, Crosspoint, 6, 0, 0, "6.1"},
        TellingRow{0, RowShared, 11, 4, 5, "8.12 9.5"}));

// For card type 2, each word holds the crosspoints of two neighbouring columns, so column 48 lands
// in word 24 and column 94 in word 47. Each row has a single row-side relay, in word 48, for all
// 96 columns.
INSTANTIATE_TEST_SUITE_P(
    Z8143, TellingRows,
    ::testing::Values(TellingRow{2, Crosspoint, 0, 0, 3, "0.8 0.1 1.8 1.1"},
                      TellingRow{2, Crosspoint, 3, 24, 27, "12.7 12.8 13.7 13.8"},
                      TellingRow{2, Crosspoint, 0, 48, 51, "24.2 24.1 25.2 25.1"},
                      TellingRow{2, Crosspoint, 3, 94, 95, "47.1 47.8"},
                      TellingRow{2, Crosspoint, 2, 3, 3, "1.3"},
                      TellingRow{2, RowShared, 2, 0, 0, "48.7"},
                      TellingRow{2, RowShared, 2, 95, 95, "48.7"},
                      TellingRow{2, RowShared, 0, 17, 17, "48.5"}));

// The "0.0" for column-shared row 0 and for the second column-shared map's row 5 is the
// placeholder that the coverage test below explains.
INSTANTIATE_TEST_SUITE_P(
    Z8144, TellingRows,
    ::testing::Values(
        TellingRow{4, Crosspoint, 0, 0, 11, "0.0 0.1 0.2 0.3 0.4 0.5 0.8 0.9 0.10 0.11 0.12 0.13"},
        TellingRow{4, Crosspoint, 7, 11, 11, "9.13"},
        TellingRow{4, Crosspoint, 2, 0, 0, "3.0"},
        TellingRow{4, RowShared, 5, 5, 6, "6.6 6.7"},
        TellingRow{4, ColumnShared, 2, 0, 11, "2.0 2.1 2.2 2.3 2.4 2.5 2.6 2.7 2.8 2.9 2.10 2.11"},
        TellingRow{4, ColumnShared, 0, 5, 5, "0.0"},
        TellingRow{4, ColumnShared2, 7, 3, 3, "7.3"},
        TellingRow{4, ColumnShared2, 5, 3, 3, "0.0"},
        TellingRow{4, Auxiliary, 0, 0, 0, "0.14"},
        TellingRow{4, Auxiliary, 1, 0, 0, "2.13"}));

// Both 77 and 88 are sentinels: any write by the lookup would overwrite them. The list covers
// unmapped card types, roles that card type 2 or 0 lacks, a raw role number 1 on type 4, and the
// largest type value.
TEST(RelayMaps, PairsWithoutAMapLeaveTheOutputAlone) {
    const std::pair<uint32_t, int32_t> none[] = {
        {1, Crosspoint}, {3, Crosspoint}, {6, Crosspoint}, {2, ColumnShared},
        {2, ColumnShared2}, {0, Auxiliary}, {4, 1}, {0xFFFFFFFF, Crosspoint}};
    for (auto [type, role] : none) {
        int32_t out[2] = {77, 88};
        EXPECT_EQ(LookupRelayBit(type, role, 0, 0, out), 0);
        EXPECT_EQ(out[0], 77) << type << "/" << role;
        EXPECT_EQ(out[1], 88) << type << "/" << role;
    }
}

// These are just past the last row of type 0 (rows 0 to 11), the last column of type 2 (0 to 95)
// and the auxiliary rows of type 4 (0 and 1). The largest values show that indexing does not wrap
// around.
TEST(RelayMaps, PositionsOutsideAMapWriteNothing) {
    int32_t out[2] = {77, 88};
    EXPECT_EQ(LookupRelayBit(0, Crosspoint, 12, 0, out), 0);
    EXPECT_EQ(LookupRelayBit(2, Crosspoint, 0, 96, out), 0);
    EXPECT_EQ(LookupRelayBit(4, Auxiliary, 2, 0, out), 0);
    EXPECT_EQ(LookupRelayBit(4, Crosspoint, 0xFFFFFFFF, 0xFFFFFFFF, out), 0);
    EXPECT_EQ(out[0], 77);
    EXPECT_EQ(out[1], 88);
}

// Every relay of a board is driven by exactly one (word, bit): the roles of a card type together
// name each relay of the board once, within the bits the board's words carry.
struct BoardShape {
    uint32_t type;
    std::vector<std::pair<RelayRole, std::pair<uint32_t, uint32_t>>> maps;  // role, rows x cols
    size_t relays;
    // These set the inclusive range that every bit of the board must fall in.
    int lowestBit, highestBit;
};

// The expected counts follow from the shapes. Type 2 has 4 × 96 = 384 crosspoints plus one
// row-side relay per row, 388 in all. Type 0 has 120 crosspoints, 10 columns × 2 halves = 20
// column-side relays and 12 rows × 2 = 24 row-side relays, 164 in all.
TEST(RelayMaps, RolesTogetherNameEveryRelayOfABoardOnce) {
    const BoardShape shapes[] = {
        {0, {{Crosspoint, {12, 10}}, {ColumnShared, {12, 10}}, {RowShared, {12, 10}}}, 164, 0, 13},
        {2, {{Crosspoint, {4, 96}}, {RowShared, {4, 96}}}, 388, 1, 16},
        {4,
         {{Crosspoint, {8, 12}},
          {RowShared, {8, 12}},
          {ColumnShared, {8, 12}},
          {ColumnShared2, {8, 12}},
          {Auxiliary, {2, 1}}},
         // 96 crosspoints, 16 row-side, 12 + 12 column-side, 2 auxiliary relays. The rows of
         // the column-side maps that are never asked for hold word 0, bit 0, which is row 0,
         // column 0's crosspoint relay, so they add nothing to the set.
         138, 0, 14},
    };
    for (const BoardShape &shape : shapes) {
        std::set<std::pair<int, int>> relays;
        for (auto &[role, size] : shape.maps) {
            for (uint32_t r = 0; r < size.first; ++r) {
                for (uint32_t c = 0; c < size.second; ++c) {
                    // Every position inside the stated shape must have an entry. The ASSERT ends
                    // the whole test at the first one that is missing.
                    const RelayBit *e = RelayMapEntry(shape.type, role, r, c);
                    ASSERT_NE(e, nullptr);
                    EXPECT_EQ(e->spare, 0);
                    EXPECT_GE(e->bit, shape.lowestBit);
                    EXPECT_LE(e->bit, shape.highestBit);
                    // Shared relays turn up at many positions but count once in the set, so its
                    // size is the number of distinct (word, bit) pairs.
                    relays.insert({e->word, e->bit});
                }
            }
        }
        EXPECT_EQ(relays.size(), shape.relays) << "card type " << shape.type;
    }
}

TEST(RelayMaps, BuildingAgainChangesNothing) {
    std::vector<RelayBit> before;
    const std::pair<uint32_t, int32_t> maps[] = {{0, Crosspoint}, {0, ColumnShared}, {0, RowShared},
                                                 {2, Crosspoint}, {2, RowShared},    {4, Crosspoint},
                                                 {4, ColumnShared}, {4, RowShared},  {4, ColumnShared2},
                                                 {4, Auxiliary}};
    // Walks a 16 × 96 grid for every listed map and keeps the entries that exist, in walk order.
    // Comparing snapshots element by element therefore catches both a changed pair and a
    // reordering.
    auto snapshot = [&] {
        std::vector<RelayBit> all;
        for (auto [type, role] : maps)
            for (uint32_t r = 0; r < 16; ++r)
                for (uint32_t c = 0; c < 96; ++c)
                    if (const RelayBit *e = RelayMapEntry(type, role, r, c)) all.push_back(*e);
        return all;
    };
    before = snapshot();
    BuildRelayMaps();
    auto once = snapshot();
    BuildRelayMaps();
    auto twice = snapshot();
    ASSERT_EQ(before.size(), once.size());
    for (size_t i = 0; i < once.size(); ++i) {
        EXPECT_EQ(before[i].word, once[i].word);
        EXPECT_EQ(before[i].bit, once[i].bit);
        EXPECT_EQ(once[i].word, twice[i].word);
        EXPECT_EQ(once[i].bit, twice[i].bit);
    }
}

}  // namespace

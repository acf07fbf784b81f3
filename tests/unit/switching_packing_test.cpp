// Driver-word packing against a plain crosspoint-by-crosspoint expansion through the relay maps,
// for every frame model and card type, on random and edge patterns. PackDriverWords takes a
// quicker road for dense QL712 patterns (a board row at a time); whichever road it takes, the
// words must be the same. Also the frame builder against a byte-by-byte frame.
#include <bit>
#include <climits>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kelvor.h"
#include "models/relay_maps.h"
#include "switching/switching.h"
#include "switching_fixtures.h"

using namespace kelvor;
using namespace switching_test;

namespace {

// The driver words of card 0, one crosspoint at a time, straight from the relay-map rules.
class ReferencePacking {
public:
    // Takes the board count from card 0's frameBoards and the word count from wordsPerBoard,
    // multiplied by kZ8143RowGroups for card type 2, whose rows are spread over several word
    // groups. The grid is zeroed here and Pack never clears it, so each ReferencePacking object
    // serves one Pack call; ExpectSameWords builds a fresh one every time.
    explicit ReferencePacking(const InstrumentRecord &record) : record_(record) {
        const CardState &card = record.cards[0];
        boards_ = card.frameBoards;
        words_ = card.wordsPerBoard * (card.cardType == 2 ? kZ8143RowGroups : 1);
        std::memset(&grid_, 0, sizeof grid_);
    }

    const DriverWords &Pack(const std::vector<uint32_t> &pattern, int32_t count) {
        const CardState &card = record_.cards[0];
        // Only the first n pattern words are read: a negative count gives n = 0, so nothing
        // closes, and a count above patternWords is cut to patternWords. For example, count -5
        // gives 0 and patternWords + 8 gives patternWords.
        const int64_t n = std::min<int64_t>(std::max(count, 0), card.patternWords);
        // width is the number of crosspoints in one row over all its segments. A zero width skips
        // the loop, so the divisions below never divide by zero.
        const uint32_t width = static_cast<uint32_t>(card.segmentsPerRow) * card.columns;
        for (uint32_t p = 0; p < card.pointCount && width != 0; ++p) {
            // Crosspoint p is bit p % 32 of word p / 32; p = 70 is bit 6 of word 2. It counts only
            // if that word lies inside the first n words and the bit is set.
            if (p / 32 >= n || (pattern[p / 32] >> (p % 32) & 1u) == 0) continue;
            // Worked example with segmentsPerRow 2 and columns 10: width is 20, and p = 57 gives
            // row 2, segment (57 % 20) / 10 = 1 and column 57 % 10 = 7.
            const uint32_t row = p / width;
            const uint32_t segment = (p % width) / card.columns;
            const uint32_t column = p % card.columns;
            // A segment beyond the slot table, or one whose slotOrder entry is negative (no board
            // fitted there), adds no bits.
            if (segment >= static_cast<uint32_t>(kMaxSlots)) continue;
            const int board = card.slotOrder[segment];
            if (board < 0) continue;
            // Card type 0 sets the crosspoint relay and the relays shared along its row and its
            // column. Type 2 looks up row % 4 and moves to word group row / 4, kZ8143GroupWords
            // words further on, with every map bit lowered by one. Type 4 adds the first
            // column-shared relay from row 2 and the second from row 6. Other types add nothing.
            switch (card.cardType) {
                case 0:
                    for (RelayRole role : {Crosspoint, RowShared, ColumnShared})
                        Set(board, 0, role, row, column, 0, 0);
                    break;
                case 2:
                    for (RelayRole role : {Crosspoint, RowShared})
                        Set(board, 2, role, row % 4,
                            column, static_cast<int32_t>(row / 4) * kZ8143GroupWords, 1);
                    break;
                case 4:
                    Set(board, 4, Crosspoint, row, column, 0, 0);
                    Set(board, 4, RowShared, row, column, 0, 0);
                    if (row >= 2) Set(board, 4, ColumnShared, row, column, 0, 0);
                    if (row >= 6) Set(board, 4, ColumnShared2, row, column, 0, 0);
                    break;
                default:
                    break;
            }
        }
        // On QL713 a channel sets its Auxiliary relay (channel index as the map row, board 0,
        // type-4 map) only when its switchState is exactly 1. Any other value, 0 or 0xFF, leaves
        // it open.
        if (record_.modelCode == KELVOR_MODEL_QL713) {
            for (int j = 0; j < card.switchCount && j < 2; ++j)
                if (card.switchState[j] == 1)
                    Set(0, 4, Auxiliary, static_cast<uint32_t>(j), 0, 0, 0);
        }
        return grid_;
    }

    int boards() const { return boards_; }
    int words() const { return words_; }

private:
    // Computes the word as wordBase plus the map word and the bit as the map bit minus bitBase.
    // The bit is dropped when the board is at or past frameBoards, the word falls outside
    // 0..words_-1, or the bit falls outside 0..15. This way boards and words that a shorter frame
    // does not carry stay zero.
    void Set(int board, uint32_t cardType, RelayRole role, uint32_t row, uint32_t column,
             int32_t wordBase, int32_t bitBase) {
        int32_t entry[2] = {INT_MIN, INT_MIN};
        LookupRelayBit(cardType, role, row, column, entry);
        if (entry[0] == INT_MIN) return;  // no map entry
        const int32_t word = wordBase + entry[0], bit = entry[1] - bitBase;
        if (board >= boards_ || word < 0 || word >= words_ || bit < 0 || bit > 15) return;
        grid_.words[board][word] |= static_cast<uint16_t>(1u << bit);
    }

    const InstrumentRecord &record_;
    int boards_ = 0, words_ = 0;
    DriverWords grid_;
};

class DriverWordPacking : public SwitchingTest {
protected:
    // Packs with the library into a grid full of stale bits and compares the words the frames
    // carry with the reference.
    void ExpectSameWords(const std::vector<uint32_t> &pattern, int32_t count,
                         const std::string &what) {
        SCOPED_TRACE(what);
        // The grid is static, so it is not on the stack. Filling it with 0xA5 leaves stale bits in
        // every word, so a word that PackDriverWords fails to overwrite shows up as a difference.
        static DriverWords packed;
        std::memset(&packed, 0xA5, sizeof packed);
        ReferencePacking reference(*record);
        const DriverWords &expected = reference.Pack(pattern, count);
        ASSERT_TRUE(PackDriverWords(*record, pattern.data(), count, packed));
        int differences = 0;
        // Only the boards and words the reference addresses are compared; anything beyond them in
        // packed is not checked.
        for (int board = 0; board < reference.boards(); ++board) {
            for (int word = 0; word < reference.words(); ++word) {
                if (packed.words[board][word] == expected.words[board][word]) continue;
                // Only the first five mismatches are printed, to keep the output short. The
                // EXPECT_EQ below still fails on the total.
                if (++differences <= 5)
                    ADD_FAILURE() << "board " << board << " word " << word << ": packed 0x"
                                  << std::hex << packed.words[board][word] << ", expected 0x"
                                  << expected.words[board][word];
            }
        }
        EXPECT_EQ(differences, 0);
    }

    // A pattern of card 0 with each crosspoint closed with probability `density`.
    std::vector<uint32_t> Random(double density, uint32_t seed) {
        const CardState &card = record->cards[0];
        // Bits past pointCount in the last word stay zero. The fixed seed makes each pattern the
        // same from run to run.
        std::vector<uint32_t> pattern(card.patternWords, 0);
        std::mt19937 rng(seed);
        std::bernoulli_distribution closed(density);
        for (uint32_t p = 0; p < card.pointCount; ++p)
            if (closed(rng)) pattern[p / 32] |= 1u << (p % 32);
        return pattern;
    }

    std::vector<uint32_t> Full() {
        const CardState &card = record->cards[0];
        std::vector<uint32_t> pattern(card.patternWords, 0);
        for (uint32_t p = 0; p < card.pointCount; ++p) pattern[p / 32] |= 1u << (p % 32);
        return pattern;
    }
};

// Opening an instrument with these three values gives card 0 the layout that each test then packs
// against.
struct Bench {  // one instrument as card open leaves it
    const char *model;
    uint32_t slotMask;  // boards fitted (frame models)
    uint16_t firmwareMajor;
};

// Every frame model; all boards, and boards missing at the start, the middle and the end.
const Bench kBenches[] = {
    {"QL710", 0x1F, 3},     {"QL710", 0x1F, 1},   {"QL710", 0x16, 3},
    {"QL710B", 0x1F, 3},    {"QL710B", 0x0B, 1},  {"QL712", 0x1FFFFF, 3},
    {"QL712", 0x0FFFFE, 3}, {"QL712", 0x15555, 3}, {"QL713", 0x01, 3},
};

TEST_F(DriverWordPacking, RandomPatternsOfEveryDensity) {
    const double densities[] = {0.0005, 0.005, 0.02, 0.1, 0.5, 0.9, 0.999};
    for (const Bench &bench : kBenches) {
        SCOPED_TRACE(std::string(bench.model) + " slot mask " + std::to_string(bench.slotMask) +
                     " firmware " + std::to_string(bench.firmwareMajor));
        Open(bench.model, bench.slotMask, bench.firmwareMajor);
        const int32_t words = record->cards[0].patternWords;
        // The seed restarts at 1 for each bench: 7 densities times 3 runs give seeds 1 to 21.
        uint32_t seed = 1;
        for (double density : densities) {
            for (int run = 0; run < 3; ++run, ++seed)
                ExpectSameWords(Random(density, seed), words,
                                "density " + std::to_string(density) + " seed " +
                                    std::to_string(seed));
        }
    }
}

TEST_F(DriverWordPacking, EdgePatterns) {
    for (const Bench &bench : kBenches) {
        SCOPED_TRACE(std::string(bench.model) + " slot mask " + std::to_string(bench.slotMask));
        Open(bench.model, bench.slotMask, bench.firmwareMajor);
        const CardState &card = record->cards[0];
        const int32_t words = card.patternWords;
        const uint32_t width = static_cast<uint32_t>(card.segmentsPerRow) * card.columns;
        std::vector<uint32_t> full = Full();

        ExpectSameWords(std::vector<uint32_t>(words, 0), words, "nothing closed");
        ExpectSameWords(full, words, "everything closed");
        // Count 0 and count -5 must both pack to all-zero words even though the pattern is full.
        ExpectSameWords(full, 0, "count 0");
        ExpectSameWords(full, -5, "negative count");
        ExpectSameWords(full, words / 3, "count cuts the pattern mid-row");
        ExpectSameWords(full, words - 1, "count one short");

        // Bits past pointCount in the last word, and words past patternWords, count for nothing.
        std::vector<uint32_t> spill(words + 8, 0xFFFFFFFFu);
        // Every bit is set, the words past patternWords included. Only the crosspoints below
        // pointCount in the first patternWords words may appear in the result.
        ExpectSameWords(spill, words + 8, "every bit set, longer than the card");

        std::vector<uint32_t> last(words, 0);
        Close(last, 0, 0, 1);
        // The last crosspoint is pointCount - 1; with 480 crosspoints that is bit 31 of word 14.
        const uint32_t lastPoint = card.pointCount - 1u;
        last[lastPoint / 32] |= 1u << (lastPoint % 32);
        ExpectSameWords(last, words, "first and last crosspoint");

        // One whole row, then one column down every row, then every other row.
        std::vector<uint32_t> row(words, 0), column(words, 0), alternate(words, 0);
        // The last row is closed across its full width, every segment included.
        for (uint32_t c = 0; c < width; ++c) Close(row, card.rows - 1, static_cast<int>(c), width);
        for (uint32_t r = 0; r < card.rows; ++r) {
            Close(column, static_cast<int>(r), static_cast<int>(width - 1), width);
            for (uint32_t c = 0; c < width && r % 2 == 0; ++c)
                Close(alternate, static_cast<int>(r), static_cast<int>(c), width);
        }
        ExpectSameWords(row, words, "last row");
        ExpectSameWords(column, words, "last column");
        ExpectSameWords(alternate, words, "every other row");

        // Dense, but with one closed crosspoint per 32-bit word: both column-pair cases.
        std::vector<uint32_t> single(words, 0), pairs(words, 0);
        // Word j gets bit j % 32 in single, and the two adjacent bits 2 * (j % 16) and 2 * (j %
        // 16) + 1 in pairs. For j = 17 that is bit 17 in single and bits 2 and 3 (0xC) in pairs.
        for (int32_t j = 0; j < words; ++j) {
            single[j] = 1u << (j % 32);
            pairs[j] = 0x3u << (2 * (j % 16));
        }
        ExpectSameWords(single, words, "one bit per word");
        ExpectSameWords(pairs, words, "one column pair per word");
    }
}

TEST_F(DriverWordPacking, Ql713AuxiliaryChannelsWithAnyPattern) {
    Open("QL713", 0x01);
    for (int channels : {0, 1, 2, 3}) {
        // Bit 0 of channels closes channel 1 (switchState 1) and otherwise opens it with 0xFF; bit
        // 1 does the same for channel 2 but opens it with 0. Both open values must leave the
        // Auxiliary relays clear.
        record->cards[0].switchState[0] = channels & 1 ? 1 : 0xFF;
        record->cards[0].switchState[1] = channels & 2 ? 1 : 0;
        ExpectSameWords(Random(0.3, static_cast<uint32_t>(channels)), record->cards[0].patternWords,
                        "channels " + std::to_string(channels));
        ExpectSameWords(Full(), record->cards[0].patternWords,
                        "full, channels " + std::to_string(channels));
    }
}

TEST_F(DriverWordPacking, Ql712FramesShorterThanTheMaps) {
    // Frames that carry fewer boards or words than the maps address drop the rest, on the dense
    // road as on the sparse one.
    struct Case {
        const char *what;
        uint16_t frameBoards, wordsPerBoard;
    };
    const Case cases[] = {
        {"ten boards", 10, 49},
        {"40 words per group", 21, 40},
        {"row relays cut off", 21, 48},
        {"three groups only", 21, 37},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Open("QL712");
        // Overriding these fields after Open shrinks only the frame sizes that PackDriverWords and
        // the reference use, not the relay maps. Map entries past the frame must then be dropped.
        record->cards[0].frameBoards = c.frameBoards;
        record->cards[0].wordsPerBoard = c.wordsPerBoard;
        const int32_t words = record->cards[0].patternWords;
        ExpectSameWords(Full(), words, "full");
        ExpectSameWords(Random(0.5, 7), words, "half");
        ExpectSameWords(Random(0.002, 8), words, "sparse");
    }
}

TEST(RelayFrameBuilder, MatchesAByteByByteFrame) {
    // Random driver words of every board and group: the frame carries driver word B - 1 first,
    // little-endian, and counts every set bit of the words it carries.
    static DriverWords grid;
    // About a third of the words are zero, so the popcount sum covers both empty and set words.
    std::mt19937 rng(42);
    std::uniform_int_distribution<int> word(0, 0xFFFF);
    for (auto &board : grid.words)
        for (uint16_t &w : board) w = rng() % 3 == 0 ? 0 : static_cast<uint16_t>(word(rng));
    struct Case {
        uint16_t boards, wordsPerBoard;
        int groups;
    };
    for (const Case &c : {Case{21, 49, 4}, Case{5, 12, 1}, Case{5, 13, 1}, Case{1, 10, 1},
                          Case{3, 7, 2}}) {
        for (int group = 0; group < c.groups; ++group) {
            SCOPED_TRACE("boards " + std::to_string(c.boards) + " words " +
                         std::to_string(c.wordsPerBoard) + " group " + std::to_string(group));
            // Expected frame: byte 0x13, the group number, the payload length low byte first (2
            // bytes per word), then for each board its group's words from index wordsPerBoard - 1
            // down to 0. For 5 boards of 12 words the payload is 120, so the header is 0x13, 0,
            // 0x78, 0x00 and the frame is 124 bytes long.
            std::string expected = {static_cast<char>(0x13), static_cast<char>(group)};
            const int payload = 2 * c.boards * c.wordsPerBoard;
            expected += {static_cast<char>(payload & 0xFF), static_cast<char>(payload >> 8)};
            int32_t closed = 0;
            for (int board = 0; board < c.boards; ++board) {
                for (int j = c.wordsPerBoard - 1; j >= 0; --j) {
                    // The words of group g for a board begin at index g * wordsPerBoard; for 21
                    // boards of 49 words, group 3 starts at word 147.
                    const uint16_t w = grid.words[board][group * c.wordsPerBoard + j];
                    expected += {static_cast<char>(w & 0xFF), static_cast<char>(w >> 8)};
                    closed += std::popcount(w);
                }
            }
            uint8_t frame[kRelayFrameSize];
            BuiltFrame built = BuildRelayStateFrame(grid, c.boards, c.wordsPerBoard, group, frame);
            ASSERT_EQ(built.length, static_cast<int32_t>(expected.size()));
            EXPECT_EQ(std::string(reinterpret_cast<char *>(frame), expected.size()), expected);
            EXPECT_EQ(built.closedRelays, closed);
        }
    }
    uint8_t frame[kRelayFrameSize];
    // A group of -1, or the group just past the four that 49-word boards hold, gives a zero-length
    // frame.
    EXPECT_EQ(BuildRelayStateFrame(grid, 21, 49, -1, frame).length, 0);
    EXPECT_EQ(BuildRelayStateFrame(grid, 21, 49, 4, frame).length, 0);
}

}  // namespace

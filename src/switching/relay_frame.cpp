// Relay-state frames: a crosspoint pattern becomes the driver words of every board of card 0,
// sent as one frame (one per row group on a QL712).
#include <bit>
#include <cstring>
#include <optional>

#include "kelvor.h"
#include "models/catalogue.h"
#include "models/relay_maps.h"
#include "session/instrument_hold.h"
#include "session/exchange_lock.h"
#include "session/transport.h"
#include "switching/switching.h"

namespace kelvor {
namespace {

// Scratch of each table entry (the last for a record outside the table), used under that
// instrument's exchange lock: instruments pack and send their frames at the same time.
DriverWords gDriverWords[kMaxInstruments + 1];
uint8_t gRelayFrame[kMaxInstruments + 1][kRelayFrameSize];

int ScratchIndex(const InstrumentRecord &record) {
    if (&record >= InstrumentTable && &record < InstrumentTable + kMaxInstruments)
        return static_cast<int>(&record - InstrumentTable);
    return kMaxInstruments;
}

// Sets relay bits on the boards and words the frames carry; anything else is dropped.
class GridSetter {
public:
    GridSetter(DriverWords &grid, int boards, int words)
        : grid_(grid), boards_(boards), words_(words) {}

    void Set(int board, int32_t word, int32_t bit) {
        if (board < 0 || board >= boards_ || word < 0 || word >= words_ || bit < 0 || bit > 15)
            return;
        grid_.words[board][word] |= static_cast<uint16_t>(1u << bit);
    }
    // Sets the relay of (cardType, role) at (row, column); wordBase and bitBase shift the map's
    // entry (Z8143: row group offset and bits stored from 1).
    void SetRole(int board, uint32_t cardType, RelayRole role, uint32_t row, uint32_t column,
                 int32_t wordBase = 0, int32_t bitBase = 0) {
        const RelayBit *entry = RelayMapEntry(cardType, role, row, column);
        if (entry != nullptr) Set(board, wordBase + entry->word, entry->bit - bitBase);
    }

private:
    DriverWords &grid_;
    int boards_;
    int words_;
};

void SetCrosspointRelays(GridSetter &grid, uint32_t cardType, int board, uint32_t row,
                         uint32_t column) {
    switch (cardType) {
        case 0:  // Z8140
            grid.SetRole(board, 0, Crosspoint, row, column);
            grid.SetRole(board, 0, RowShared, row, column);
            grid.SetRole(board, 0, ColumnShared, row, column);
            break;
        case 2: {  // Z8143: the maps cover one row group; each group has its own 49 words
            uint32_t group = row / 4;
            int32_t base = static_cast<int32_t>(group) * kZ8143GroupWords;
            grid.SetRole(board, 2, Crosspoint, row % 4, column, base, 1);
            grid.SetRole(board, 2, RowShared, row % 4, column, base, 1);
            break;
        }
        case 4:  // Z8144
            grid.SetRole(board, 4, Crosspoint, row, column);
            grid.SetRole(board, 4, RowShared, row, column);
            if (row >= 2) grid.SetRole(board, 4, ColumnShared, row, column);
            if (row >= 6) grid.SetRole(board, 4, ColumnShared2, row, column);
            break;
        default:
            break;
    }
}

// ---- Z8143 (QL712): a board row at a time ------------------------------------------------
// Walking a full QL712 pattern crosspoint by crosspoint costs two divisions and two map
// searches for each of its 32,256 crosspoints. Dense patterns take this path instead: for each
// row and board, the board's 96 column bits are taken from the pattern as whole words, and
// each pair of columns (the two columns that share a driver word in the Z8143 maps) becomes
// its relay bits with one look-up in a table made from the maps themselves.

constexpr uint32_t kZ8143Rows = 4;  // rows of one row group, as the maps have them
constexpr uint32_t kZ8143Columns = 96;
constexpr uint32_t kZ8143Pairs = kZ8143Columns / 2;

struct Z8143Table {
    bool usable;  // the maps pair the columns as described; otherwise the crosspoint walk runs
    int32_t maxWord;  // highest driver word the table writes, within a row group
    uint16_t pairWord[kZ8143Rows][kZ8143Pairs];
    uint16_t pairBits[kZ8143Rows][kZ8143Pairs][4];  // [..][which of the two columns are closed]
    uint16_t rowWord[kZ8143Rows];
    uint16_t rowMask[kZ8143Rows];
};

// The mask of a Z8143 map entry (bits stored from 1); 0 where the grid setter would drop it.
uint16_t Z8143Mask(const RelayBit &entry) {
    const int32_t bit = entry.bit - 1;
    return bit >= 0 && bit <= 15 ? static_cast<uint16_t>(1u << bit) : 0;
}

bool Z8143WordUsable(const RelayBit *entry) {
    return entry != nullptr && entry->word >= 0 && entry->word < kBoardDriverWords;
}

Z8143Table MakeZ8143Table() {
    Z8143Table t{};
    t.usable = true;
    for (uint32_t r = 0; r < kZ8143Rows; ++r) {
        for (uint32_t w = 0; w < kZ8143Pairs; ++w) {
            const RelayBit *even = RelayMapEntry(2, Crosspoint, r, 2 * w);
            const RelayBit *odd = RelayMapEntry(2, Crosspoint, r, 2 * w + 1);
            if (!Z8143WordUsable(even) || !Z8143WordUsable(odd) || even->word != odd->word) {
                t.usable = false;
                return t;
            }
            t.pairWord[r][w] = static_cast<uint16_t>(even->word);
            const uint16_t evenMask = Z8143Mask(*even), oddMask = Z8143Mask(*odd);
            t.pairBits[r][w][1] = evenMask;
            t.pairBits[r][w][2] = oddMask;
            t.pairBits[r][w][3] = static_cast<uint16_t>(evenMask | oddMask);
            if (even->word > t.maxWord) t.maxWord = even->word;
        }
        // The shared row relay is the same for every column of the row.
        const RelayBit *shared = RelayMapEntry(2, RowShared, r, 0);
        if (!Z8143WordUsable(shared)) {
            t.usable = false;
            return t;
        }
        for (uint32_t k = 1; k < kZ8143Columns; ++k) {
            const RelayBit *other = RelayMapEntry(2, RowShared, r, k);
            if (other == nullptr || other->word != shared->word || other->bit != shared->bit) {
                t.usable = false;
                return t;
            }
        }
        t.rowWord[r] = static_cast<uint16_t>(shared->word);
        t.rowMask[r] = Z8143Mask(*shared);
        if (shared->word > t.maxWord) t.maxWord = shared->word;
    }
    return t;
}

// Made once, on first use, from the maps (which hold their values from load); a function-local
// static is initialised once even when several threads get here together.
const Z8143Table &Z8143Lookup() {
    static const Z8143Table table = MakeZ8143Table();
    return table;
}

// 32 pattern bits from bit `start` on; bits at or past `limit` read as 0. The words read all
// lie below `limit`, which is at most 32 x the words the caller passed.
uint32_t PatternBits(const uint32_t *pattern, uint32_t limit, uint32_t start) {
    if (start >= limit) return 0;
    const uint32_t j = start / 32, shift = start % 32;
    uint64_t both = pattern[j];
    if (32 * (j + 1) < limit) both |= static_cast<uint64_t>(pattern[j + 1]) << 32;
    uint32_t bits = static_cast<uint32_t>(both >> shift);
    if (limit - start < 32) bits &= (1u << (limit - start)) - 1;
    return bits;
}

// At most `most` set bits among the first n words? Stops counting as soon as there are more.
bool AtMostSetBits(const uint32_t *pattern, int32_t n, int most) {
    int seen = 0;
    for (int32_t j = 0; j < n; ++j) {
        if (pattern[j] == 0) continue;
        seen += std::popcount(pattern[j]);
        if (seen > most) return false;
    }
    return true;
}

// Below this many closed crosspoints the crosspoint walk is the quicker of the two (it visits
// only the closed ones; the row walk looks at every row of every board).
constexpr int kZ8143WalkMostBits = 256;

// The 96 column bits of one row of one board into that board's driver words of the row's group.
// `block` points at the group's first word; only words below `limit` are written.
void SetZ8143BoardRow(const Z8143Table &t, uint32_t r, const uint32_t (&bits)[3],
                      uint16_t *block, int32_t limit) {
    if (limit > t.maxWord) {
        if (((bits[0] & (bits[0] - 1)) | (bits[1] & (bits[1] - 1)) | (bits[2] & (bits[2] - 1))) ==
            0) {
            // At most one closed column per bit word: set them one by one.
            for (uint32_t i = 0; i < 3; ++i) {
                if (bits[i] == 0) continue;
                const uint32_t column = 32 * i + static_cast<uint32_t>(std::countr_zero(bits[i]));
                block[t.pairWord[r][column / 2]] |= t.pairBits[r][column / 2][1 + (column & 1)];
            }
        } else {
            for (uint32_t w = 0; w < kZ8143Pairs; ++w) {
                const uint32_t pair = (bits[w / 16] >> (2 * (w % 16))) & 3u;
                block[t.pairWord[r][w]] |= t.pairBits[r][w][pair];
            }
        }
        block[t.rowWord[r]] |= t.rowMask[r];
        return;
    }
    // The frames carry fewer words than the maps address: drop the others, as the walk does.
    for (uint32_t w = 0; w < kZ8143Pairs; ++w) {
        const uint32_t pair = (bits[w / 16] >> (2 * (w % 16))) & 3u;
        if (t.pairWord[r][w] < limit) block[t.pairWord[r][w]] |= t.pairBits[r][w][pair];
    }
    if (t.rowWord[r] < limit) block[t.rowWord[r]] |= t.rowMask[r];
}

// The crosspoints below `limit` into the driver words of `boards` boards x `words` words, a
// board row at a time. False (nothing written) when the geometry or the maps do not suit it.
bool PackZ8143Rows(const CardState &card, const uint32_t *pattern, uint32_t limit, int boards,
                   int words, DriverWords &grid) {
    const Z8143Table &t = Z8143Lookup();
    if (!t.usable || card.columns != kZ8143Columns || card.segmentsPerRow == 0) return false;
    const uint32_t width = static_cast<uint32_t>(card.segmentsPerRow) * kZ8143Columns;
    const int segments = card.segmentsPerRow < kMaxSlots ? card.segmentsPerRow : kMaxSlots;
    for (uint32_t row = 0; row * width < limit; ++row) {
        const int32_t base = static_cast<int32_t>(row / kZ8143Rows) * kZ8143GroupWords;
        if (base >= words) break;  // this and every later row group lies beyond the frames
        const uint32_t r = row % kZ8143Rows;
        for (int segment = 0; segment < segments; ++segment) {
            const int board = card.slotOrder[segment];
            if (board < 0 || board >= boards) continue;  // no board, or one the frames lack
            const uint32_t start = row * width + static_cast<uint32_t>(segment) * kZ8143Columns;
            const uint32_t bits[3] = {PatternBits(pattern, limit, start),
                                      PatternBits(pattern, limit, start + 32),
                                      PatternBits(pattern, limit, start + 64)};
            if ((bits[0] | bits[1] | bits[2]) == 0) continue;
            SetZ8143BoardRow(t, r, bits, grid.words[board] + base, words - base);
        }
    }
    return true;
}

// Set bits of the words, four at a time (the bit count of each byte, then their sum): x86-64's
// baseline has no population-count instruction, and the C library's routine costs a call per
// word.
int32_t SetBits(std::span<const uint16_t> words) {
    int32_t total = 0;
    size_t i = 0;
    for (; i + 4 <= words.size(); i += 4) {
        uint64_t v;
        std::memcpy(&v, words.data() + i, sizeof v);
        v = v - ((v >> 1) & 0x5555555555555555u);
        v = (v & 0x3333333333333333u) + ((v >> 2) & 0x3333333333333333u);
        v = (v + (v >> 4)) & 0x0F0F0F0F0F0F0F0Fu;
        total += static_cast<int32_t>((v * 0x0101010101010101u) >> 56);
    }
    for (; i < words.size(); ++i) total += std::popcount(words[i]);
    return total;
}

}  // namespace

int RelayFrameGroups(uint32_t cardType) { return cardType == 2 ? kZ8143RowGroups : 1; }

bool PackDriverWords(const InstrumentRecord &record, const uint32_t *pattern, int32_t count,
                     DriverWords &grid) {
    const CardState &card = record.cards[0];
    const int boards = card.frameBoards;
    const int words = card.wordsPerBoard * RelayFrameGroups(card.cardType);
    if (boards > kMaxFrameBoards || words > kBoardDriverWords) return false;
    for (int board = 0; board < boards; ++board)
        std::memset(grid.words[board], 0, sizeof(uint16_t) * static_cast<size_t>(words));

    GridSetter setter(grid, boards, words);
    const uint32_t columns = card.columns;
    const uint32_t width = static_cast<uint32_t>(card.segmentsPerRow) * columns;
    const uint32_t points = card.pointCount;
    int32_t n = count < card.patternWords ? count : card.patternWords;
    if (pattern == nullptr || width == 0) n = 0;

    // Dense QL712 patterns a board row at a time; the rest crosspoint by crosspoint.
    if (card.cardType == 2 && n > 0 && !AtMostSetBits(pattern, n, kZ8143WalkMostBits)) {
        const uint32_t limit = points < 32u * static_cast<uint32_t>(n)
                                   ? points
                                   : 32u * static_cast<uint32_t>(n);
        if (PackZ8143Rows(card, pattern, limit, boards, words, grid)) n = 0;
    }

    // Only the set bits are visited, in ascending crosspoint order.
    for (int32_t j = 0; j < n; ++j) {
        uint32_t bits = pattern[j];
        while (bits != 0) {
            uint32_t p =
                32u * static_cast<uint32_t>(j) + static_cast<uint32_t>(std::countr_zero(bits));
            bits &= bits - 1;
            if (p >= points) {
                n = 0;  // every later crosspoint lies beyond pointCount too
                break;
            }
            uint32_t row = p / width;
            uint32_t inRow = p - row * width;
            uint32_t segment = inRow / columns;
            uint32_t column = inRow - segment * columns;
            if (segment >= static_cast<uint32_t>(kMaxSlots)) continue;
            int board = card.slotOrder[segment];
            if (board < 0) continue;  // no board drives this segment
            SetCrosspointRelays(setter, card.cardType, board, row, column);
        }
    }

    if (record.modelCode == KELVOR_MODEL_QL713) {
        for (int channel = 0; channel < card.switchCount && channel < 2; ++channel) {
            if (card.switchState[channel] == 1)
                setter.SetRole(0, 4, Auxiliary, static_cast<uint32_t>(channel), 0);
        }
    }
    return true;
}

BuiltFrame BuildRelayStateFrame(const DriverWords &grid, uint16_t frameBoards,
                                uint16_t wordsPerBoard, int group, std::span<uint8_t> frame) {
    const size_t payload = 2u * frameBoards * wordsPerBoard;
    const int firstWord = group * wordsPerBoard;
    if (group < 0 || 4 + payload > frame.size() || frameBoards > kMaxFrameBoards ||
        firstWord + wordsPerBoard > kBoardDriverWords)
        return {0, 0};

    FrameWriter out(frame);
    out.Word(static_cast<uint16_t>(kRelayStateCode | (group << 8)));
    out.Word(static_cast<uint16_t>(payload));
    int32_t closed = 0;
    for (int board = 0; board < frameBoards; ++board) {
        std::span<const uint16_t> words(grid.words[board] + firstWord, wordsPerBoard);
        closed += SetBits(words);
        out.WordsDescending(words);  // driver word B - 1 first
    }
    return {static_cast<int32_t>(out.size()), closed};
}

int32_t ApplyRelayPattern(InstrumentRecord &record, int32_t card, const uint32_t *words,
                          int32_t count) {
    if (static_cast<uint32_t>(card) > 2) return KELVOR_E_PARAMETER;
    int32_t fitted = CheckCardFitted(&record, static_cast<uint32_t>(card));
    if (fitted < 0) return fitted;
    if (card != 0) return KELVOR_E_UNKNOWN_CARD_TYPE;

    // Held from packing to the last reply (the operation holds it already when it found the
    // record; re-entrant).
    ExchangeGuard guard(record.session);
    const int scratch = ScratchIndex(record);
    DriverWords &driverWords = gDriverWords[scratch];
    std::span<uint8_t> relayFrame(gRelayFrame[scratch]);
    if (!PackDriverWords(record, words, count > 0 ? count : 0, driverWords))
        return KELVOR_E_PARAMETER;

    const CardState &state = record.cards[0];
    const int groups = RelayFrameGroups(state.cardType);
    // The frames of one pattern (four on a QL712) reach the instrument with nobody else's in
    // between.
    std::optional<InstrumentHold> hold;
    if (groups > 1 && hold.emplace(record.session).Status() != 0) return hold->Status();
    for (int group = 0; group < groups; ++group) {
        BuiltFrame frame = BuildRelayStateFrame(driverWords, state.frameBoards,
                                                state.wordsPerBoard, group, relayFrame);
        if (frame.length == 0) return KELVOR_E_PARAMETER;
        if (IsQl710Family(record.modelCode) && frame.closedRelays > kMaxClosedRelays)
            return KELVOR_E_RELAY_LIMIT;
        int32_t status =
            ExchangeFrame(record.session, relayFrame.data(), frame.length, record.responseFrame);
        if (status < 0) return status;
    }
    return 0;
}

}  // namespace kelvor

// Relay-state frames: a crosspoint pattern becomes the driver words of every board of card 0,
// sent as one frame (one per row group on a QL712).
#include <bit>
#include <cstring>

#include "kelvor.h"
#include "models/catalogue.h"
#include "models/relay_maps.h"
#include "session/exchange_lock.h"
#include "session/transport.h"
#include "switching/switching.h"

namespace kelvor {
namespace {

// Scratch shared by every instrument; ApplyRelayPattern holds ExchangeLock while it uses it.
DriverWords gDriverWords;
uint8_t gRelayFrame[kRelayFrameSize];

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
    if (4 + payload > frame.size() || frameBoards > kMaxFrameBoards ||
        firstWord + wordsPerBoard > kBoardDriverWords)
        return {0, 0};

    FrameWriter out(frame);
    out.Word(static_cast<uint16_t>(kRelayStateCode | (group << 8)));
    out.Word(static_cast<uint16_t>(payload));
    int32_t closed = 0;
    for (int board = 0; board < frameBoards; ++board) {
        for (int j = wordsPerBoard - 1; j >= 0; --j) {
            uint16_t word = grid.words[board][firstWord + j];
            closed += std::popcount(word);
            out.Word(word);
        }
    }
    return {static_cast<int32_t>(out.size()), closed};
}

int32_t ApplyRelayPattern(InstrumentRecord &record, int32_t card, const uint32_t *words,
                          int32_t count) {
    if (static_cast<uint32_t>(card) > 2) return KELVOR_E_PARAMETER;
    int32_t fitted = CheckCardFitted(&record, static_cast<uint32_t>(card));
    if (fitted < 0) return fitted;
    if (card != 0) return KELVOR_E_UNKNOWN_CARD_TYPE;

    // Held from packing to the last reply: the scratch is shared by every instrument. The lock
    // is re-entrant, so ExchangeFrame takes it again inside.
    ExchangeGuard guard;
    if (!PackDriverWords(record, words, count > 0 ? count : 0, gDriverWords))
        return KELVOR_E_PARAMETER;

    const CardState &state = record.cards[0];
    const int groups = RelayFrameGroups(state.cardType);
    for (int group = 0; group < groups; ++group) {
        BuiltFrame frame = BuildRelayStateFrame(gDriverWords, state.frameBoards,
                                                state.wordsPerBoard, group, gRelayFrame);
        if (frame.length == 0) return KELVOR_E_PARAMETER;
        if (IsQl710Family(record.modelCode) && frame.closedRelays > kMaxClosedRelays)
            return KELVOR_E_RELAY_LIMIT;
        int32_t status =
            ExchangeFrame(record.session, gRelayFrame, frame.length, record.responseFrame);
        if (status < 0) return status;
    }
    return 0;
}

}  // namespace kelvor

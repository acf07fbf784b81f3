// The matrix and switch operations: a whole pattern, one crosspoint or channel, or all open.
#include <cstring>

#include "kelvor.h"
#include "session/instrument_table.h"
#include "switching/switching.h"

namespace kelvor {
namespace {

// A value outside the error table: the text models have no pattern to send yet.
constexpr int32_t kNoPattern = -1;

// Sends the first min(count, patternWords) words of card 0 as a short route text, so with count 3
// and patternWords 2 only two words go out. A zero count or zero patternWords gives kNoPattern,
// and positive send statuses become 0.
int32_t SendShortRoute(InstrumentRecord &record, const uint32_t *words, uint32_t count) {
    const CardState &card = record.cards[0];
    if (count == 0 || card.patternWords == 0) return kNoPattern;
    uint32_t n = count < card.patternWords ? count : card.patternWords;
    char text[kShortRouteTextSize];
    TextBuilder builder(text);
    BuildShortRouteText(card, words, n, builder);
    int32_t status = SendRouteCommand(record.session, text, sizeof text, record.lastErrorText,
                                      sizeof record.lastErrorText);
    return status < 0 ? status : 0;
}

// Works like SendShortRoute but with the full route text, and it updates card 0's stored pattern
// only after the send succeeds, so a failed send leaves the stored pattern unchanged.
int32_t SendFullRoute(InstrumentRecord &record, const uint32_t *words, uint32_t count) {
    CardState &card = record.cards[0];
    if (count == 0 || card.patternWords == 0) return kNoPattern;
    uint32_t n = count < card.patternWords ? count : card.patternWords;
    char text[kFullRouteTextSize];
    TextBuilder builder(text);
    BuildFullRouteText(card, words, n, builder);
    int32_t status = SendRouteCommand(record.session, text, sizeof text, record.lastErrorText,
                                      sizeof record.lastErrorText);
    if (status < 0) return status;
    // The caller's words may be the stored pattern itself.
    std::memmove(card.pattern, words, sizeof(uint32_t) * n);
    return 0;
}

bool UsesCardZeroOnly(uint16_t modelCode) {
    switch (modelCode) {
        case KELVOR_MODEL_QL711:
        case KELVOR_MODEL_QL712:
        case KELVOR_MODEL_QL713:
        case KELVOR_MODEL_QL713B:
        case KELVOR_MODEL_QL713H:
            return true;
        default:
            return false;
    }
}

}  // namespace
}  // namespace kelvor

using namespace kelvor;

extern "C" KELVOR_API int32_t KELVOR_OpMatrix(uint32_t session, int32_t card, const uint32_t *words,
                                              uint32_t count) {
    FoundInstrument found = FindInstrument(session);
    if (!found) return KELVOR_E_HANDLE;
    // A null words pointer is accepted only together with a count of 0.
    if (words == nullptr && count != 0) return KELVOR_E_PARAMETER;
    InstrumentRecord &record = *found.record;
    // QL711, QL713B and QL713H take text routes and ignore card. QL712 and QL713 go to the relay
    // frames on card 0. Any other model uses the caller's card.
    switch (record.modelCode) {
        case KELVOR_MODEL_QL711:
            return SendShortRoute(record, words, count);
        case KELVOR_MODEL_QL713B:
        case KELVOR_MODEL_QL713H:
            return SendFullRoute(record, words, count);
        case KELVOR_MODEL_QL712:
        case KELVOR_MODEL_QL713:
            card = 0;
            break;
        default:
            break;
    }
    // The frame models read the count as signed: 0 or less sends everything open.
    return ApplyRelayPattern(record, card, words, static_cast<int32_t>(count));
}

extern "C" KELVOR_API int32_t KELVOR_OpSwitch(uint32_t session, int32_t card, int32_t kind,
                                              int32_t row, int32_t column, int32_t state) {
    FoundInstrument found = FindInstrument(session);
    if (!found) return KELVOR_E_HANDLE;
    InstrumentRecord &record = *found.record;
    if (UsesCardZeroOnly(record.modelCode)) card = 0;

    // On the QL713 and QL713H a nonzero kind addresses the auxiliary channels. Kind 1 works only
    // on the QL713H, the QL713 reports it unsupported, and any other nonzero kind returns 0
    // without doing anything.
    if ((record.modelCode == KELVOR_MODEL_QL713 || record.modelCode == KELVOR_MODEL_QL713H) &&
        kind != 0) {
        if (kind != 1) return 0;
        if (record.modelCode == KELVOR_MODEL_QL713) return KELVOR_E_NOT_SUPPORTED;
        CardState &card0 = record.cards[0];
        // At most two channels, or fewer when switchCount is lower, so row 2 with switchCount 1 is
        // rejected.
        const int32_t channels = card0.switchCount < 2 ? card0.switchCount : 2;
        if (row < 1 || row > channels) return KELVOR_E_PARAMETER;
        card0.switchState[row - 1] = state != 0 ? 1 : 0;
        // The change reaches the instrument by resending card 0's whole stored pattern through
        // KELVOR_OpMatrix.
        return KELVOR_OpMatrix(session, 0, card0.pattern, kMaxPatternWords);
    }

    // The unsigned cast also rejects negative cards, which leaves cards 0 to 2.
    if (static_cast<uint32_t>(card) > 2) return KELVOR_E_PARAMETER;
    CardState &target = record.cards[card];
    const int64_t width = static_cast<int64_t>(target.segmentsPerRow) * target.columns;
    if (row < 1 || row > target.rows || column < 1 || column > width) return KELVOR_E_PARAMETER;
    // Crosspoints are numbered row by row, width bits to a row. With width 96, row 2 column 5 is
    // bit 100, which is bit 4 of pattern word 3.
    const int64_t index = (row - 1) * width + (column - 1);
    // An index past the stored pattern is rejected before any word is changed.
    if (index >= static_cast<int64_t>(kMaxPatternWords) * 32) return KELVOR_E_PARAMETER;
    const uint32_t mask = 1u << (index % 32);
    uint32_t &word = target.pattern[index / 32];
    word = state != 0 ? (word | mask) : (word & ~mask);
    // Sending the whole updated pattern keeps every other crosspoint in its stored state.
    return KELVOR_OpMatrix(session, card, target.pattern, kMaxPatternWords);
}

extern "C" KELVOR_API int32_t KELVOR_Clear(uint32_t session, int32_t card) {
    FoundInstrument found = FindInstrument(session);
    if (!found) return KELVOR_E_HANDLE;
    // On a QL713H the first two switchState bytes of every card are set to 0xFF before the
    // all-open pattern goes out.
    if (found.record->modelCode == KELVOR_MODEL_QL713H) {
        for (CardState &each : found.record->cards) std::memset(each.switchState, 0xFF, 2);
    }
    // Static, so the pointer handed on refers to storage that stays valid. One zero word is the
    // all-open pattern.
    static const uint32_t kAllOpen = 0;
    return KELVOR_OpMatrix(session, card, &kAllOpen, 1);
}

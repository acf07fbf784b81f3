// The crosspoint patterns the benchmarks measure, for card 0 of an instrument.
#pragma once

#include <cstdint>
#include <vector>

#include "session/instrument_table.h"

namespace bench_support {

// Every `step`-th crosspoint of the card closed, from the first.
inline std::vector<uint32_t> Every(const kelvor::CardState &card, uint32_t step) {
    std::vector<uint32_t> words(card.patternWords, 0);
    if (step == 0) step = 1;
    for (uint32_t p = 0; p < card.pointCount && p / 32 < words.size(); p += step)
        words[p / 32] |= 1u << (p % 32);
    return words;
}

enum class Fill { Full, Sparse };
inline const char *FillName(Fill fill) { return fill == Fill::Full ? "full" : "sparse"; }

// Full: every crosspoint closed. Sparse: about 16 crosspoints spread evenly over the card.
inline std::vector<uint32_t> Pattern(const kelvor::CardState &card, Fill fill) {
    return Every(card, fill == Fill::Full ? 1 : card.pointCount / 16);
}

}  // namespace bench_support

/*
 * Counts relay closures as complete state snapshots arrive; only an open-to-closed change seen by
 * Apply advances a life counter.
 */
#include "relay_bank.h"

#include <algorithm>
#include <numeric>

namespace sim {

void RelayBank::Apply(const std::vector<bool> &next) {
    // Only the shorter of the two lengths is applied; relays beyond the end of next keep their
    // state.
    for (size_t i = 0; i < closed_.size() && i < next.size(); ++i) {
        if (next[i] && !closed_[i]) ++counters_[i];
        closed_[i] = next[i];
    }
}

size_t RelayBank::ClosedCount() const {
    return static_cast<size_t>(std::count(closed_.begin(), closed_.end(), true));
}

uint64_t RelayBank::TotalClosures() const {
    return std::accumulate(counters_.begin(), counters_.end(), uint64_t{0});
}

}  // namespace sim

// The relays of a simulated instrument: which are closed, and how often each has closed (its
// life counter). A switching step hands the bank the complete new state; every relay that goes
// from open to closed in that step counts once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace sim {

class RelayBank {
public:
    explicit RelayBank(size_t count = 0) : closed_(count, false), counters_(count, 0) {}

    size_t Size() const { return closed_.size(); }
    bool Closed(size_t relay) const { return closed_.at(relay); }
    const std::vector<bool> &States() const { return closed_; }

    // Takes the state after one switching step and counts the relays that closed in it.
    void Apply(const std::vector<bool> &next);
    void OpenAll() { Apply(std::vector<bool>(closed_.size(), false)); }

    uint64_t Counter(size_t relay) const { return counters_.at(relay); }
    const std::vector<uint64_t> &Counters() const { return counters_; }
    void ResetCounter(size_t relay) { counters_.at(relay) = 0; }
    void ResetCounters() { counters_.assign(counters_.size(), 0); }

    size_t ClosedCount() const;
    uint64_t TotalClosures() const;  // the sum of all life counters

private:
    std::vector<bool> closed_;
    std::vector<uint64_t> counters_;
};

}  // namespace sim

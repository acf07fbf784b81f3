// ExchangeLock: the one process-wide, re-entrant lock that keeps the write-and-read pairs of
// different threads from interleaving on the wire. It exists from load, so exchanges on
// sessions that a search opened are serialised even before the first Connect.
#pragma once

#include <mutex>

namespace kelvor {

std::recursive_mutex &ExchangeLock();

// Holds ExchangeLock for a scope; every return path releases it.
class ExchangeGuard {
public:
    ExchangeGuard() : lock_(ExchangeLock()) {}

private:
    std::lock_guard<std::recursive_mutex> lock_;
};

}  // namespace kelvor

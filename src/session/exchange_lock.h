// The locks that keep exchanges apart. Each instrument of the table has its own re-entrant
// exchange lock: an operation holds its instrument's lock from its first write to its last read
// (every export that finds its record holds it for the whole operation), so the write-and-read
// pairs of different threads never interleave on one instrument, while different instruments
// are served at the same time. A slow or silent instrument delays only the callers that use it.
//
// The one process-wide lock is the table lock: every operation holds it shared, a search holds
// it exclusively while it rebuilds the table. Lock order: the table lock, then one exchange lock.
#pragma once

#include <cstdint>
#include <mutex>

namespace kelvor {

// Holds the table lock shared for a scope. Re-entrant per thread: only the outermost guard of a
// thread takes the lock, and inside a search (exclusive) it takes nothing.
class TableReadGuard {
public:
    TableReadGuard();
    ~TableReadGuard();
    TableReadGuard(const TableReadGuard &) = delete;
    TableReadGuard &operator=(const TableReadGuard &) = delete;
};

// Holds the table lock exclusively for a scope (a search). A thread that already holds the
// table lock (a search started from inside an operation, e.g. from a progress callback) cannot
// take it without deadlocking itself: then `Held()` is false and nothing is locked.
class TableWriteGuard {
public:
    TableWriteGuard();
    ~TableWriteGuard();
    TableWriteGuard(const TableWriteGuard &) = delete;
    TableWriteGuard &operator=(const TableWriteGuard &) = delete;
    bool Held() const { return held_; }

private:
    bool held_ = false;
};

// The exchange lock of the table entry `index` (0..31); `index` out of that range gives the lock
// shared by sessions the table does not hold (pass-through I/O on a session of its own, tests).
std::recursive_mutex &ExchangeLock(int index);

// The table lock shared, then the exchange lock of the instrument whose session is `session`.
class ExchangeGuard {
public:
    explicit ExchangeGuard(uint32_t session);
    ExchangeGuard(const ExchangeGuard &) = delete;
    ExchangeGuard &operator=(const ExchangeGuard &) = delete;

    // Which lock is held: the table index of the session, or kMaxInstruments (32) for a
    // session the table does not hold.
    int Index() const { return index_; }

private:
    TableReadGuard table_;
    int index_;
    std::lock_guard<std::recursive_mutex> exchange_;
};

// Test support: true when no thread holds the table lock or any exchange lock.
bool ExchangeLocksFree();

}  // namespace kelvor

/*
 * Implements the table lock and the per-instrument exchange locks. Thread-local state makes
 * TableReadGuard re-entrant and a no-op inside a search. It also stops TableWriteGuard from
 * locking on a thread that already holds the table lock in either mode. ExchangeGuard takes the
 * shared table lock first, then the exchange lock of the session's table index.
 */
#include "session/exchange_lock.h"

#include <shared_mutex>
#include <thread>

#include "session/instrument_table.h"

namespace kelvor {
namespace {

std::shared_mutex gTableLock;
std::recursive_mutex gExchangeLocks[kMaxInstruments + 1];

// What this thread holds of the table lock: how many read guards are open, or that it searches.
thread_local int tReadDepth = 0;
thread_local bool tSearching = false;

int IndexOf(uint32_t session) {
    // Session 0 goes to the spare lock rather than to the first record no search has filled, which
    // also holds session 0.
    if (session == 0) return kMaxInstruments;
    for (int i = 0; i < kMaxInstruments; ++i)
        if (InstrumentTable[i].session == session) return i;
    return kMaxInstruments;
}

}  // namespace

TableReadGuard::TableReadGuard() {
    if (!tSearching && tReadDepth++ == 0) gTableLock.lock_shared();
}

TableReadGuard::~TableReadGuard() {
    if (!tSearching && --tReadDepth == 0) gTableLock.unlock_shared();
}

TableWriteGuard::TableWriteGuard() {
    if (tSearching || tReadDepth > 0) return;
    gTableLock.lock();
    tSearching = true;
    held_ = true;
}

TableWriteGuard::~TableWriteGuard() {
    if (!held_) return;
    tSearching = false;
    gTableLock.unlock();
}

std::recursive_mutex &ExchangeLock(int index) {
    if (index < 0 || index >= kMaxInstruments) index = kMaxInstruments;
    return gExchangeLocks[index];
}

ExchangeGuard::ExchangeGuard(uint32_t session)
    : table_(), index_(IndexOf(session)), exchange_(ExchangeLock(index_)) {}

bool ExchangeLocksFree() {
    bool free = true;
    // Tries the locks from a fresh thread, since the calling thread's own recursive locks would
    // always yield to its try_lock.
    std::thread probe([&] {
        if (!gTableLock.try_lock()) {
            free = false;
            return;
        }
        gTableLock.unlock();
        for (std::recursive_mutex &lock : gExchangeLocks) {
            if (!lock.try_lock()) {
                free = false;
                return;
            }
            lock.unlock();
        }
    });
    probe.join();
    return free;
}

}  // namespace kelvor

/*
 * Counts, per thread, the writes made during an outermost operation and whether any happened with
 * no InstrumentHold alive. OperationScope opens and closes the count, InstrumentHold raises the
 * hold depth while it lives, and NoteOperationWrite records each write. An operation with more
 * than one write, at least one of them unheld, is added to a process-wide report that
 * TakeUnheldOperations returns and resets.
 */
#include "session/instrument_hold.h"

#include <algorithm>
#include <mutex>

#include "kelvor.h"
#include "session/transport.h"
#include "visa/visa_binding.h"

namespace kelvor {

namespace {

// Per thread: how deep in operations and holds it is, and what the current operation wrote.
struct OperationState {
    int operations = 0;
    int holds = 0;
    int writes = 0;
    int unheldWrites = 0;
    char firstUnheld[48] = {};
    size_t firstUnheldSize = 0;
};
thread_local OperationState tState;

std::mutex gReportMutex;
UnheldOperations gReport;

}  // namespace

InstrumentHold::InstrumentHold(uint32_t session) : session_(session) {
    ViStatus status = visa::Lock(session, kReplyTimeoutMs);
    if (status >= 0) {
        locked_ = true;
    } else if (status == visa::kErrorNotSupported) {
        // Nothing to lock with: the operation goes on as it always did here.
    } else if (status == visa::kErrorResourceLocked || status == visa::kErrorTimeout) {
        status_ = visa::kErrorResourceLocked;
        return;
    } else {
        status_ = KELVOR_E_SEND_FAIL;
        return;
    }
    // The hold is counted even when VISA offers no lock, so those writes are not reported as
    // unheld. A locked or timed-out instrument instead sets status_ to resource-locked and counts
    // nothing.
    counted_ = true;
    ++tState.holds;
}

InstrumentHold::~InstrumentHold() {
    if (counted_) --tState.holds;
    if (locked_) (void)visa::Unlock(session_);
}

OperationScope::OperationScope() {
    // Only the outermost scope resets, so nested operations share one count.
    if (tState.operations++ == 0) {
        tState.writes = 0;
        tState.unheldWrites = 0;
        tState.firstUnheldSize = 0;
    }
}

OperationScope::~OperationScope() {
    if (--tState.operations != 0) return;
    if (tState.writes > 1 && tState.unheldWrites > 0) {
        std::lock_guard<std::mutex> lock(gReportMutex);
        // The report keeps only the first unheld operation's first write, cut to 48 bytes; later
        // operations only raise the count.
        if (gReport.count++ == 0) gReport.firstWrite.assign(tState.firstUnheld, tState.firstUnheldSize);
    }
}

void NoteOperationWrite(const void *bytes, size_t size) {
    OperationState &state = tState;
    if (state.operations == 0) return;  // a search, or the caller's own I/O
    ++state.writes;
    if (state.holds > 0) return;
    if (state.unheldWrites++ == 0) {
        state.firstUnheldSize = std::min(size, sizeof state.firstUnheld);
        std::copy_n(static_cast<const char *>(bytes), state.firstUnheldSize, state.firstUnheld);
    }
}

UnheldOperations TakeUnheldOperations() {
    std::lock_guard<std::mutex> lock(gReportMutex);
    UnheldOperations report = gReport;
    gReport = {};
    return report;
}

}  // namespace kelvor

// Holding an instrument against other programs for the length of an operation.
//
// The exchange lock (exchange_lock.h) keeps this process's threads apart; it cannot stop another
// program (or another process's session on the same instrument) from writing between two
// exchanges that belong together: the reply to its "*IDN?" would land in the middle of a
// firmware update, or a QL712's four relay frames would be interleaved with someone else's.
// VISA's exclusive lock does that: while a session holds it, the instrument serves that session
// only (over VXI-11 the device's own lock, on serial lines the port held for this process).
//
// Every operation that makes more than one exchange that belong together takes an
// InstrumentHold before its first write and keeps it until its last read: the firmware update,
// card open, initialisation, relay-state writes of more than one frame, checked SCPI writes
// (the command, "*OPC?", the error count and the error drain), route commands, and the queries
// made of several questions. A single exchange takes none (a lock costs two more round trips on
// the LAN).
//
// Holds nest: an inner one (a primitive inside an operation that holds already) takes the
// session's lock once more, which VISA counts without asking the instrument again.
//
// When the instrument cannot be had: the lock is waited for up to the session's time-out
// (kReplyTimeoutMs); when another program keeps it longer, Status() is VISA's
// VI_ERROR_RSRC_LOCKED (0xBFFF000F, as a negative 32-bit status), which the operation returns
// without writing anything. A VISA without locks (a library lacking viLock) and resources that
// cannot be locked (raw TCP sockets) are not an error: the operation goes on without the
// lock, as it always did there. Any other failure of the lock means the instrument cannot be
// reached: -10000, as a failed write.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kelvor {

class InstrumentHold {
public:
    explicit InstrumentHold(uint32_t session);
    ~InstrumentHold();
    InstrumentHold(const InstrumentHold &) = delete;
    InstrumentHold &operator=(const InstrumentHold &) = delete;

    // 0 when the operation may go on (locked, or no lock to be had on this resource), else the
    // status it returns at once.
    int32_t Status() const { return status_; }
    bool Locked() const { return locked_; }

private:
    uint32_t session_;
    int32_t status_ = 0;
    bool locked_ = false;
    bool counted_ = false;
};

// Operation bookkeeping, for the check that every operation writing more than once holds its
// instrument. An operation is the outermost FoundInstrument of a thread (instrument_table.h);
// the transport notes each write it makes.
class OperationScope {
public:
    OperationScope();
    ~OperationScope();
    OperationScope(const OperationScope &) = delete;
    OperationScope &operator=(const OperationScope &) = delete;
};

void NoteOperationWrite(const void *bytes, size_t size);

// Test support: how many operations since the last call wrote more than once with at least one
// write outside an InstrumentHold, and the first bytes of the first such write; resets both.
struct UnheldOperations {
    int count = 0;
    std::string firstWrite;
};
UnheldOperations TakeUnheldOperations();

}  // namespace kelvor

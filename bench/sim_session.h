// What the benchmarks against kelvor-sim share: the search, an instrument made ready as a user
// would (connect, init, open card 0), and the crosspoint patterns measured (patterns.h).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kelvor.h"
#include "patterns.h"
#include "session/instrument_table.h"

namespace bench_support {

// Runs KELVOR_FindRsrc; the instruments found, or an empty list (and a message on stderr).
std::vector<KELVOR_InstrumentListEntry> Discover();

// Connects to the first found instrument of `modelCode`, runs Init, opens card 0 and runs Init
// again. Returns the session, or 0 (with a message on stderr).
uint32_t Ready(const std::vector<KELVOR_InstrumentListEntry> &found, uint16_t modelCode);

// The record behind a session (never null for a session Ready returned).
kelvor::InstrumentRecord &RecordOf(uint32_t session);

}  // namespace bench_support

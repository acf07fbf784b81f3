// The commands of the kelvor tool, by group; main.cpp lists them in its command table. Each
// adds its own options to its subcommand and gives back what runs it.
#pragma once

#include "cli.h"

namespace kelvor_cli {

// identity.cpp: discovery and identity
Runner DefineList(CLI::App &sub, Options &o);
Runner DefineInfo(CLI::App &sub, Options &o);

// switching.cpp: card set-up, crosspoints and switch channels
Runner DefineInit(CLI::App &sub, Options &o);
Runner DefineOpenCard(CLI::App &sub, Options &o);
Runner DefineClose(CLI::App &sub, Options &o);
Runner DefineOpen(CLI::App &sub, Options &o);
Runner DefineMatrix(CLI::App &sub, Options &o);
Runner DefineClear(CLI::App &sub, Options &o);
Runner DefineState(CLI::App &sub, Options &o);

// diagnostics.cpp: self test, loop-back, boards and relay counters
Runner DefineSelfTest(CLI::App &sub, Options &o);
Runner DefineLoopback(CLI::App &sub, Options &o);
Runner DefineBoards(CLI::App &sub, Options &o);
Runner DefineCounters(CLI::App &sub, Options &o);
Runner DefineResetCounters(CLI::App &sub, Options &o);

// settings.cpp: communication settings and serial numbers
Runner DefineSettings(CLI::App &sub, Options &o);
Runner DefineSerial(CLI::App &sub, Options &o);

// firmware.cpp
Runner DefineUpdate(CLI::App &sub, Options &o);

// raw.cpp
Runner DefineRaw(CLI::App &sub, Options &o);

// errors.cpp
Runner DefineErrors(CLI::App &sub, Options &o);

}  // namespace kelvor_cli

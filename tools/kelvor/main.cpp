// kelvor: the library's operations from a shell.
//
// main reads the command line against the command table, reaches the instrument when the
// command needs one, and runs the command; cli.h says what every command prints and which exit
// status it gives. A new command is one Define function in the file of its group (commands.h)
// and one row in the table below.
#include <cstdlib>
#include <string>
#include <vector>

#include "commands.h"

namespace kelvor_cli {
namespace {

// One row of the command table.
struct Command {
    const char *name;
    const char *help;
    bool reachesInstrument;  // whether the instrument is reached before the command runs
    Define define;
};

// In the order of the help text.
const Command kCommands[] = {
    {"list", "search for instruments: resource, model, serial, firmware", false, DefineList},
    {"info", "model, vendor, serial numbers, firmware and hardware versions", true, DefineInfo},
    {"init", "bring the instrument to its start state and open every crosspoint", true, DefineInit},
    {"open-card", "find the boards of a card and name its type", true, DefineOpenCard},
    {"close", "close crosspoints (ROW,COLUMN, 1-based) or switch channels", true, DefineClose},
    {"open", "open crosspoints (ROW,COLUMN, 1-based) or switch channels", true, DefineOpen},
    {"matrix", "set the whole crosspoint pattern from 32-bit hex words", true, DefineMatrix},
    {"clear", "open every crosspoint of a card", true, DefineClear},
    {"state", "crosspoint state as a row-by-column grid, and relay positions", true, DefineState},
    {"selftest", "run the self test (0 matrix, 1 RF card, 2 adapter plate)", true, DefineSelfTest},
    {"loopback", "SPI loop-back result of every position", true, DefineLoopback},
    {"boards", "which card slots have a board fitted", true, DefineBoards},
    {"counters", "relay life counters", true, DefineCounters},
    {"reset-counters", "reset every relay life counter, or one", true, DefineResetCounters},
    {"settings", "show the communication settings, or change them", true, DefineSettings},
    {"serial", "show the serial numbers, or write one", true, DefineSerial},
    {"update", "load a firmware image (Ctrl-C cancels between blocks)", true, DefineUpdate},
    {"raw", "write bytes to the instrument, and read its reply with --query", true, DefineRaw},
    {"errors", "message of a status code (every code without one)", false, DefineErrors},
};

}  // namespace
}  // namespace kelvor_cli

int main(int argc, char **argv) {
    using namespace kelvor_cli;
    CLI::App app{"kelvor: drive relay-matrix instruments from the shell"};
    app.require_subcommand(1);
    app.fallthrough();
    // The same options on every system: no "/name" options on Windows, where an argument such
    // as the image path "/images/fw.bin" is a path, not an option.
    app.allow_windows_style_options(false);
    Options o;
    if (const char *env = std::getenv("KELVOR_RESOURCE")) o.resource = env;
    app.add_option("-r,--resource", o.resource,
                   "VISA resource of the instrument (default: $KELVOR_RESOURCE, or the only "
                   "instrument found)");
    app.add_flag("--json", o.json, "print the result as JSON");
    char version[16] = {};
    KELVOR_GetLibVersion(version);
    app.set_version_flag("--version", std::string("kelvor ") + version);

    struct Defined {
        const Command *command;
        CLI::App *sub;
        Runner run;
    };
    std::vector<Defined> defined;
    for (const Command &command : kCommands) {
        CLI::App *sub = app.add_subcommand(command.name, command.help);
        defined.push_back({&command, sub, command.define(*sub, o)});
    }

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        // Help and version end here with 0; a mistake on the command line with 2.
        return app.exit(e) == 0 ? 0 : 2;
    }

    try {
        for (const Defined &d : defined) {
            if (!d.sub->parsed()) continue;
            const Instrument inst = d.command->reachesInstrument ? Reach(o) : Instrument{};
            d.run(o, inst);
            return 0;
        }
    } catch (const Failure &f) {
        Report(o, f);
        return 1;
    }
    return 0;
}

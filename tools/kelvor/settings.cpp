// Communication settings and serial numbers: settings, serial.
#include <memory>
#include <optional>
#include <sstream>

#include "commands.h"

namespace kelvor_cli {

// Registers the options on the subcommand and returns the runner. If any option was given, the
// runner only writes; otherwise it only reads and prints every setting.
Runner DefineSettings(CLI::App &sub, Options &) {
    struct Given {
        std::optional<uint32_t> baud, gpib;
        std::optional<std::string> lanMode, ip;
        std::optional<int> control;
    };
    // The options are bound to fields of this shared object, and the returned lambda holds a copy
    // of the pointer, so the parsed values outlive this function.
    auto given = std::make_shared<Given>();
    sub.add_option("--baud", given->baud, "serial baud rate (QL711)");
    sub.add_option("--gpib", given->gpib, "GPIB address 1..30");
    // "0" and "1" are accepted as aliases for "manual" and "auto".
    sub.add_option("--lan-mode", given->lanMode, "LAN addressing: manual or auto")
        ->check(CLI::IsMember({"manual", "auto", "0", "1"}));
    sub.add_option("--ip", given->ip, "IP address a.b.c.d");
    sub.add_option("--control-mode", given->control, "control mode (QL711: 0 local, 1 remote)");
    return [given](const Options &o, const Instrument &inst) {
        const uint32_t s = inst.session;
        const Given &g = *given;
        const bool anySet = g.baud || g.gpib || g.lanMode || g.ip || g.control;
        if (anySet) {
            // Writes always run in this fixed order (baud, GPIB, LAN mode, IP, control mode),
            // whatever order the options had on the command line.
            if (g.baud) Check(KELVOR_SetBaudRate(s, *g.baud), "set the baud rate", s);
            if (g.gpib) Check(KELVOR_SetGPIBAddress(s, *g.gpib), "set the GPIB address", s);
            if (g.lanMode) {
                // "auto" or "1" maps to 1 and "manual" or "0" maps to 0; the IsMember check leaves
                // no other value.
                uint32_t mode = (*g.lanMode == "auto" || *g.lanMode == "1") ? 1 : 0;
                Check(KELVOR_SetLANMode(s, mode), "set the LAN mode", s);
            }
            if (g.ip) Check(KELVOR_SetIPAddress(s, g.ip->c_str()), "set the IP address", s);
            if (g.control) Check(KELVOR_SetControlMode(s, *g.control), "set the control mode", s);
            Print(o, OkJson("settings"), "");
            return;
        }
        // Each setting the model has; the others are null (not supported).
        Object doc;
        std::ostringstream text;
        // A not-supported status becomes a JSON null with no text line. Any other status goes
        // through Check before the value is recorded in both outputs.
        auto number = [&](const char *key, const char *label, int32_t status, int32_t value) {
            if (status == KELVOR_E_NOT_SUPPORTED) {
                doc.Null(key);
                return;
            }
            Check(status, std::string("read the ") + label, s);
            doc.Number(key, value);
            text << label << ": " << value << "\n";
        };
        // One variable is reused for every read; each getter overwrites it before it is used.
        int32_t value = 0;
        int32_t st = KELVOR_GetBaudRate(s, &value);
        number("baudRate", "baud rate", st, value);
        st = KELVOR_GetGPIBAddress(s, &value);
        number("gpibAddress", "GPIB address", st, value);
        st = KELVOR_GetLANMode(s, &value);
        // LAN mode is handled inline rather than through the number helper because it is shown as
        // text: any nonzero value reads as "auto".
        if (st == KELVOR_E_NOT_SUPPORTED) {
            doc.Null("lanMode");
        } else {
            Check(st, "read the LAN mode", s);
            doc.Text("lanMode", value ? "auto" : "manual");
            text << "LAN mode: " << (value ? "auto" : "manual") << "\n";
        }
        // The buffer starts zeroed so the string is terminated even if the call writes fewer
        // bytes; Trim then strips padding.
        char ip[1024] = {};
        st = KELVOR_GetCOMMIPAddr(s, ip);
        if (st == KELVOR_E_NOT_SUPPORTED) {
            doc.Null("ipAddress");
        } else {
            Check(st, "read the IP address", s);
            doc.Text("ipAddress", Trim(ip));
            text << "IP address: " << Trim(ip) << "\n";
        }
        st = KELVOR_GetControlMode(s, &value);
        number("controlMode", "control mode", st, value);
        // Text stays empty only when every read came back not supported, so a placeholder line
        // names the model instead.
        if (text.str().empty())
            text << "(a " << ModelName(inst.modelCode) << " reports none of these settings)\n";
        Print(o, doc.str(), text.str());
    };
}

// Writes a serial number with --set, to a card slot if --slot is given; otherwise reads and lists
// every serial number.
Runner DefineSerial(CLI::App &sub, Options &) {
    struct Given {
        std::optional<std::string> serial;
        // Plain string rather than optional, so without --hardware an empty string is passed to
        // the write call.
        std::string hardware;
        std::optional<uint32_t> slot;
    };
    auto given = std::make_shared<Given>();
    sub.add_option("--set", given->serial, "serial number to write");
    sub.add_option("--hardware", given->hardware,
                   "hardware version digits written with it (\"23\" = 2.3)");
    sub.add_option("--slot", given->slot, "write a card slot's number instead of the main board's");
    return [given](const Options &o, const Instrument &inst) {
        const uint32_t s = inst.session;
        const Given &g = *given;
        if (g.serial) {
            if (g.slot)
                Check(KELVOR_SetCardSN(s, g.serial->c_str(), g.hardware.c_str(), *g.slot),
                      "write the serial number of slot " + std::to_string(*g.slot), s);
            else
                Check(KELVOR_SetSN(s, g.serial->c_str(), g.hardware.c_str()),
                      "write the serial number", s);
            Print(o, OkJson("serial"), "");
            return;
        }
        // One entry for the main board plus one per slot, so 3 slots give n = 4. Without model
        // facts, 2 entries are read.
        const int n = inst.facts ? inst.facts->slots + 1 : 2;
        int32_t serials[32] = {};
        Check(KELVOR_GetSN(s, serials, static_cast<uint64_t>(n)), "read the serial numbers", s);
        std::vector<int32_t> v(serials, serials + n);
        // Index 0 is the main board; index i from 1 up is slot i.
        std::string text = "main    " + std::to_string(serials[0]) + "\n";
        for (int i = 1; i < n; ++i)
            text += "slot " + std::to_string(i) + "  " + std::to_string(serials[i]) + "\n";
        // The JSON holds the main number on its own and also the full array, main board included.
        Print(o, Object().Number("main", serials[0]).Raw("serials", Array(v)).str(), text);
    };
}

}  // namespace kelvor_cli

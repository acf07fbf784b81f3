// Discovery and identity: list, info.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>

#include "commands.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace kelvor_cli {
namespace {

// The VISA the library answers with, found the way the library chooses it: the library named by
// KELVOR_VISA_LIBRARY, else an installed VISA, else its built-in VISA.
std::string WhichVisa() {
    if (const char *named = std::getenv("KELVOR_VISA_LIBRARY"); named != nullptr && *named)
        return std::string("the VISA library ") + named + " (KELVOR_VISA_LIBRARY)";
#if defined(_WIN32)
    for (const char *name : {"visa64.dll"}) {
        if (HMODULE library = LoadLibraryA(name)) {
            FreeLibrary(library);
#else
    for (const char *name : {"libvisa.so.0", "libvisa.so", "libiovisa.so", "librsvisa.so"}) {
        if (void *library = dlopen(name, RTLD_LAZY | RTLD_LOCAL)) {
            dlclose(library);
#endif
            return std::string("the installed VISA library ") + name;
        }
    }
    return "";  // the built-in VISA
}

std::string Setting(const char *name) {
    const char *value = std::getenv(name);
    return value != nullptr ? value : "";
}

// What a search that found nothing looked at, and how to reach an instrument anyway.
std::string WhereLooked(const std::string &expression) {
    std::ostringstream out;
    const std::string searched = expression.empty() ? "(GPIB|USB|ASRL|TCPIP)?*INSTR" : expression;
    const std::string visa = WhichVisa();
    if (!visa.empty()) {
        out << "Searched for " << searched << " with " << visa
            << ": its own configuration decides which resources it lists.\n";
    } else {
        out << "Searched for " << searched << " with the built-in VISA (no VISA library "
            << "installed; KELVOR_VISA_LIBRARY names one):\n";
        out << "  serial ports      "
            << (Setting("KELVOR_VISA_SERIAL") == "off" ? "not listed (KELVOR_VISA_SERIAL=off)"
                                                       : "every serial port of this machine")
            << "\n";
        std::string discovery = Setting("KELVOR_VISA_DISCOVERY");
        std::string wait = Setting("KELVOR_VISA_DISCOVERY_WAIT");
        out << "  LAN (VXI-11)      ";
        if (discovery == "off" || wait == "0")
            out << "no discovery (KELVOR_VISA_DISCOVERY=off)";
        else
            out << "discovery broadcast to "
                << (discovery.empty() ? "every network of this machine" : discovery) << ", "
                << (wait.empty() ? "300" : wait)
                << " ms for answers (KELVOR_VISA_DISCOVERY, KELVOR_VISA_DISCOVERY_WAIT)";
        out << "\n";
        const std::string named = Setting("KELVOR_VISA_RESOURCES");
        out << "  named resources   "
            << (named.empty() ? "none (KELVOR_VISA_RESOURCES lists names, separated by ';')"
                              : named + " (KELVOR_VISA_RESOURCES)")
            << "\n";
        out << "  GPIB, USB         need a vendor VISA (GPIB behind a LAN gateway does not: "
               "TCPIP0::<gateway>::gpib0,<address>::INSTR)\n";
    }
    out << "An instrument is reached by its name with nothing configured, for example:\n"
           "  kelvor -r TCPIP0::<address>::inst0::INSTR info      (LAN, VXI-11)\n"
           "  kelvor -r TCPIP0::<address>::<port>::SOCKET info    (LAN, raw socket)\n"
           "  kelvor -r ASRL/dev/ttyUSB0::INSTR info              (serial line)\n";
    return out.str();
}

}  // namespace


Runner DefineList(CLI::App &sub, Options &) {
    auto expression = std::make_shared<std::string>();
    sub.add_option("-e,--expression", *expression, "VISA search expression (default: every bus)");
    return [expression](const Options &o, const Instrument &) {
        Found found = Search(*expression);
        std::vector<std::string> items;
        std::ostringstream table;
        char line[256];
        std::snprintf(line, sizeof line, "%-40s %-8s %-10s %s\n", "RESOURCE", "MODEL", "SERIAL",
                      "FIRMWARE");
        table << line;
        for (const auto &e : found.entries) {
            uint32_t session = 0;
            char model[32] = {}, vendor[32] = {}, sn[32] = {}, fw[32] = {};
            // Instruments of other families answer only the identity query.
            if (FactsOf(e.modelCode) != nullptr && KELVOR_Connect(e.resourceName, &session) == 0)
                KELVOR_GetDeviceInfo(session, model, vendor, sn, fw, sizeof sn);
            const std::string name = ModelName(e.modelCode);
            items.push_back(Object()
                                .Text("resource", e.resourceName)
                                .Text("model", name)
                                .Number("modelCode", e.modelCode)
                                .Text("serial", Trim(sn))
                                .Text("firmware", Trim(fw))
                                .str());
            std::snprintf(line, sizeof line, "%-40s %-8s %-10s %s\n", e.resourceName, name.c_str(),
                          Trim(sn).c_str(), Trim(fw).c_str());
            table << line;
        }
        if (found.entries.empty()) table << "(no instruments found)\n" << WhereLooked(*expression);
        Print(o, Array(items), table.str());
    };
}

Runner DefineInfo(CLI::App &, Options &) {
    return [](const Options &o, const Instrument &inst) {
        const uint32_t s = inst.session;
        char model[32] = {}, vendor[32] = {}, sn[32] = {}, fw[32] = {};
        Check(KELVOR_GetDeviceInfo(s, model, vendor, sn, fw, sizeof sn), "device info", s);
        Object doc;
        doc.Text("resource", inst.resource)
            .Text("model", ModelName(inst.modelCode))
            .Text("modelText", Trim(model))
            .Text("vendor", Trim(vendor))
            .Text("serial", Trim(sn))
            .Text("firmware", Trim(fw));
        std::ostringstream text;
        text << "resource  " << inst.resource << "\nmodel     " << ModelName(inst.modelCode)
             << "\nvendor    " << Trim(vendor) << "\nserial    " << Trim(sn) << "\nfirmware  "
             << Trim(fw) << "\n";
        const int slots = inst.facts ? inst.facts->slots : 0;
        std::vector<char> versions(static_cast<size_t>(slots + 1) * 10, '\0');
        if (slots > 0 && KELVOR_GetHWVersion(s, versions.data()) == 0) {
            std::vector<std::string> hw;
            for (int i = 0; i <= slots; ++i) {
                std::string v(versions.data() + i * 10, strnlen(versions.data() + i * 10, 10));
                hw.push_back(Quote(Trim(v)));
                text << (i == 0 ? "hardware  main " : "          slot " + std::to_string(i) + " ")
                     << Trim(v) << "\n";
            }
            doc.Raw("hardware", Array(hw));
        }
        Print(o, doc.str(), text.str());
    };
}

}  // namespace kelvor_cli

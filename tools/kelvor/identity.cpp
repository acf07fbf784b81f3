// Discovery and identity: list, info.
#include <cstdio>
#include <cstring>
#include <memory>
#include <sstream>

#include "commands.h"

namespace kelvor_cli {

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
        if (found.entries.empty()) table << "(no instruments found)\n";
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

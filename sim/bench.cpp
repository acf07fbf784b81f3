#include "bench.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <stdexcept>

namespace sim {

// LAN device names are compared without regard to case, as instruments and gateways do
// ("inst0" and "INST0", "gpib0,5" and "GPIB0,5").
Instrument *Bench::Find(const std::string &name) {
    auto same = [](const std::string &a, const std::string &b) {
        return a.size() == b.size() &&
               std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
                   return std::tolower(static_cast<unsigned char>(x)) ==
                          std::tolower(static_cast<unsigned char>(y));
               });
    };
    for (auto &i : instruments)
        if (same(i->Name(), name)) return i.get();
    return nullptr;
}

Json DefaultBenchJson() {
    // One of each matrix model with every card fitted, so that each model can be driven all the
    // way through; the keys are described in matrix_models.cpp.
    return Json::parse(R"({
      "instruments": [
        {"model": "QL710",  "serial": "10000710", "firmware": "3.06"},
        {"model": "QL710B", "serial": "10000711", "firmware": "3.06"},
        {"model": "QL711",  "serial": "20000711", "firmware": "1.20", "controlMode": 0},
        {"model": "QL712",  "serial": "10000712", "firmware": "1.10"},
        {"model": "QL713",  "serial": "10000713", "firmware": "1.05"},
        {"model": "QL713B", "serial": "20000713", "firmware": "2.01"},
        {"model": "QL713H", "serial": "20000714", "firmware": "2.02"},
        {"model": "SMU-QL723", "serial": "SMU-0001", "firmware": "1.00"}
      ]
    })");
}

void LoadBench(const Json &description, Bench &bench) {
    if (!description.is_object() || !description.contains("instruments") ||
        !description["instruments"].is_array())
        throw std::invalid_argument("a bench is an object with an \"instruments\" array");
    int index = 0;
    for (Json entry : description["instruments"]) {
        if (!entry.contains("name")) entry["name"] = "inst" + std::to_string(index);
        bench.instruments.push_back(MakeInstrument(entry));
        ++index;
    }
}

Json ReadJsonFile(const std::string &path) {
    std::ifstream in(path);
    if (!in) throw std::runtime_error("cannot read " + path);
    return Json::parse(in);
}

}  // namespace sim

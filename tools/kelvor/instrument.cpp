// Reaching an instrument: the search, the choice of resource, connect, init and card open.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "cli.h"

namespace kelvor_cli {
namespace {

constexpr ModelFacts kModels[] = {
    {KELVOR_MODEL_QL710, "QL710", 6, false},  {KELVOR_MODEL_QL710B, "QL710B", 6, false},
    {KELVOR_MODEL_QL711, "QL711", 4, true},   {KELVOR_MODEL_QL712, "QL712", 21, false},
    {KELVOR_MODEL_QL713, "QL713", 1, false},  {KELVOR_MODEL_QL713B, "QL713B", 1, true},
    {KELVOR_MODEL_QL713H, "QL713H", 1, true},
};

// The search for one named instrument: only that resource is opened and asked who it is, not
// every instrument on every bus (with the built-in VISA it need not be configured anywhere).
// The bus names in the dead alternatives tell the library that the search covered every bus,
// so that connecting does not search everything again. Characters that mean something in a
// search expression are escaped, so the name stays one literal name.
std::string ExpressionFor(const std::string &resource) {
    if (resource.empty()) return "";
    std::string literal;
    for (char c : resource) {
        if (std::strchr("?*[]()|+\\", c) != nullptr) literal += '\\';
        literal += c;
    }
    return "(" + literal + "|GPIB-none|USB-none|ASRL-none|TCPIP-none)";
}

bool IsNoCardStatus(int32_t status) {
    return status == KELVOR_E_NO_TYPE0_CARD || status == KELVOR_E_NO_TYPE1_CARD ||
           status == KELVOR_E_NO_TYPE2_CARD || status == -1;
}

}  // namespace

const ModelFacts *FactsOf(uint16_t code) {
    for (const auto &m : kModels)
        if (m.code == code) return &m;
    return nullptr;
}

std::string ModelName(uint16_t code) {
    if (const ModelFacts *m = FactsOf(code)) return m->name;
    char text[16];
    std::snprintf(text, sizeof text, "%04X", code);
    return text;
}

Found Search(const std::string &expression) {
    Found found;
    found.entries.resize(32);
    int32_t count = 0;
    if (expression.empty())
        Check(KELVOR_FindRsrc(found.entries.data(), &count), "search");
    else
        Check(KELVOR_FindRsrcEx(found.entries.data(), expression.c_str(), &count), "search");
    found.entries.resize(static_cast<size_t>(std::max<int32_t>(count, 0)));
    return found;
}

Instrument Reach(const Options &options) {
    Found found = Search(ExpressionFor(options.resource));
    Instrument inst;
    if (options.resource.empty()) {
        if (found.entries.size() != 1) {
            throw Failure{KELVOR_E_RESOURCE_NOT_PRESENT, "choose an instrument",
                          found.entries.empty()
                              ? "no instrument found"
                              : std::to_string(found.entries.size()) +
                                    " instruments found: name one with -r/--resource or "
                                    "KELVOR_RESOURCE (see 'kelvor list')"};
        }
        inst.resource = found.entries[0].resourceName;
    } else {
        inst.resource = options.resource;
    }
    int32_t status = KELVOR_Connect(inst.resource.c_str(), &inst.session);
    if (status == KELVOR_E_RESOURCE_NOT_PRESENT)
        throw Failure{status, "connect to " + inst.resource,
                      "it did not answer the search (an instrument that another program holds "
                      "locked, during a firmware update for example, does not answer: try again "
                      "when it is done)"};
    Check(status, "connect to " + inst.resource);
    for (const auto &e : found.entries)
        if (inst.resource == e.resourceName) inst.modelCode = e.modelCode;
    inst.facts = FactsOf(inst.modelCode);
    return inst;
}

void InitBeforeCard(const Instrument &inst, int card) {
    int32_t status = KELVOR_Init(inst.session, card);
    if (status < 0 && !IsNoCardStatus(status)) Check(status, "init", inst.session);
}

int32_t OpenCard(const Instrument &inst, int card) {
    InitBeforeCard(inst, card);
    int32_t opened = 0;
    Check(KELVOR_OpenSpecifiedCard(inst.session, card, &opened),
          "open card " + std::to_string(card), inst.session);
    return opened;
}

void AddCardOption(CLI::App &sub, Options &o, const char *help) {
    sub.add_option("-c,--card", o.card, help)->check(CLI::Range(0, 2));
}

}  // namespace kelvor_cli

// What the byte-stream tests share: the simulator's pseudo-terminals and raw TCP ports, as
// with_sim.sh exports them (KELVOR_SIM_SERIAL, KELVOR_SIM_SOCKET: NAME=RESOURCE;...).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "kelvor.h"

namespace e2e {

// The (instrument, resource) pairs of `variable`, in the order the simulator lists them.
inline std::vector<std::pair<std::string, std::string>> StreamPorts(const char *variable) {
    std::vector<std::pair<std::string, std::string>> ports;
    const char *value = std::getenv(variable);
    std::string rest = value == nullptr ? "" : value;
    while (!rest.empty()) {
        size_t end = rest.find(';');
        std::string entry = rest.substr(0, end);
        rest = end == std::string::npos ? "" : rest.substr(end + 1);
        size_t equals = entry.find('=');
        if (equals != std::string::npos)
            ports.emplace_back(entry.substr(0, equals), entry.substr(equals + 1));
    }
    return ports;
}

// The resource under which the simulator serves `instrument` in `variable`; fails the test when
// it serves none.
inline std::string StreamResource(const char *variable, const std::string &instrument) {
    for (const auto &[name, resource] : StreamPorts(variable))
        if (name == instrument) return resource;
    ADD_FAILURE() << variable << " names no " << instrument;
    return "";
}

// Searches for `resource` alone (its literal name as the search expression, which lists it
// whether configured or not), expects it found, and connects.
inline uint32_t ConnectTo(const std::string &resource) {
    KELVOR_InstrumentListEntry list[32] = {};
    int32_t count = 0;
    EXPECT_EQ(KELVOR_FindRsrcEx(list, resource.c_str(), &count), 0);
    EXPECT_EQ(count, 1) << resource;
    uint32_t session = 0;
    EXPECT_EQ(KELVOR_Connect(resource.c_str(), &session), 0) << resource;
    return session;
}

inline uint16_t ModelCode(const std::string &model) {
    static const std::map<std::string, uint16_t> codes = {
        {"QL710", KELVOR_MODEL_QL710},  {"QL710B", KELVOR_MODEL_QL710B},
        {"QL711", KELVOR_MODEL_QL711},  {"QL712", KELVOR_MODEL_QL712},
        {"QL713", KELVOR_MODEL_QL713},  {"QL713B", KELVOR_MODEL_QL713B},
        {"QL713H", KELVOR_MODEL_QL713H}};
    auto it = codes.find(model);
    return it == codes.end() ? 0 : it->second;
}

}  // namespace e2e

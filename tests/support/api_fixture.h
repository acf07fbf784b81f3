// Fixture for tests through the shared library's exports: instruments on the scripted bus,
// found and connected the way a caller does it.
#pragma once

#include <string>

#include <gtest/gtest.h>

#include "kelvor.h"
#include "scripted_visa.h"

namespace testing_support {

class ApiTest : public ::testing::Test {
protected:
    void SetUp() override { visa.Reset(); }

    // Puts an instrument on the bus ("*IDN?\n" answered with `identity`).
    void Plug(const std::string &resource, const std::string &identity) {
        visa.AddResource(resource, identity);
        if (identity.find("QL711") != std::string::npos ||
            identity.find("QL713B") != std::string::npos ||
            identity.find("QL713H") != std::string::npos)
            visa.OnWrite(resource, "*OPC?\n", "1\n");
    }

    // Searches all buses and connects to `resource`; the call log starts empty afterwards.
    uint32_t Connect(const std::string &resource) {
        KELVOR_InstrumentListEntry list[32];
        int32_t count = 0;
        EXPECT_EQ(KELVOR_FindRsrc(list, &count), 0);
        uint32_t session = 0;
        EXPECT_EQ(KELVOR_Connect(resource.c_str(), &session), 0) << resource;
        visa.ClearCalls();
        return session;
    }

    scripted::ScriptedVisa &visa = scripted::ScriptedVisa::Instance();
};

}  // namespace testing_support

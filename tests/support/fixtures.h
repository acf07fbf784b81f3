// Fixtures for tests of the library's internals: a clean instrument table and scripted bus, and
// instruments installed in the table as discovery would leave them ("a QL712 at USB0::...").
#pragma once

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "scripted_visa.h"
#include "session/instrument_table.h"

namespace testing_support {

class InstrumentTest : public ::testing::Test {
protected:
    void SetUp() override;
    // Every operation of the test that wrote more than once held its instrument throughout.
    void TearDown() override;

    // Puts an instrument of model `modelName` (a name of the identification table) into record
    // `index`, with an open scripted session on `resource`, cards reset as by the first Connect.
    kelvor::InstrumentRecord &Install(const std::string &resource, const std::string &modelName,
                                      int index = 0);

    scripted::ScriptedVisa &visa = scripted::ScriptedVisa::Instance();
};

// Bytes as a std::string, for comparing frames.
std::string Bytes(std::initializer_list<int> values);

// True when this process holds a descriptor open on `path` (looked up in /proc/self/fd; always
// false where there is none).
bool IsOpenHere(const std::filesystem::path &path);

// True when another thread can take ExchangeLock at once.
bool ExchangeLockIsFree();

}  // namespace testing_support

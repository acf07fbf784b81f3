/*
 * Gives the in-process fixture its clean state: each test starts with an empty scripted bus, a
 * cleared instrument table and an empty tally of unheld operations, and TearDown requires that the
 * tally is still empty. Install fills one table record as discovery would leave it.
 */
#include "fixtures.h"

#include <future>

#include "models/catalogue.h"
#include "session/exchange_lock.h"
#include "session/instrument_hold.h"

namespace testing_support {

void InstrumentTest::SetUp() {
    visa.Reset();
    // The tally is drained after the reset so that operations left over from an earlier test are
    // not blamed on this one.
    kelvor::ResetInstrumentTableForTesting();
    (void)kelvor::TakeUnheldOperations();
}

void InstrumentTest::TearDown() {
    kelvor::UnheldOperations unheld = kelvor::TakeUnheldOperations();
    EXPECT_EQ(unheld.count, 0) << "operations that wrote more than once without holding their "
                                  "instrument; the first such write began with \""
                               << unheld.firstWrite << "\"";
}

kelvor::InstrumentRecord &InstrumentTest::Install(const std::string &resource,
                                                  const std::string &modelName, int index) {
    visa.AddResource(resource);
    kelvor::InstrumentRecord &record = kelvor::InstrumentTable[index];
    std::snprintf(record.resourceName, sizeof record.resourceName, "%s", resource.c_str());
    record.session = visa.OpenForTest(resource);
    const kelvor::ModelRow *row = kelvor::FindModelRow(modelName);
    EXPECT_NE(row, nullptr) << modelName;
    // With no matching row the EXPECT already fails the test; the record keeps its name and
    // session but gets no model data.
    if (row) kelvor::ApplyModelRow(*row, record);
    kelvor::ResetCardStates(record);
    record.cardsReset = 1;
    return record;
}

std::string Bytes(std::initializer_list<int> values) {
    std::string out;
    // Each value keeps only its low byte, so Bytes({0x02, 0xFF, 0x0A}) is a three-byte string.
    for (int v : values) out += static_cast<char>(v);
    return out;
}

bool IsOpenHere(const std::filesystem::path &path) {
    std::error_code ec;
    // With no /proc the error code ends the loop at once and the result is false; descriptors
    // whose link can't be read are skipped.
    for (const auto &entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        std::error_code linkError;
        auto target = std::filesystem::read_symlink(entry.path(), linkError);
        if (!linkError && target == path) return true;
    }
    return false;
}

bool ExchangeLockIsFree() { return kelvor::ExchangeLocksFree(); }

}  // namespace testing_support

// KELVOR_viQueryf through the built-in VISA's formatted I/O against the simulator over VXI-11:
// the write format's conversions go out as one message, the reply is parsed into the caller's
// variables.
#include <string>

#include "e2e_support.h"

namespace e2e {
namespace {

TEST_F(EndToEnd, FormattedQueryReadsIdentityIntoAString) {
    const std::string name = Find("QL713H").name;
    const std::string identity = SimControl::State(name)["identity"];
    uint32_t s = Connect("QL713H");
    char whole[256] = {}, trimmed[256] = {};
    ASSERT_EQ(KELVOR_viQueryf(s, "*IDN?\n", "%t", whole), 0);
    EXPECT_EQ(std::string(whole), identity + "\n");
    ASSERT_EQ(KELVOR_viQueryf(s, "%s\n", "%T", "*IDN?", trimmed), 0);
    EXPECT_EQ(std::string(trimmed), identity);
    // Fields split by the read format: manufacturer up to the first comma, then the model.
    char manufacturer[64] = {}, model[64] = {};
    ASSERT_EQ(KELVOR_viQueryf(s, "*IDN?\n", "%[^,],%[^,]", manufacturer, model), 0);
    EXPECT_STREQ(manufacturer, "Valdmoore");
    EXPECT_STREQ(model, "QL713H");
}

TEST_F(EndToEnd, FormattedQueryReadsNumbers) {
    const std::string name = Find("QL711").name;
    uint32_t s = Connect("QL711");
    int errors = -1;
    ASSERT_EQ(KELVOR_viQueryf(s, ":SYSTem:ERRor:COUNt?\n", "%d", &errors), 0);
    EXPECT_EQ(errors, 0);
    // Two unknown commands queue two errors; the count comes back as an int.
    ASSERT_EQ(KELVOR_viQueryf(s, "%s;%s;%s\n", "%d", "BOGus", "NONsense", ":SYSTem:ERRor:COUNt?",
                              &errors),
              0);
    EXPECT_EQ(errors, 2);
    EXPECT_EQ(SimControl::State(name)["errors"].size(), 2u);
    // The GPIB address, written with %d and read back as a double.
    const int before = SimControl::State(name)["gpibAddress"];
    double address = 0;
    ASSERT_EQ(KELVOR_viQueryf(s, "%s %d;%s?\n", "%lf", ":SYSTem:COMMunication:GPIB:RDEVice:ADDRess",
                              17, ":SYSTem:COMMunication:GPIB:RDEVice:ADDRess", &address),
              0);
    EXPECT_DOUBLE_EQ(address, 17.0);
    EXPECT_EQ(SimControl::State(name)["gpibAddress"], 17);
    // "*OPC?" answers 1, as a double too; "*CLS" before it empties the error queue.
    double complete = 0;
    ASSERT_EQ(KELVOR_viQueryf(s, "*CLS;*OPC?\n", "%lf", &complete), 0);
    EXPECT_DOUBLE_EQ(complete, 1.0);
    EXPECT_EQ(SimControl::State(name)["errors"].size(), 0u);
    SimControl::Configure(name, {{"gpibAddress", before}});
}

}  // namespace
}  // namespace e2e

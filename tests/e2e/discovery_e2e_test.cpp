// Discovery over the built-in VISA finds every instrument of the simulated bench.
#include <map>

#include "e2e_support.h"

namespace e2e {
namespace {

TEST_F(EndToEnd, SearchFindsEveryInstrumentWithItsModelCode) {
    const std::map<std::string, uint16_t> codes = {
        {"QL710", 0x041A}, {"QL710B", 0x041B}, {"QL711", 0x042A},  {"QL712", 0x043A},
        {"QL713", 0x044A}, {"QL713B", 0x044B}, {"QL713H", 0x044F}, {"SMU-QL723", 0x015A}};
    const Bench &bench = TheBench();
    ASSERT_EQ(bench.found.size(), bench.instruments.size());
    ASSERT_EQ(bench.instruments.size(), codes.size());
    for (size_t i = 0; i < bench.found.size(); ++i) {
        // The built-in VISA lists the resources in the order they were named.
        EXPECT_EQ(std::string(bench.found[i].resourceName), bench.instruments[i].resource);
        EXPECT_EQ(bench.found[i].modelCode, codes.at(bench.instruments[i].model))
            << bench.instruments[i].model;
    }
}

TEST_F(EndToEnd, ConnectHandsOutTheSessionOfTheSearch) {
    uint32_t first = Connect("QL712");
    uint32_t second = Connect("QL712");
    EXPECT_NE(first, 0u);
    EXPECT_EQ(first, second);
    uint32_t session = 0;
    EXPECT_EQ(KELVOR_Connect("TCPIP0::127.0.0.1::inst99::INSTR", &session),
              KELVOR_E_RESOURCE_NOT_PRESENT);
    // The name-only SMU is connected but drives nothing.
    uint32_t smu = Connect("SMU-QL723");
    char version[32] = {};
    EXPECT_EQ(KELVOR_GetSWVersion(smu, version, sizeof version), 0);
    EXPECT_STREQ(version, "1.00");
}

}  // namespace
}  // namespace e2e

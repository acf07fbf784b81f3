#include <string>

#include <gtest/gtest.h>

#include "visa/builtin/expression.h"
#include "visa/builtin/resource_name.h"

using namespace kelvor::visa;

namespace {

TEST(SearchExpression, Grammar) {
    struct Case {
        const char *expression;
        const char *name;
        bool matches;
    };
    const Case cases[] = {
        {"(GPIB|USB|ASRL|TCPIP)?*INSTR", "TCPIP0::127.0.0.1::inst0::INSTR", true},
        {"(GPIB|USB|ASRL|TCPIP)?*INSTR", "GPIB0::5::INSTR", true},
        {"(GPIB|USB|ASRL|TCPIP)?*INSTR", "ASRL1::INSTR", true},
        {"(GPIB|USB|ASRL|TCPIP)?*INSTR", "TCPIP0::10.0.0.1::5025::SOCKET", false},
        {"(USB|ASRL|TCPIP)?*INSTR", "GPIB0::5::INSTR", false},
        {"?*INSTR", "usb0::1::instr", true},  // case-insensitive
        {"?*", "", true},
        {"?*", "x", true},
        {"?", "", false},
        {"GPIB?*", "GPIB0::1::INSTR", true},
        {"GPIB[0-9]::?*", "GPIB3::1::INSTR", true},
        {"GPIB[0-9]::?*", "GPIBX::1::INSTR", false},
        {"GPIB[^0]::?*", "GPIB0::1::INSTR", false},
        {"ASRL[0-9]+::INSTR", "ASRL12::INSTR", true},
        {"ASRL[0-9]+::INSTR", "ASRL::INSTR", false},
        {"AB*C", "AC", true},  // '*' repeats the element before it
        {"AB*C", "ABBBC", true},
        {"AB*C", "AXC", false},
        {"(AB)+C", "ABABC", true},
        {"(AB)+C", "C", false},
        {"TCPIP0\\:\\:?*", "TCPIP0::x", true},
        {"USB", "USB0", false},  // the whole name must match
        {"(USB", "USB", false},  // malformed
        {"[abc", "a", false},
        {"", "", false},
        {"(a*)*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaac", false},  // bounded work
    };
    for (const Case &c : cases)
        EXPECT_EQ(ExpressionMatches(c.expression, c.name), c.matches)
            << c.expression << " ~ " << c.name;
}

TEST(ResourceNames, Forms) {
    ResourceName r;
    ASSERT_TRUE(ParseResourceName("TCPIP0::127.0.0.1::inst3::INSTR", r));
    EXPECT_EQ(r.kind, ResourceKind::TcpipInstr);
    EXPECT_STREQ(r.host, "127.0.0.1");
    EXPECT_STREQ(r.device, "inst3");
    ASSERT_TRUE(ParseResourceName("tcpip::bench-pc.local::INSTR", r));
    EXPECT_STREQ(r.device, "inst0");
    EXPECT_STREQ(r.host, "bench-pc.local");
    ASSERT_TRUE(ParseResourceName("TCPIP1::10.1.2.3::5025::SOCKET", r));
    EXPECT_EQ(r.kind, ResourceKind::TcpipSocket);
    EXPECT_EQ(r.board, 1u);
    EXPECT_EQ(r.port, 5025);
    ASSERT_TRUE(ParseResourceName("ASRL3::INSTR", r));
    EXPECT_EQ(r.kind, ResourceKind::Serial);
    EXPECT_EQ(r.serialIndex, 3u);
    ASSERT_TRUE(ParseResourceName("ASRL/dev/pts/7::INSTR", r));
    EXPECT_STREQ(r.path, "/dev/pts/7");
    ASSERT_TRUE(ParseResourceName("GPIB0::5::INSTR", r));
    EXPECT_EQ(r.kind, ResourceKind::Gpib);

    for (const char *bad : {"", "TCPIP0::INSTR", "TCPIP0::host::0::SOCKET", "TCPIP0::h::70000::SOCKET",
                            "TCPIPX::host::INSTR", "ASRL0::INSTR", "ASRL::INSTR", "FOO0::1::INSTR",
                            "TCPIP0::host::inst0::INSTR::extra::more"})
        EXPECT_FALSE(ParseResourceName(bad, r)) << bad;
}

}  // namespace

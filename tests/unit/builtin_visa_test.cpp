#include <string>

#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <pthread.h>
#endif

#include "visa/builtin/expression.h"
#include "visa/builtin/resource_name.h"
#include "visa/visa_binding.h"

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
        {"(a*)*c", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaac", true},
        {"(A|B|C)D", "cd", true},
        {"(A|B|C)D", "DD", false},
        {"X(|Y)Z", "XZ", true},  // an empty alternative
        {"X(|Y)Z", "XYZ", true},
        {"[]x]", "]", true},  // a ']' first in a set is one of its characters
        {"[^]x]", "]", false},
        {"a**", "aa*", true},  // a quantifier with nothing to repeat is a character
        {"a**", "aa", false},
        {"((GPIB|USB)+)::INSTR", "USBGPIB::INSTR", true},
        {"GPIB)", "GPIB", false},
        {"ab\\", "ab\\", true},
    };
    for (const Case &c : cases)
        EXPECT_EQ(ExpressionMatches(c.expression, c.name), c.matches)
            << c.expression << " ~ " << c.name;
}

// Runs `body` on a thread with a 256 KiB stack, as a caller's worker thread may have.
template <typename Body>
void OnSmallStack(Body body) {
#if !defined(_WIN32)
    pthread_attr_t attr;
    ASSERT_EQ(pthread_attr_init(&attr), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attr, 256 * 1024), 0);
    pthread_t thread;
    auto run = [](void *arg) -> void * {
        (*static_cast<Body *>(arg))();
        return nullptr;
    };
    ASSERT_EQ(pthread_create(&thread, &attr, run, &body), 0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
#else
    body();
#endif
}

std::string Nested(int depth, const std::string &inner) {
    return std::string(size_t(depth), '(') + inner + std::string(size_t(depth), ')');
}

TEST(SearchExpression, NestingAndLengthAreBounded) {
    bool results[8] = {};
    OnSmallStack([&] {
        results[0] = ExpressionMatches(Nested(kMaxExpressionNesting, "USB") + "?*", "USB0::INSTR");
        results[1] = ExpressionIsValid(Nested(kMaxExpressionNesting + 1, "USB") + "?*");
        results[2] = ExpressionMatches(Nested(kMaxExpressionNesting + 1, "USB") + "?*", "USB0");
        results[3] = ExpressionIsValid(Nested(1000, "x"));
        results[4] = ExpressionIsValid(Nested(25000, "x"));
        results[5] = ExpressionMatches(Nested(25000, "x"), "x");
        std::string longest = "?*" + std::string(kMaxExpressionLength - 2, 'x');
        results[6] = ExpressionMatches(longest, "a" + std::string(kMaxExpressionLength - 2, 'X'));
        results[7] = ExpressionIsValid(longest + "x");
    });
    EXPECT_TRUE(results[0]) << "at the limit";
    EXPECT_FALSE(results[1]) << "one deeper";
    EXPECT_FALSE(results[2]);
    EXPECT_FALSE(results[3]);
    EXPECT_FALSE(results[4]);
    EXPECT_FALSE(results[5]);
    EXPECT_TRUE(results[6]) << "the longest expression";
    EXPECT_FALSE(results[7]) << "one character longer";
}

// Patterns that make a backtracking matcher try every way to split the name: each character of
// the name is looked at once, whatever the expression, and the answers are right.
TEST(SearchExpression, HostilePatternsFinishWithTheRightAnswer) {
    std::string stars, groups;
    for (int i = 0; i < 200; ++i) stars += "?*";
    for (int i = 0; i < 100; ++i) groups += "(a*)*";
    const std::string name(255, 'a');
    bool results[6] = {};
    OnSmallStack([&] {
        results[0] = ExpressionMatches(stars + "b", name);
        results[1] = ExpressionMatches(stars + "a", name);
        results[2] = ExpressionMatches(groups + "b", name);
        results[3] = ExpressionMatches(groups, name);
        results[4] = ExpressionMatches(std::string(500, '?'), name);  // more than the name has
        results[5] = ExpressionMatches(std::string(255, '?'), name);
    });
    EXPECT_FALSE(results[0]);
    EXPECT_TRUE(results[1]);
    EXPECT_FALSE(results[2]);
    EXPECT_TRUE(results[3]);
    EXPECT_FALSE(results[4]);
    EXPECT_TRUE(results[5]);
}

// The built-in VISA refuses an expression nested too deep before it lists anything.
TEST(SearchExpression, BuiltInFindRsrcRefusesTooDeepNesting) {
    const Functions &f = BuiltInFunctions();
    ViSession rm = 0;
    ASSERT_EQ(f.openDefaultRM(&rm), 0);
    ViFindList list = 1;
    ViUInt32 count = 1;
    char desc[256] = "x";
    EXPECT_EQ(
        f.findRsrc(rm, Nested(kMaxExpressionNesting + 1, "ASRL?*").c_str(), &list, &count, desc),
        kErrorInvalidExpression);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(desc[0], '\0');
    EXPECT_NE(
        f.findRsrc(rm, Nested(kMaxExpressionNesting, "NOSUCHBUS?*").c_str(), &list, &count, desc),
        kErrorInvalidExpression);
    EXPECT_EQ(f.close(rm), 0);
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

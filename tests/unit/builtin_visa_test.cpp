/*
 * Unit tests for the built-in VISA's search-expression matcher, its literal-name expansion and its
 * resource-name parser, plus end-to-end checks through BuiltInFunctions(). Most tests are tables
 * of cases run in a loop, with the failing row named in the message. The matcher tests run their
 * calls on a thread with a 256 KiB stack, so deep nesting or hostile patterns must finish on
 * little stack. The listing tests choose what is configured through environment variables set with
 * SetEnv before each findRsrc.
 */
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <pthread.h>
#endif

#include "test_env.h"
#include "visa/builtin/expression.h"
#include "visa/builtin/resource_name.h"
#include "visa/visa_binding.h"

using namespace kelvor::visa;

namespace {

// Each row gives an expression, a name, and whether the whole name matches. The rows cover ?, *
// and +, groups and alternatives, sets with ranges and ^, escapes, letter case, and malformed
// expressions, which match nothing.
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
    // The message carries the expression and the name, so a failing row can be found without its
    // index.
    for (const Case &c : cases)
        EXPECT_EQ(ExpressionMatches(c.expression, c.name), c.matches)
            << c.expression << " ~ " << c.name;
}

// Runs `body` on a thread with a 256 KiB stack, as a caller's worker thread may have.
template <typename Body>
void OnSmallStack(Body body) {
#if !defined(_WIN32)
    // The attributes must carry the stack size before pthread_create, because the size is fixed
    // when the thread is made.
    pthread_attr_t attr;
    ASSERT_EQ(pthread_attr_init(&attr), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attr, 256 * 1024), 0);
    pthread_t thread;
    // A lambda without captures converts to the plain function pointer that pthread_create takes.
    // body is passed by address, and it outlives the thread because pthread_join waits for the
    // thread before this function returns.
    auto run = [](void *arg) -> void * {
        (*static_cast<Body *>(arg))();
        return nullptr;
    };
    ASSERT_EQ(pthread_create(&thread, &attr, run, &body), 0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
#else
    // On Windows the body runs on the calling thread's own stack, so the 256 KiB bound is not
    // tested there.
    body();
#endif
}

// Wraps inner in depth pairs of parentheses: Nested(2, "USB") gives "((USB))".
std::string Nested(int depth, const std::string &inner) {
    return std::string(size_t(depth), '(') + inner + std::string(size_t(depth), ')');
}

TEST(SearchExpression, NestingAndLengthAreBounded) {
    // The results are stored on the small-stack thread and checked here once OnSmallStack has
    // joined it.
    bool results[8] = {};
    OnSmallStack([&] {
        // Exactly kMaxExpressionNesting levels are accepted. One level more is invalid, and such
        // an expression then matches nothing.
        results[0] = ExpressionMatches(Nested(kMaxExpressionNesting, "USB") + "?*", "USB0::INSTR");
        results[1] = ExpressionIsValid(Nested(kMaxExpressionNesting + 1, "USB") + "?*");
        results[2] = ExpressionMatches(Nested(kMaxExpressionNesting + 1, "USB") + "?*", "USB0");
        // Nesting of 1000 and 25000 levels must also be refused on the small stack, both by the
        // validity check and by a match.
        results[3] = ExpressionIsValid(Nested(1000, "x"));
        results[4] = ExpressionIsValid(Nested(25000, "x"));
        results[5] = ExpressionMatches(Nested(25000, "x"), "x");
        // longest is exactly kMaxExpressionLength characters: "?*" plus kMaxExpressionLength - 2
        // x's. It matches "a" followed by X's, because ?* takes the "a" and the x's match the X's
        // without regard to case.
        std::string longest = "?*" + std::string(kMaxExpressionLength - 2, 'x');
        results[6] = ExpressionMatches(longest, "a" + std::string(kMaxExpressionLength - 2, 'X'));
        // One character past kMaxExpressionLength makes the expression invalid.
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
    // stars is 200 copies of "?*", groups is 100 copies of "(a*)*", and the name is 255 'a's.
    std::string stars, groups;
    for (int i = 0; i < 200; ++i) stars += "?*";
    for (int i = 0; i < 100; ++i) groups += "(a*)*";
    const std::string name(255, 'a');
    bool results[6] = {};
    OnSmallStack([&] {
        // A trailing 'b' can never match a name made only of 'a's, and the call must say so
        // without trying every split. With a trailing 'a' the name matches.
        results[0] = ExpressionMatches(stars + "b", name);
        results[1] = ExpressionMatches(stars + "a", name);
        results[2] = ExpressionMatches(groups + "b", name);
        results[3] = ExpressionMatches(groups, name);
        // Each '?' takes exactly one character, so 500 of them cannot fit the 255-character name,
        // while 255 of them fit exactly.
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
    // list, count and desc start out non-zero so the test can see that a refused expression resets
    // count and desc.
    ViFindList list = 1;
    ViUInt32 count = 1;
    char desc[256] = "x";
    EXPECT_EQ(
        f.findRsrc(rm, Nested(kMaxExpressionNesting + 1, "ASRL?*").c_str(), &list, &count, desc),
        kErrorInvalidExpression);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(desc[0], '\0');
    // At the limit the expression is accepted. A bus that nothing carries may still be reported as
    // not found, so only the invalid-expression status is ruled out.
    EXPECT_NE(
        f.findRsrc(rm, Nested(kMaxExpressionNesting, "NOSUCHBUS?*").c_str(), &list, &count, desc),
        kErrorInvalidExpression);
    EXPECT_EQ(f.close(rm), 0);
}

TEST(ResourceNames, Forms) {
    // One ResourceName is reused for every parse; each parse sets the kind and the fields of its
    // form.
    ResourceName r;
    ASSERT_TRUE(ParseResourceName("TCPIP0::127.0.0.1::inst3::INSTR", r));
    EXPECT_EQ(r.kind, ResourceKind::TcpipInstr);
    EXPECT_STREQ(r.host, "127.0.0.1");
    EXPECT_STREQ(r.device, "inst3");
    // Letter case, board and device may be left out; the missing device reads as "inst0".
    ASSERT_TRUE(ParseResourceName("tcpip::bench-pc.local::INSTR", r));
    EXPECT_STREQ(r.device, "inst0");
    EXPECT_STREQ(r.host, "bench-pc.local");
    ASSERT_TRUE(ParseResourceName("TCPIP1::10.1.2.3::5025::SOCKET", r));
    EXPECT_EQ(r.kind, ResourceKind::TcpipSocket);
    EXPECT_EQ(r.board, 1u);
    EXPECT_EQ(r.port, 5025);
    // An ASRL number fills serialIndex, while an ASRL path fills path.
    ASSERT_TRUE(ParseResourceName("ASRL3::INSTR", r));
    EXPECT_EQ(r.kind, ResourceKind::Serial);
    EXPECT_EQ(r.serialIndex, 3u);
    ASSERT_TRUE(ParseResourceName("ASRL/dev/pts/7::INSTR", r));
    EXPECT_STREQ(r.path, "/dev/pts/7");
    ASSERT_TRUE(ParseResourceName("GPIB0::5::INSTR", r));
    EXPECT_EQ(r.kind, ResourceKind::Gpib);

    // Refused: an empty name, a missing host, ports 0 and 70000 (70000 is beyond 16 bits), a board
    // that is not a number, ASRL0, ASRL without an index, an unknown bus, and trailing fields.
    for (const char *bad : {"", "TCPIP0::INSTR", "TCPIP0::host::0::SOCKET", "TCPIP0::h::70000::SOCKET",
                            "TCPIPX::host::INSTR", "ASRL0::INSTR", "ASRL::INSTR", "FOO0::1::INSTR",
                            "TCPIP0::host::inst0::INSTR::extra::more"})
        EXPECT_FALSE(ParseResourceName(bad, r)) << bad;
}

TEST(ResourceNames, UsbInstr) {
    struct Case {
        const char *name;
        unsigned board;
        uint16_t vendor, product;
        const char *serial;
        int interfaceNumber;
    };
    // The vendor and product IDs are read as hex after 0x or 0X, or as decimal (6833 is 0x1AB1 and
    // 3601 is 0x0E11). The serial is kept as written, spaces and case included. The interface
    // defaults to kUsbFirstInterface and goes up to 255.
    const Case cases[] = {
        {"USB0::0x1AB1::0x0E11::QB1::INSTR", 0, 0x1AB1, 0x0E11, "QB1", kUsbFirstInterface},
        {"usb::0x1ab1::0X0e11::qb1::instr", 0, 0x1AB1, 0x0E11, "qb1", kUsbFirstInterface},
        {"USB3::6833::3601::SN 42-a::2::INSTR", 3, 0x1AB1, 0x0E11, "SN 42-a", 2},
        {"USB0::0x0000FFFF::65535::X::255::INSTR", 0, 0xFFFF, 0xFFFF, "X", 255},
    };
    for (const Case &c : cases) {
        ResourceName r;
        ASSERT_TRUE(ParseResourceName(c.name, r)) << c.name;
        EXPECT_EQ(r.kind, ResourceKind::UsbInstr) << c.name;
        EXPECT_EQ(r.board, c.board) << c.name;
        EXPECT_EQ(r.usbVendor, c.vendor) << c.name;
        EXPECT_EQ(r.usbProduct, c.product) << c.name;
        EXPECT_STREQ(r.usbSerial, c.serial) << c.name;
        EXPECT_EQ(r.usbInterface, c.interfaceNumber) << c.name;
    }
    // Not USBTMC names, yet names of USB resources: recognised (another VISA may reach them),
    // never reached by the built-in one.
    for (const char *other :
         {"USB0::1::INSTR", "USB0::0x1AB1::0x0E11::QB1::RAW", "USB0::0x10000::0x1::S::INSTR",
          "USB0::0x1::0x2::::INSTR", "USB0::0x1::0x2::S::256::INSTR", "USB0::0x::0x2::S::INSTR",
          "USB0::0xG1::0x2::S::INSTR", "USB0::-1::2::S::INSTR", "USBX::1::2::S::INSTR"}) {
        // Each of these breaks a USBTMC rule (too few fields, RAW, a vendor above 0xFFFF, an empty
        // serial, interface 256, bad hex, a sign, a bad board), yet each still parses as
        // ResourceKind::Usb.
        ResourceName r;
        ASSERT_TRUE(ParseResourceName(other, r)) << other;
        EXPECT_EQ(r.kind, ResourceKind::Usb) << other;
    }
    ResourceName r;
    // A 255-character serial still fits UsbInstr, but 256 characters demote the name to Usb.
    std::string longSerial = "USB0::0x1::0x2::" + std::string(255, 'S') + "::INSTR";
    ASSERT_TRUE(ParseResourceName(longSerial, r));
    EXPECT_EQ(r.kind, ResourceKind::UsbInstr);
    EXPECT_EQ(std::strlen(r.usbSerial), 255u);
    longSerial = "USB0::0x1::0x2::" + std::string(256, 'S') + "::INSTR";
    ASSERT_TRUE(ParseResourceName(longSerial, r));
    EXPECT_EQ(r.kind, ResourceKind::Usb);
    // A field after INSTR makes the name unparseable, unlike the Usb fallbacks above.
    EXPECT_FALSE(ParseResourceName("USB0::0x1::0x2::S::1::INSTR::more", r));
}

// A USB name whose device is not there: the resource-not-found status, whether the build
// reaches USB or not; names of other USB forms are recognised and never reached.
TEST(BuiltInUsb, AbsentDeviceIsNotFound) {
    const Functions &f = BuiltInFunctions();
    ViSession rm = 0;
    ASSERT_EQ(f.openDefaultRM(&rm), 0);
    // The two INSTR names point at a device that is not there; the RAW and short forms are
    // recognised but never reached. Every open must leave s at 0.
    for (const char *name : {"USB0::0xFFFF::0xFFFE::NOSUCH::INSTR", "USB0::65535::65534::X::3::INSTR",
                             "USB0::0xFFFF::0xFFFE::NOSUCH::RAW", "USB0::1::INSTR"}) {
        ViSession s = 0;
        EXPECT_EQ(f.open(rm, name, 0, 0, &s), kErrorResourceNotFound) << name;
        EXPECT_EQ(s, 0u) << name;
    }
    EXPECT_EQ(f.close(rm), 0);
}

TEST(SearchExpression, LiteralNames) {
    struct Case {
        const char *expression;
        std::vector<std::string> names;  // empty: a pattern
    };
    // ExpandLiteral succeeds only when the expression consists of plain names joined by |,
    // optionally inside groups that hold whole alternatives. On success out receives the names
    // with their escapes removed. Anything else leaves out empty.
    const Case cases[] = {
        {"TCPIP0::10.1.2.3::inst0::INSTR", {"TCPIP0::10.1.2.3::inst0::INSTR"}},
        {"TCPIP0::a::INSTR|ASRL3::INSTR", {"TCPIP0::a::INSTR", "ASRL3::INSTR"}},
        {"(TCPIP0::a::INSTR|(ASRL3::INSTR|GPIB-none))",
         {"TCPIP0::a::INSTR", "ASRL3::INSTR", "GPIB-none"}},
        {"((TCPIP0::h::gpib0,5::INSTR))", {"TCPIP0::h::gpib0,5::INSTR"}},
        {R"(ASRL/dev/tty\[1\]::INSTR)", {"ASRL/dev/tty[1]::INSTR"}},  // escapes
        {R"(TCPIP0::a\|b::INSTR)", {"TCPIP0::a|b::INSTR"}},
        // Patterns.
        {"?*INSTR", {}},
        {"TCPIP0::10.1.2.?::INSTR", {}},
        {"TCPIP0::10.1.2.3+::INSTR", {}},
        {"ASRL[0-9]::INSTR", {}},
        {"TCPIP0::(a|b)::INSTR", {}},  // a group joined to other text
        {"(a|b)c", {}},
        {"a||b", {}},  // an empty alternative
        {"()", {}},
        {"(a|b", {}},  // not well formed
        {"", {}},
    };
    for (const Case &c : cases) {
        LiteralNames out;
        bool literal = ExpandLiteral(c.expression, out);
        EXPECT_EQ(literal, !c.names.empty()) << c.expression;
        std::vector<std::string> names(out.names, out.names + out.count);
        EXPECT_EQ(names, c.names) << c.expression;
    }
    // Bounded: too many names, or one too long, is a pattern (matched the usual way).
    std::string many = "a";
    // Builds kMaxLiteralNames + 1 names ("a", "a1", "a2", ...), one more than the limit allows.
    for (int i = 1; i <= kMaxLiteralNames; ++i) many += "|a" + std::to_string(i);
    LiteralNames out;
    EXPECT_FALSE(ExpandLiteral(many, out));
    // A single name of kMaxLiteralName characters is literal; one character more turns it into a
    // pattern.
    EXPECT_FALSE(ExpandLiteral(std::string(kMaxLiteralName + 1, 'x'), out));
    EXPECT_TRUE(ExpandLiteral(std::string(kMaxLiteralName, 'x'), out));
}

TEST(ResourceNames, SameResourceAsVisaComparesThem) {
    struct Case {
        const char *a, *b;
        bool same;
    };
    // Matching names compare without regard to case and with defaults filled in: board 0, device
    // inst0, USB IDs by value. ASRL paths and USB serials compare exactly, and an explicit
    // interface 0 differs from none. Texts that are not names compare as plain text.
    const Case cases[] = {
        {"TCPIP0::127.0.0.1::inst5::INSTR", "tcpip0::127.0.0.1::INST5::instr", true},
        {"TCPIP0::127.0.0.1::inst5::INSTR", "TCPIP::127.0.0.1::inst5::INSTR", true},
        {"TCPIP0::bench-pc::inst0::INSTR", "TCPIP::BENCH-PC::INSTR", true},
        {"TCPIP0::h::gpib0,5::INSTR", "TCPIP0::h::GPIB0,5::INSTR", true},
        {"TCPIP0::h::inst0::INSTR", "TCPIP1::h::inst0::INSTR", false},
        {"TCPIP0::h::inst0::INSTR", "TCPIP0::h::inst1::INSTR", false},
        {"TCPIP0::h::inst0::INSTR", "TCPIP0::h2::inst0::INSTR", false},
        {"TCPIP0::h::5025::SOCKET", "tcpip::H::5025::socket", true},
        {"TCPIP0::h::5025::SOCKET", "TCPIP0::h::5026::SOCKET", false},
        {"TCPIP0::h::5025::SOCKET", "TCPIP0::h::inst0::INSTR", false},
        {"ASRL3::INSTR", "asrl3::instr", true},
        {"ASRL3::INSTR", "ASRL4::INSTR", false},
        {"ASRL/dev/ttyS0::INSTR", "ASRL/dev/ttys0::INSTR", false},  // paths are exact
        {"GPIB0::5::INSTR", "gpib0::5::instr", true},
        {"GPIB0::5::INSTR", "GPIB0::6::INSTR", false},
        {"USB0::0x1AB1::0x0E11::QB1::INSTR", "usb::6833::0X0e11::QB1::instr", true},
        {"USB0::0x1AB1::0x0E11::QB1::INSTR", "USB0::0x1AB1::0x0E11::qb1::INSTR", false},
        {"USB0::0x1AB1::0x0E11::QB1::INSTR", "USB1::0x1AB1::0x0E11::QB1::INSTR", false},
        {"USB0::0x1AB1::0x0E11::QB1::INSTR", "USB0::0x1AB1::0x0E12::QB1::INSTR", false},
        {"USB0::0x1AB1::0x0E11::QB1::1::INSTR", "USB0::0x1ab1::3601::QB1::1::INSTR", true},
        {"USB0::0x1AB1::0x0E11::QB1::1::INSTR", "USB0::0x1AB1::0x0E11::QB1::2::INSTR", false},
        {"USB0::0x1AB1::0x0E11::QB1::INSTR", "USB0::0x1AB1::0x0E11::QB1::0::INSTR", false},
        {"USB0::1::INSTR", "usb0::1::instr", true},
        {"not a name", "NOT A NAME", true},
        {"not a name", "TCPIP0::h::INSTR", false},
    };
    // Each pair is checked in both orders, so the comparison must be symmetric.
    for (const Case &c : cases) {
        EXPECT_EQ(SameResource(c.a, c.b), c.same) << c.a << " / " << c.b;
        EXPECT_EQ(SameResource(c.b, c.a), c.same) << c.b << " / " << c.a;
    }
}

// Opens its own resource manager and collects the first name from findRsrc and the rest from
// findNext until it fails. It then checks that the collected names agree with the count findRsrc
// reported.
std::vector<std::string> Listed(const char *expression) {
    const Functions &f = BuiltInFunctions();
    ViSession rm = 0;
    EXPECT_EQ(f.openDefaultRM(&rm), 0);
    ViFindList list = 0;
    ViUInt32 count = 0;
    char desc[256] = {};
    std::vector<std::string> names;
    // A negative status, whether no match or a refused expression, leaves names empty.
    if (f.findRsrc(rm, expression, &list, &count, desc) >= 0) {
        names.push_back(desc);
        while (f.findNext(list, desc) >= 0) names.push_back(desc);
    }
    EXPECT_EQ(names.size(), count);
    f.close(rm);
    return names;
}

TEST(BuiltInSearch, LiteralNamesAreListedAsWrittenWithNothingConfigured) {
    testing_support::SetEnv("KELVOR_VISA_RESOURCES", "TCPIP0::10.9.9.9::inst0::INSTR");
    testing_support::SetEnv("KELVOR_VISA_DISCOVERY", "off");
    // Only the names given, spelt as written, once each; texts that are no resource names (the
    // CLI's bus markers) are left out. Nothing is opened to list them.
    EXPECT_EQ(
        Listed("(tcpip::10.1.2.3::INSTR|GPIB-none|TCPIP0::10.1.2.3::inst0::INSTR|"
               "TCPIP0::10.1.2.3::gpib0,5::INSTR)"),
        (std::vector<std::string>{"tcpip::10.1.2.3::INSTR", "TCPIP0::10.1.2.3::gpib0,5::INSTR"}));
    // Bus markers alone are no resource names, so nothing is listed.
    EXPECT_TRUE(Listed("GPIB-none|USB-none").empty());
    // A pattern lists what is configured instead (and matches without regard to case).
    EXPECT_EQ(Listed("tcpip?*instr"), (std::vector<std::string>{"TCPIP0::10.9.9.9::inst0::INSTR"}));
    // Two spellings of one resource are configured; the pattern lists that resource once, under
    // the first spelling.
    testing_support::SetEnv("KELVOR_VISA_RESOURCES",
                            "TCPIP0::10.9.9.9::inst0::INSTR;tcpip::10.9.9.9::INSTR");
    EXPECT_EQ(Listed("TCPIP?*"), (std::vector<std::string>{"TCPIP0::10.9.9.9::inst0::INSTR"}));
    testing_support::UnsetEnv("KELVOR_VISA_RESOURCES");
}

}  // namespace

// Many VXI-11 links opened and closed against kelvor-sim: each open, query and close works, the
// fixed table of links never runs out (far more links than it holds), and in the sanitizer build
// LeakSanitizer finds nothing at exit, with no suppressions (the test runs without any).
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "visa/visa_binding.h"

namespace {

using namespace kelvor::visa;

// The first VXI-11 resource of the simulated bench.
std::string FirstLanResource() {
    const char *all = std::getenv("KELVOR_VISA_RESOURCES");
    if (all == nullptr) return {};
    std::string list(all);
    size_t start = 0;
    while (start < list.size()) {
        size_t end = list.find(';', start);
        std::string name =
            list.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (name.rfind("TCPIP", 0) == 0 && name.find("::INSTR") != std::string::npos) return name;
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return {};
}

TEST(VxiLinks, OpenQueryAndCloseManyTimes) {
    const std::string resource = FirstLanResource();
    ASSERT_FALSE(resource.empty()) << "no TCPIP INSTR resource in KELVOR_VISA_RESOURCES";
    const Functions &f = BuiltInFunctions();
    ViSession rm = 0;
    ASSERT_EQ(f.openDefaultRM(&rm), 0);
    for (int i = 0; i < 300; ++i) {
        ViSession s = 0;
        ASSERT_EQ(f.open(rm, resource.c_str(), 0, 0, &s), 0) << "open " << i;
        ViUInt32 n = 0;
        ASSERT_EQ(f.write(s, reinterpret_cast<const unsigned char *>("*IDN?\n"), 6, &n), 0) << i;
        EXPECT_EQ(n, 6u);
        unsigned char reply[256];
        ASSERT_GE(f.read(s, reply, sizeof reply, &n), 0) << i;
        EXPECT_GT(n, 0u);
        EXPECT_EQ(std::string(reinterpret_cast<char *>(reply), n).rfind("Valdmoore,", 0), 0u);
        ASSERT_EQ(f.close(s), 0) << i;
    }
    // A manager closed with links still open closes them too.
    ViSession open[8] = {};
    for (ViSession &s : open) ASSERT_EQ(f.open(rm, resource.c_str(), 0, 0, &s), 0);
    EXPECT_EQ(f.close(rm), 0);
}

}  // namespace

// The VISA implementation is chosen once per process, so each case runs in a child process of
// its own and reports through its exit code.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "visa/visa_binding.h"

using namespace kelvor::visa;

namespace {

class VisaChoice : public ::testing::Test {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// Runs `body` in a fresh process with KELVOR_VISA_LIBRARY set to `library` (or unset).
void InFreshProcess(const char *library, bool (*body)()) {
    EXPECT_EXIT(
        {
            if (library != nullptr)
                setenv("KELVOR_VISA_LIBRARY", library, 1);
            else
                unsetenv("KELVOR_VISA_LIBRARY");
            std::exit(body() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

bool EveryCallFailsWithLibraryNotFound() {
    ViSession rm = 0;
    ViFindList list = 0;
    ViUInt32 count = 0, n = 0;
    char desc[256];
    unsigned char buffer[8] = {};
    va_list none{};
    return ActiveSource() == Source::Broken && OpenDefaultRM(&rm) == kErrorLibraryNotFound &&
           FindRsrc(1, "?*INSTR", &list, &count, desc) == kErrorLibraryNotFound &&
           FindNext(1, desc) == kErrorLibraryNotFound &&
           Open(1, "X", 0, 0, &rm) == kErrorLibraryNotFound && Close(1) == kErrorLibraryNotFound &&
           SetAttribute(1, kAttrAsrlBaud, 9600) == kErrorLibraryNotFound &&
           Flush(1, kReadBufferDiscard) == kErrorLibraryNotFound &&
           Read(1, buffer, 8, &n) == kErrorLibraryNotFound &&
           Write(1, buffer, 8, &n) == kErrorLibraryNotFound &&
           VQueryf(1, "*IDN?\n", "%t", none) == kErrorLibraryNotFound;
}

TEST_F(VisaChoice, NamedLibraryIsUsed) {
    InFreshProcess(SCRIPTED_VISA_PATH, [] {
                         ViSession rm = 0;
                         return ActiveSource() == Source::EnvironmentLibrary &&
                                OpenDefaultRM(&rm) == 0 && rm >= 1000;  // scripted ids
                     });
}

TEST_F(VisaChoice, MissingLibraryFailsEveryCall) {
    InFreshProcess("/nonexistent/libvisa-nowhere.so", EveryCallFailsWithLibraryNotFound);
}

TEST_F(VisaChoice, LibraryLackingAFunctionFailsEveryCall) {
    InFreshProcess(INCOMPLETE_VISA_PATH, EveryCallFailsWithLibraryNotFound);
}

TEST_F(VisaChoice, WithoutANamedLibraryAVisaIsAlwaysThere) {
    InFreshProcess(nullptr, [] {
                         Source s = ActiveSource();
                         ViSession rm = 0;
                         return (s == Source::BuiltIn || s == Source::InstalledLibrary) &&
                                OpenDefaultRM(&rm) >= 0 && rm != 0;
                     });
}

TEST_F(VisaChoice, TraceWritesOneLinePerCall) {
    InFreshProcess(SCRIPTED_VISA_PATH, [] {
        char path[] = "/tmp/kelvor-trace-XXXXXX";
        int fd = mkstemp(path);
        if (fd < 0) return false;
        close(fd);
        setenv("KELVOR_TRACE", path, 1);
        ViSession rm = 0, session = 0;
        OpenDefaultRM(&rm);
        Open(rm, "USB0::1::INSTR", 0, 0, &session);  // not on the scripted bus: fails
        const unsigned char frame[] = {0x0B, 0x00, 0x00, 0x00};
        ViUInt32 n = 0;
        Write(session, frame, 4, &n);
        FILE *f = std::fopen(path, "r");
        char text[2048] = {};
        size_t got = f ? std::fread(text, 1, sizeof text - 1, f) : 0;
        if (f) std::fclose(f);
        std::remove(path);
        std::string t(text, got);
        return t.find("viOpenDefaultRM") != std::string::npos &&
               t.find("viOpen ") != std::string::npos &&
               t.find("rsrc=\"USB0::1::INSTR\"") != std::string::npos &&
               t.find("viWrite") != std::string::npos && t.find("0B 00 00 00") != std::string::npos &&
               std::count(t.begin(), t.end(), '\n') == 3;
    });
}

TEST_F(VisaChoice, BuiltInManagerClosesAndRefusesUnknownObjects) {
    const Functions &f = BuiltInFunctions();
    ViSession rm = 0;
    ASSERT_EQ(f.openDefaultRM(&rm), 0);
    ViFindList list = 0;
    ViUInt32 count = 7;
    char desc[256] = "x";
    EXPECT_LT(f.findRsrc(rm, "GPIB?*INSTR", &list, &count, desc), 0);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(f.close(rm), 0);
    EXPECT_EQ(f.close(rm), kErrorInvalidObject);
    EXPECT_EQ(f.findRsrc(rm, "?*INSTR", &list, &count, desc), kErrorInvalidObject);
}

}  // namespace

// The VISA implementation is chosen once per process, so each case runs in a child process of
// its own and reports through its exit code.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "test_env.h"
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
                testing_support::SetEnv("KELVOR_VISA_LIBRARY", library);
            else
                testing_support::UnsetEnv("KELVOR_VISA_LIBRARY");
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

// A trace file of this run alone (the trace appends to what is there), named in KELVOR_TRACE.
std::string StartTraceFile() {
    std::string file = (std::filesystem::path(::testing::TempDir()) /
                        ("kelvor-trace-" + std::to_string(std::random_device{}()) + "-" +
                         std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) +
                         ".txt"))
                           .string();
    std::remove(file.c_str());
    testing_support::SetEnv("KELVOR_TRACE", file.c_str());
    return file;
}

std::string ReadTraceFile(const std::string &file) {
    FILE *f = std::fopen(file.c_str(), "r");
    char text[2048] = {};
    size_t got = f ? std::fread(text, 1, sizeof text - 1, f) : 0;
    if (f) std::fclose(f);
    std::remove(file.c_str());
    return std::string(text, got);
}

TEST_F(VisaChoice, TraceWritesOneLinePerCall) {
    InFreshProcess(SCRIPTED_VISA_PATH, [] {
        std::string file = StartTraceFile();
        ViSession rm = 0, session = 0;
        OpenDefaultRM(&rm);
        Open(rm, "USB0::1::INSTR", 0, 0, &session);  // not on the scripted bus: fails
        const unsigned char frame[] = {0x0B, 0x00, 0x00, 0x00};
        ViUInt32 n = 0;
        Write(session, frame, 4, &n);
        std::string t = ReadTraceFile(file);
        return t.find("viOpenDefaultRM") != std::string::npos &&
               t.find("viOpen ") != std::string::npos &&
               t.find("rsrc=\"USB0::1::INSTR\"") != std::string::npos &&
               t.find("viWrite") != std::string::npos && t.find("0B 00 00 00") != std::string::npos &&
               std::count(t.begin(), t.end(), '\n') == 3;
    });
}

// The built-in VISA reaches LAN instruments over VXI-11 on every platform (Windows included): a
// LAN device on this machine is looked for (portmapper, create_link) instead of being turned
// away as unsupported, within the open time-out, and the trace names the resource. What answers
// depends on the machine (usually nobody: not found; a simulator or a test device of another
// test run may be registered), so only the refusal as unsupported and a hang are failures.
TEST_F(VisaChoice, BuiltInVisaLooksForLanInstrumentsOverVxi11) {
    InFreshProcess(nullptr, [] {
        std::string file = StartTraceFile();
        ViSession rm = 0, session = 7;
        if (OpenDefaultRM(&rm) < 0) return false;
        if (ActiveSource() != Source::BuiltIn) return true;  // an installed VISA answers here
        const auto start = std::chrono::steady_clock::now();
        ViStatus status = Open(rm, "TCPIP0::127.0.0.1::kelvor-nobody::INSTR", 0, 0, &session);
        const auto took = std::chrono::steady_clock::now() - start;
        if (status >= 0) Close(session);
        std::string t = ReadTraceFile(file);
        return status != kErrorNotSupported && (status >= 0) == (session != 0) &&
               took < std::chrono::seconds(5) &&
               t.find("rsrc=\"TCPIP0::127.0.0.1::kelvor-nobody::INSTR\"") != std::string::npos;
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

// The VISA implementation is chosen once per process, so each case runs in a child process of
// its own and reports through its exit code.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#if !defined(_WIN32)
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#endif

#include "test_env.h"
#include "visa/trace.h"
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
           VQueryf(1, "*IDN?\n", "%t", none) == kErrorLibraryNotFound &&
           Lock(1, 1000) == kErrorLibraryNotFound && Unlock(1) == kErrorLibraryNotFound;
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

// viLock and viUnlock are optional: a VISA without them is used for everything else, and the
// locks answer "not supported" without calling anything.
TEST_F(VisaChoice, LibraryWithoutLocksIsUsedAndLocksAreNotSupported) {
    InFreshProcess(LOCKLESS_VISA_PATH, [] {
        ViSession rm = 0;
        ViFindList list = 0;
        ViUInt32 count = 7;
        char desc[256];
        return ActiveSource() == Source::EnvironmentLibrary && OpenDefaultRM(&rm) == 0 &&
               rm >= 1000 &&
               FindRsrc(rm, "?*INSTR", &list, &count, desc) == kErrorResourceNotFound &&
               Lock(rm, 1000) == kErrorNotSupported && Unlock(rm) == kErrorNotSupported &&
               Close(rm) == 0;
    });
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

// A VISA with locks gets the calls, with the exclusive lock type and the time-out, and the
// trace shows them; a shared lock is refused before it reaches the library.
TEST_F(VisaChoice, LocksGoToTheLibraryThatHasThem) {
    InFreshProcess(SCRIPTED_VISA_PATH, [] {
        std::string file = StartTraceFile();
        ViSession rm = 0;
        OpenDefaultRM(&rm);
        // The manager is no instrument session: the scripted VISA itself says so.
        bool reached = Lock(rm, 1500) == kErrorInvalidObject && Unlock(rm) == kErrorInvalidObject;
        bool shared = Lock(rm, 1500, kSharedLock) == kErrorInvalidLockType;
        std::string t = ReadTraceFile(file);
        return reached && shared && t.find("viLock") != std::string::npos &&
               t.find("type=1 timeout=1500") != std::string::npos &&
               t.find("type=2 timeout=1500") != std::string::npos &&
               t.find("viUnlock") != std::string::npos;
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

#if !defined(_WIN32)

// The trace must neither end, block nor disturb the program it watches. Each case runs in a
// process of its own with SIGPIPE at its default action (ending the process), under an alarm
// that ends a child that hangs; `said` is matched against the child's stderr.
void TraceCaseInFreshProcess(bool (*body)(), const char *said = "") {
    EXPECT_EXIT(
        {
            signal(SIGPIPE, SIG_DFL);
            alarm(60);  // a deadline far beyond what any case needs
            testing_support::SetEnv("KELVOR_VISA_LIBRARY", SCRIPTED_VISA_PATH);
            std::exit(body() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), said);
}

std::string FreshFifo() {
    std::string path = (std::filesystem::path(::testing::TempDir()) /
                        ("kelvor-trace-fifo-" + std::to_string(getpid()) + "-" +
                         std::to_string(std::random_device{}())))
                           .string();
    unlink(path.c_str());
    return mkfifo(path.c_str(), 0600) == 0 ? path : std::string();
}

// A few calls of every kind the trace writes; true when each gave the scripted library's answer.
bool SomeTracedCalls(int rounds) {
    bool ok = true;
    const unsigned char frame[512] = {0x13, 0x00, 0xFF};
    for (int i = 0; i < rounds; ++i) {
        ViSession rm = 0, session = 0;
        ViUInt32 n = 0;
        ok &= OpenDefaultRM(&rm) == 0 && rm != 0;
        ok &= Open(rm, "USB0::1::INSTR", 0, 0, &session) == kErrorResourceNotFound;
        ok &= Write(rm, frame, sizeof frame, &n) < 0;  // not an instrument session: refused
        ok &= Close(rm) == 0;
    }
    return ok;
}

// `prog 2>&1 | head -1`: the reader of stderr has gone. The first trace line meets EPIPE, the
// program lives on, and the trace gives up.
TEST_F(VisaChoice, TraceOnAStderrWhoseReaderHasGoneNeitherKillsNorDisturbs) {
    TraceCaseInFreshProcess(
        [] {
            int ends[2];
            if (pipe(ends) != 0) return false;
            close(ends[0]);
            int savedStderr = dup(STDERR_FILENO);
            dup2(ends[1], STDERR_FILENO);
            close(ends[1]);
            testing_support::SetEnv("KELVOR_TRACE", "stderr");
            errno = 0;
            bool calls = SomeTracedCalls(3);
            bool off = !TraceEnabled();
            dup2(savedStderr, STDERR_FILENO);
            std::fprintf(stderr, "calls %d, trace off %d\n", calls, off);
            return calls && off;
        },
        "calls 1, trace off 1");
}

// A FIFO nobody reads: opening it for writing would wait for a reader for ever. The trace is
// refused at once, said on stderr, and the calls go on untraced.
TEST_F(VisaChoice, TraceToAFifoWithoutReaderIsRefusedAtOnce) {
    TraceCaseInFreshProcess(
        [] {
            std::string fifo = FreshFifo();
            if (fifo.empty()) return false;
            testing_support::SetEnv("KELVOR_TRACE", fifo.c_str());
            auto start = std::chrono::steady_clock::now();
            bool calls = SomeTracedCalls(1);
            auto took = std::chrono::steady_clock::now() - start;
            unlink(fifo.c_str());
            return calls && !TraceEnabled() && took < std::chrono::seconds(10);
        },
        "no trace: cannot open KELVOR_TRACE=.*kelvor-trace-fifo");
}

// A FIFO whose reader never reads: once the pipe is full, lines are dropped instead of waited
// for, and the first line that gets through after the reader catches up says how many were lost.
TEST_F(VisaChoice, TraceToAStalledReaderDropsLinesAndSaysHowMany) {
    TraceCaseInFreshProcess([] {
        std::string fifo = FreshFifo();
        if (fifo.empty()) return false;
        int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
        if (reader < 0) return false;
        testing_support::SetEnv("KELVOR_TRACE", fifo.c_str());
        auto start = std::chrono::steady_clock::now();
        // 4 lines a round, the viWrite line 1.5 KiB: far more than a pipe holds (64 KiB).
        bool calls = SomeTracedCalls(400);
        auto took = std::chrono::steady_clock::now() - start;
        uint64_t dropped = TraceDroppedLines();

        // What arrived is whole lines, each with its time and a call, or a note of the lines
        // dropped just before it (a short line may fit where a long one did not).
        std::string got;
        char chunk[4096];
        ssize_t n;
        while ((n = read(reader, chunk, sizeof chunk)) > 0) got.append(chunk, size_t(n));
        uint64_t callLines = 0, noted = 0;
        bool whole = !got.empty() && got.back() == '\n';
        for (size_t at = 0; whole && at < got.size(); at = got.find('\n', at) + 1) {
            unsigned long long count = 0;
            if (std::sscanf(got.c_str() + at + 15, " trace: %llu lines dropped", &count) == 1)
                noted += count;
            else if (got.compare(at + 15, 3, " vi") == 0)
                ++callLines;
            else
                whole = false;
        }

        // The reader has caught up: the next line goes through, after the count of the lines
        // lost since the last note.
        ViSession rm = 0;
        OpenDefaultRM(&rm);
        std::string after;
        while ((n = read(reader, chunk, sizeof chunk)) > 0) after.append(chunk, size_t(n));
        std::string note = " trace: " + std::to_string(dropped - noted) + " lines dropped";
        close(reader);
        unlink(fifo.c_str());
        std::fprintf(stderr, "dropped %llu, call lines %llu\n", (unsigned long long)dropped,
                     (unsigned long long)callLines);
        return calls && TraceEnabled() && took < std::chrono::seconds(30) && dropped > 0 &&
               callLines + dropped == 1600 && whole && noted < dropped && after.find(note) == 15 &&
               after.find("viOpenDefaultRM") != std::string::npos &&
               std::count(after.begin(), after.end(), '\n') == 2 && TraceDroppedLines() == dropped;
    });
}

#endif

// The built-in VISA lists at most 256 resources, in the order they are named; the trace says
// how many matching ones it left out.
TEST_F(VisaChoice, BuiltInListHoldsTheFirst256AndTheTraceSaysHowManyWereLeftOut) {
    InFreshProcess(nullptr, [] {
        std::string file = StartTraceFile();
        std::string named;
        std::vector<std::string> expected;
        for (int i = 0; i < 300; ++i) {
            std::string name = "TCPIP0::10.0." + std::to_string(i / 100) + "." +
                               std::to_string(i % 100) + "::inst0::INSTR";
            named += name + ";";
            if (expected.size() < 256) expected.push_back(name);
        }
        named += "TCPIP0::10.9.9.9::5025::SOCKET";  // does not match: not counted
        testing_support::SetEnv("KELVOR_VISA_RESOURCES", named.c_str());
        testing_support::SetEnv("KELVOR_VISA_SERIAL", "off");
        // The named resources only: no instrument that a LAN broadcast finds (a simulator of
        // another test run, say) adds to the count.
        testing_support::SetEnv("KELVOR_VISA_DISCOVERY", "off");
        const Functions &f = BuiltInFunctions();
        ViSession rm = 0;
        ViFindList list = 0;
        ViUInt32 count = 0;
        char desc[256] = {};
        if (f.openDefaultRM(&rm) < 0 || f.findRsrc(rm, "TCPIP?*INSTR", &list, &count, desc) < 0)
            return false;
        std::vector<std::string> listed{desc};
        while (f.findNext(list, desc) >= 0) listed.push_back(desc);
        bool first = count == 256 && listed == expected;

        // Long names fill the 16 KiB the names share before there are 256 of them: 81 of
        // 201 bytes fit.
        named.clear();
        for (int i = 0; i < 100; ++i) {
            std::string name =
                "TCPIP0::" + std::string(175, 'h') + std::to_string(100 + i) + "::inst0::INSTR";
            named += name + ";";
        }
        testing_support::SetEnv("KELVOR_VISA_RESOURCES", named.c_str());
        if (f.findRsrc(rm, "TCPIP?*INSTR", &list, &count, desc) < 0) return false;
        bool longNames = count == 81 && std::string(desc).find("h100::") != std::string::npos;
        for (ViUInt32 i = 1; i < count; ++i) longNames &= f.findNext(list, desc) >= 0;
        longNames &= std::string(desc).find("h180::") != std::string::npos &&
                     f.findNext(list, desc) == kErrorResourceNotFound;

        std::string t = ReadTraceFile(file);
        return first && longNames &&
               t.find(
                   " built-in VISA: 44 matching resources left out of the list (it holds 256 "
                   "resources, 16384 bytes of names)") != std::string::npos &&
               t.find(" built-in VISA: 19 matching resources left out") != std::string::npos;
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

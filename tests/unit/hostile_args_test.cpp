// Callers and instruments that misbehave: every export is called with null pointers, zero and
// huge sizes and counts, positions outside the card, over-long texts and unknown sessions, and
// driven against instruments whose replies are as long and as full of set bits as a reply can
// be. Nothing may crash, nothing may be written outside the buffer the caller stated (each
// buffer sits between guard bytes), and where a status is promised for the bad argument, that
// status comes back.
#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures.h"
#include "kelvor.h"
#include "session/instrument_table.h"

using testing_support::Bytes;
using testing_support::ExchangeLockIsFree;

namespace {

// Every installed instrument uses this one resource, so Writes() and all reply rules key on it.
constexpr char kRes[] = "USB0::0x1AB1::0x0E11::HOSTILE::INSTR";
// Filler for the guards and for unwritten buffer bytes; a stray write of this same value would go
// unnoticed.
constexpr uint8_t kGuardByte = 0xA5;
// 64 is a multiple of 4, so get() keeps whatever alignment the vector's storage has for the
// int32_t and uint32_t buffers.
constexpr size_t kGuardSize = 64;

// All seven models; most tests run every case against each of them.
const char *const kModels[] = {"QL710", "QL710B", "QL711", "QL712", "QL713", "QL713B", "QL713H"};

// Models that AddOpened answers with text commands; the rest get byte frames.
bool IsScpi(const std::string &model) {
    return model == "QL711" || model == "QL713B" || model == "QL713H";
}

// Card slots per model: the hardware-version buffer holds (slots + 1) x 10 bytes.
int SlotsOf(const std::string &model) {
    // Unlisted models fall to 1, so QL713, QL713B and QL713H get a 20-byte hardware buffer, while
    // QL712 gets (21 + 1) x 10 = 220.
    if (model == "QL710" || model == "QL710B") return 6;
    if (model == "QL711") return 4;
    if (model == "QL712") return 21;
    return 1;
}

// `count` elements of T with kGuardSize guard bytes on each side; every byte starts as
// kGuardByte.
template <typename T>
class Guarded {
public:
    // Bytes are laid out as guard, count * sizeof(T) buffer, guard. With count 0 only the 128
    // guard bytes exist and get() points at the second guard, so any write through it counts as an
    // overflow.
    explicit Guarded(size_t count)
        : count_(count), bytes_(2 * kGuardSize + count * sizeof(T), kGuardByte) {}
    T *get() { return reinterpret_cast<T *>(bytes_.data() + kGuardSize); }
    size_t count() const { return count_; }

    // The guard bytes on both sides are as they were.
    ::testing::AssertionResult GuardsIntact() const {
        // end is the first byte after the buffer, and only bytes outside [kGuardSize, end) are
        // checked. The reported offset is negative before the buffer (-1 is the byte just before
        // it) and counts from 0 after it.
        const size_t end = kGuardSize + count_ * sizeof(T);
        for (size_t i = 0; i < bytes_.size(); ++i) {
            if (i >= kGuardSize && i < end) continue;
            if (bytes_[i] != kGuardByte) {
                long offset = i < kGuardSize ? static_cast<long>(i) - static_cast<long>(kGuardSize)
                                             : static_cast<long>(i - end);
                return ::testing::AssertionFailure()
                       << "byte written " << (i < kGuardSize ? "before" : "after")
                       << " the buffer of " << count_ * sizeof(T) << " bytes, at offset "
                       << offset;
            }
        }
        return ::testing::AssertionSuccess();
    }

    // Not one byte of the buffer (nor the guards) was written.
    ::testing::AssertionResult Untouched() const {
        // Unlike GuardsIntact, this also checks the buffer itself, for calls that must refuse or
        // have a size of 0 and so may not write at all.
        for (size_t i = 0; i < bytes_.size(); ++i)
            if (bytes_[i] != kGuardByte)
                return ::testing::AssertionFailure() << "byte " << i << " written";
        return ::testing::AssertionSuccess();
    }

private:
    size_t count_;
    std::vector<uint8_t> bytes_;
};

// Replies a hostile instrument gives to every write.
struct HostileReply {
    // A label added to SCOPED_TRACE so a failure names the reply that caused it.
    const char *what;
    std::string bytes;
};

std::vector<HostileReply> HostileReplies() {
    // The loop stops at exactly 1024 bytes, 512 pairs of '1,'.
    std::string ones;  // "1,1,1,...": every flag set, every field a number
    while (ones.size() < 1024) ones += "1,";
    std::string digits;  // long numbers that overflow every integer type
    while (digits.size() < 1024) digits += "99999999999999999999,";
    // Each chunk is 21 bytes, so the loop stops at 49 chunks (1029 bytes), and this cut leaves the
    // last number partial at 1024.
    digits.resize(1024);
    std::string manyFields;  // more values than any caller array holds, beyond a reply buffer
    while (manyFields.size() < 8000) manyFields += "1,";
    std::string overlong(5000, '7');  // longer than any reply buffer, no separator at all
    std::string allFF(400, '\xFF');
    std::string mixed;
    // Even positions get 0x7F and odd ones get 0xFF, 200 of each.
    for (int i = 0; i < 400; ++i) mixed += (i % 2 == 0) ? '\x7F' : '\xFF';
    std::string highBits;  // first bytes pass the adapter check, the rest 0xFF
    highBits = Bytes({0x0A, 0x00}) + std::string(398, '\xFF');
    // The empty and one-byte replies cover answers far too short for any parse.
    return {{"1024 bytes of 1,", ones},
            {"1024 bytes of long numbers", digits},
            {"8000 bytes of 1,", manyFields},
            {"5000 digits without separator", overlong},
            {"400 bytes 0xFF", allFF},
            {"400 bytes 0x7F/0xFF", mixed},
            {"400 bytes, 0xFF after a plausible head", highBits},
            {"empty", ""},
            {"one byte", "1"}};
}

// A firmware image on disk for the update exports.
std::string WriteImage(size_t size) {
    // Uses a fixed name under the test temp directory, rewritten on each call. Byte i is i & 0xFF,
    // so a 300-byte image runs 0..255 and then 0..43.
    std::string path = ::testing::TempDir() + "hostile_image.bin";
    FILE *file = std::fopen(path.c_str(), "wb");
    for (size_t i = 0; i < size; ++i) std::fputc(static_cast<int>(i & 0xFF), file);
    std::fclose(file);
    return path;
}

// A progress callback that returns 1 whatever it is given; callers check only statuses and writes,
// not how far an update gets.
int32_t CancelAtOnce(uint64_t, uint64_t, void *) { return 1; }

class HostileArgs : public testing_support::InstrumentTest {
protected:
    // A fresh table with one instrument of `model`.
    uint32_t Add(const std::string &model) {
        // Resetting the VISA double and the instrument table first means the returned session is
        // the only one known and no earlier calls or replies remain. The record's firmware fields
        // are set to 3 and 6 before any export runs.
        visa.Reset();
        kelvor::ResetInstrumentTableForTesting();
        kelvor::InstrumentRecord &record = Install(kRes, model);
        record.firmwareMajor = 3;
        record.firmwareMinor = 6;
        return record.session;
    }

    // Card 0 opened with every slot fitted; recorded calls cleared.
    uint32_t AddOpened(const std::string &model) {
        uint32_t session = Add(model);
        // The open exchange is answered in the model's own protocol so that opening card 0
        // succeeds. ClearCalls then drops that exchange, so Writes() shows only what the case
        // itself sends.
        if (IsScpi(model))
            visa.OnWrite(kRes, ":DIAGnostic:TEST:CARD:BIP?\n", "1,1,1,1\n", 1);
        else
            visa.OnWrite(kRes, Bytes({0x0A, 0, 0, 0}), Bytes({0x0A, 0, 0xFF, 0xFF, 0x1F}), 1);
        int32_t opened = -1;
        EXPECT_EQ(KELVOR_OpenSpecifiedCard(session, 0, &opened), 0) << model;
        visa.ClearCalls();
        return session;
    }

    // Returns all writes recorded for kRes since the last ClearCalls or Reset.
    std::vector<std::string> Writes() { return visa.Writes(kRes); }
};

// ---------------------------------------------------------------------------------------------
// Unknown sessions: every export that looks its session up answers KELVOR_E_HANDLE, sends
// nothing and writes nothing.

TEST_F(HostileArgs, UnknownSessionsAreRefusedEverywhere) {
    // A real, readable image, so the update exports can fail only on the session.
    const std::string image = WriteImage(10);
    struct Case {
        const char *what;
        std::function<int32_t(uint32_t, Guarded<uint8_t> &)> call;
    };
    // Each call gets a guarded 2048-byte area to use as its output buffers.
    const Case cases[] = {
        {"GetLastError", [](uint32_t s, Guarded<uint8_t> &b) {
             return KELVOR_GetLastError(s, reinterpret_cast<char *>(b.get()), 256); }},
        {"GetCardType", [](uint32_t s, Guarded<uint8_t> &b) {
             return KELVOR_GetCardType(s, 0, reinterpret_cast<char *>(b.get())); }},
        {"Init", [](uint32_t s, Guarded<uint8_t> &) { return KELVOR_Init(s, 0); }},
        {"GetControlMode", [](uint32_t s, Guarded<uint8_t> &b) {
             return KELVOR_GetControlMode(s, reinterpret_cast<int32_t *>(b.get())); }},
        {"SetControlMode", [](uint32_t s, Guarded<uint8_t> &) { return KELVOR_SetControlMode(s, 1); }},
        {"OpenSpecifiedCard", [](uint32_t s, Guarded<uint8_t> &b) {
             return KELVOR_OpenSpecifiedCard(s, 0, reinterpret_cast<int32_t *>(b.get())); }},
        {"OpMatrix", [](uint32_t s, Guarded<uint8_t> &) {
             static const uint32_t words[4] = {1, 2, 3, 4};
             return KELVOR_OpMatrix(s, 0, words, 4); }},
        {"OpSwitch", [](uint32_t s, Guarded<uint8_t> &) { return KELVOR_OpSwitch(s, 0, 0, 1, 1, 1); }},
        {"Clear", [](uint32_t s, Guarded<uint8_t> &) { return KELVOR_Clear(s, 0); }},
        {"GetPointState", [](uint32_t s, Guarded<uint8_t> &b) {
             return KELVOR_GetPointState(s, reinterpret_cast<int32_t *>(b.get()),
                                         reinterpret_cast<uint32_t *>(b.get() + 16)); }},
        {"GetRelayPosition", [](uint32_t s, Guarded<uint8_t> &b) {
             return KELVOR_GetRelayPosition(s, 0, reinterpret_cast<int32_t *>(b.get()), b.get() + 16); }},
        {"GetDeviceInfo", [](uint32_t s, Guarded<uint8_t> &b) {
             char *c = reinterpret_cast<char *>(b.get());
             return KELVOR_GetDeviceInfo(s, c, c + 16, c + 32, c + 48, 16); }},
        {"GetHWVersion", [](uint32_t s, Guarded<uint8_t> &b) {
             return KELVOR_GetHWVersion(s, reinterpret_cast<char *>(b.get())); }},
        {"GetSWVersion", [](uint32_t s, Guarded<uint8_t> &b) {
             return KELVOR_GetSWVersion(s, reinterpret_cast<char *>(b.get()), 16); }},
        {"GetSN", [](uint32_t s, Guarded<uint8_t> &b) {
             return KELVOR_GetSN(s, reinterpret_cast<int32_t *>(b.get()), 30); }},
        {"SetSN", [](uint32_t s, Guarded<uint8_t> &) { return KELVOR_SetSN(s, "12345678", "23"); }},
        {"SetCardSN", [](uint32_t s, Guarded<uint8_t> &) {
             return KELVOR_SetCardSN(s, "12345678", "23", 1); }},
        {"GetBaudRate", [](uint32_t s, Guarded<uint8_t> &b) {
             return KELVOR_GetBaudRate(s, reinterpret_cast<int32_t *>(b.get())); }},
        {"SetBaudRate", [](uint32_t s, Guarded<uint8_t> &) { return KELVOR_SetBaudRate(s, 9600); }},
        {"GetGPIBAddress", [](uint32_t s, Guarded<uint8_t> &b) {
             return KELVOR_GetGPIBAddress(s, reinterpret_cast<int32_t *>(b.get())); }},
        {"SetGPIBAddress", [](uint32_t s, Guarded<uint8_t> &) { return KELVOR_SetGPIBAddress(s, 5); }},
        {"GetLANMode", [](uint32_t s, Guarded<uint8_t> &b) {
             return KELVOR_GetLANMode(s, reinterpret_cast<int32_t *>(b.get())); }},
        {"SetLANMode", [](uint32_t s, Guarded<uint8_t> &) { return KELVOR_SetLANMode(s, 1); }},
        {"SetIPAddress", [](uint32_t s, Guarded<uint8_t> &) {
             return KELVOR_SetIPAddress(s, "192.168.1.20"); }},
        {"GetCOMMIPAddr", [](uint32_t s, Guarded<uint8_t> &b) {
             return KELVOR_GetCOMMIPAddr(s, reinterpret_cast<char *>(b.get())); }},
        {"SelfTest", [](uint32_t s, Guarded<uint8_t> &b) {
             return KELVOR_SelfTest(s, 0, reinterpret_cast<char *>(b.get()), 512); }},
        {"SPILoopTestInfo", [](uint32_t s, Guarded<uint8_t> &b) {
             return KELVOR_SPILoopTestInfo(s, 0, reinterpret_cast<int32_t *>(b.get()),
                                           reinterpret_cast<int32_t *>(b.get() + 1024)); }},
        {"BoardInPlaceInfo", [](uint32_t s, Guarded<uint8_t> &b) {
             return KELVOR_BoardInPlaceInfo(s, reinterpret_cast<int32_t *>(b.get()),
                                            reinterpret_cast<int32_t *>(b.get() + 1024)); }},
        {"GetRelayCount", [](uint32_t s, Guarded<uint8_t> &b) {
             return KELVOR_GetRelayCount(s, 0, reinterpret_cast<int32_t *>(b.get()),
                                         reinterpret_cast<int32_t *>(b.get() + 8)); }},
        {"ResetAllRelayCount", [](uint32_t s, Guarded<uint8_t> &) { return KELVOR_ResetAllRelayCount(s); }},
        {"ResetSpecifeidRelayCount", [](uint32_t s, Guarded<uint8_t> &) {
             return KELVOR_ResetSpecifeidRelayCount(s, 1, 1); }},
        {"OnlineUpdate", [&image](uint32_t s, Guarded<uint8_t> &) {
             return KELVOR_OnlineUpdate(s, image.c_str()); }},
        {"OnlineUpdateProgress", [&image](uint32_t s, Guarded<uint8_t> &) {
             return KELVOR_OnlineUpdateProgress(s, image.c_str(), nullptr, nullptr); }},
    };
    // One binary-frame model and two text-command models.
    for (const char *model : {"QL710", "QL711", "QL713B"}) {
        const uint32_t session = Add(model);
        // An empty prefix matches every write, so an export that wrongly reached the instrument
        // would get an answer and carry on; the empty Writes() check below catches it.
        visa.OnWritePrefix(kRes, "", std::string(64, '1'));
        // 0, both neighbours of the valid session and the largest values; none of them is the
        // installed session.
        for (uint32_t bad : {0u, session + 1, session - 1, 0x7FFFFFFFu, UINT32_MAX}) {
            for (const Case &c : cases) {
                SCOPED_TRACE(std::string(model) + " " + c.what + " session " + std::to_string(bad));
                // A fresh 2048-byte area for each call, so one call's stray write cannot hide
                // another's.
                Guarded<uint8_t> buffer(2048);
                EXPECT_EQ(c.call(bad, buffer), KELVOR_E_HANDLE);
                EXPECT_TRUE(buffer.Untouched());
            }
        }
        // No call under any bad session reached the instrument.
        EXPECT_TRUE(Writes().empty()) << model;
    }
    // DisConnect is the exception: an unknown session still returns 0.
    EXPECT_EQ(KELVOR_DisConnect(UINT32_MAX), 0);
    // The pass-through exports hand the session to VISA, which refuses it.
    uint8_t byte = 0;
    uint32_t returned = 7;
    // Only a negative status is required here, since the value comes from VISA rather than the
    // library's own table.
    EXPECT_LT(KELVOR_viRead(UINT32_MAX, &byte, 1, &returned), 0);
    EXPECT_LT(KELVOR_viWrite(UINT32_MAX, &byte, 1, &returned), 0);
    EXPECT_LT(KELVOR_viRead(0, nullptr, 0, nullptr), 0);
    Guarded<char> text(64);
    // A refused query writes nothing into its output either.
    EXPECT_LT(KELVOR_viQueryf(UINT32_MAX, "*IDN?\n", "%t", text.get()), 0);
    EXPECT_TRUE(text.Untouched());
    EXPECT_LT(KELVOR_viQueryf(0, nullptr, nullptr), 0);
    // No refusal path left the shared exchange lock held.
    EXPECT_TRUE(ExchangeLockIsFree());
}

// ---------------------------------------------------------------------------------------------
// Null pointers where an export promises a status for them: that status, nothing sent.

TEST_F(HostileArgs, NullPointersGiveTheirDocumentedStatus) {
    struct Case {
        const char *what;
        std::vector<std::string> models;  // empty: every model
        int32_t expected;
        std::function<int32_t(uint32_t)> call;
    };
    const std::vector<std::string> scpi = {"QL711", "QL713B", "QL713H"};
    // A case with a model list promises its status only on those models; on the other models the
    // call is not made.
    const Case cases[] = {
        {"GetControlMode", {"QL711"}, KELVOR_E_PARAMETER,
         [](uint32_t s) { return KELVOR_GetControlMode(s, nullptr); }},
        {"OpenSpecifiedCard", {}, KELVOR_E_PARAMETER,
         [](uint32_t s) { return KELVOR_OpenSpecifiedCard(s, 0, nullptr); }},
        {"OpMatrix", {}, KELVOR_E_PARAMETER,
         [](uint32_t s) { return KELVOR_OpMatrix(s, 0, nullptr, 5); }},
        {"OpMatrix, huge count", {}, KELVOR_E_PARAMETER,
         [](uint32_t s) { return KELVOR_OpMatrix(s, 0, nullptr, UINT32_MAX); }},
        {"GetPointState count", {"QL713B", "QL713H"}, KELVOR_E_PARAMETER,
         [](uint32_t s) { uint32_t w[4]; return KELVOR_GetPointState(s, nullptr, w); }},
        {"GetPointState words", {"QL713B", "QL713H"}, KELVOR_E_PARAMETER,
         [](uint32_t s) { int32_t n; return KELVOR_GetPointState(s, &n, nullptr); }},
        {"GetRelayPosition count", scpi, KELVOR_E_PARAMETER,
         [](uint32_t s) { uint8_t b[712]; return KELVOR_GetRelayPosition(s, 0, nullptr, b); }},
        {"GetRelayPosition states", scpi, KELVOR_E_PARAMETER,
         [](uint32_t s) { int32_t n; return KELVOR_GetRelayPosition(s, 0, &n, nullptr); }},
        {"GetHWVersion", {}, KELVOR_E_PARAMETER,
         [](uint32_t s) { return KELVOR_GetHWVersion(s, nullptr); }},
        {"GetSN", {}, KELVOR_E_PARAMETER,
         [](uint32_t s) { return KELVOR_GetSN(s, nullptr, 30); }},
        {"GetSN, huge count", {}, KELVOR_E_PARAMETER,
         [](uint32_t s) { return KELVOR_GetSN(s, nullptr, UINT64_MAX); }},
        {"SetSN serial", {}, KELVOR_E_SN_INPUT,
         [](uint32_t s) { return KELVOR_SetSN(s, nullptr, "23"); }},
        {"SetSN hardware", {}, KELVOR_E_HARDWARE_NUMBER,
         [](uint32_t s) { return KELVOR_SetSN(s, "12345678", nullptr); }},
        {"SetSN both", {}, KELVOR_E_SN_INPUT,
         [](uint32_t s) { return KELVOR_SetSN(s, nullptr, nullptr); }},
        {"SetCardSN serial", {}, KELVOR_E_SN_INPUT,
         [](uint32_t s) { return KELVOR_SetCardSN(s, nullptr, "23", 1); }},
        {"SetCardSN hardware", {}, KELVOR_E_HARDWARE_NUMBER,
         [](uint32_t s) { return KELVOR_SetCardSN(s, "12345678", nullptr, 1); }},
        {"GetBaudRate", {"QL711"}, KELVOR_E_PARAMETER,
         [](uint32_t s) { return KELVOR_GetBaudRate(s, nullptr); }},
        {"GetGPIBAddress", scpi, KELVOR_E_PARAMETER,
         [](uint32_t s) { return KELVOR_GetGPIBAddress(s, nullptr); }},
        {"GetLANMode", scpi, KELVOR_E_PARAMETER,
         [](uint32_t s) { return KELVOR_GetLANMode(s, nullptr); }},
        {"SetIPAddress", {}, KELVOR_E_BAD_IP,
         [](uint32_t s) { return KELVOR_SetIPAddress(s, nullptr); }},
        {"GetCOMMIPAddr", scpi, KELVOR_E_PARAMETER,
         [](uint32_t s) { return KELVOR_GetCOMMIPAddr(s, nullptr); }},
        {"SPILoopTestInfo", {}, KELVOR_E_PARAMETER,
         [](uint32_t s) { int32_t n; return KELVOR_SPILoopTestInfo(s, 0, nullptr, &n); }},
        {"BoardInPlaceInfo", {}, KELVOR_E_PARAMETER,
         [](uint32_t s) { int32_t n; return KELVOR_BoardInPlaceInfo(s, nullptr, &n); }},
        {"GetRelayCount", scpi, KELVOR_E_PARAMETER,
         [](uint32_t s) { int32_t n; return KELVOR_GetRelayCount(s, 0, &n, nullptr); }},
        {"OnlineUpdate", {}, KELVOR_E_UPDATE_FILE_OPEN,
         [](uint32_t s) { return KELVOR_OnlineUpdate(s, nullptr); }},
        {"OnlineUpdateProgress", {}, KELVOR_E_UPDATE_FILE_OPEN,
         [](uint32_t s) { return KELVOR_OnlineUpdateProgress(s, nullptr, nullptr, nullptr); }},
        {"OnlineUpdateProgress, callback", {}, KELVOR_E_UPDATE_FILE_OPEN,
         [](uint32_t s) { return KELVOR_OnlineUpdateProgress(s, nullptr, CancelAtOnce, nullptr); }},
    };
    for (const char *model : kModels) {
        for (const Case &c : cases) {
            if (!c.models.empty() &&
                std::find(c.models.begin(), c.models.end(), model) == c.models.end())
                continue;
            SCOPED_TRACE(std::string(model) + " " + c.what);
            // A freshly opened instrument for each case, so state left by one case cannot change
            // the next.
            const uint32_t session = AddOpened(model);
            // Every write would be answered, so a call that checked its pointers only after an
            // exchange would show up in Writes().
            visa.OnWritePrefix(kRes, "", "1\n0\n");
            EXPECT_EQ(c.call(session), c.expected);
            EXPECT_TRUE(Writes().empty());
            EXPECT_TRUE(ExchangeLockIsFree());
        }
    }
}

// Null pointers an export accepts: nothing is written through them and nothing crashes.
TEST_F(HostileArgs, NullPointersThatAreAccepted) {
    // A null text is accepted with any size and returns 0.
    EXPECT_EQ(KELVOR_ErrorCodeToMessage(KELVOR_E_SEND_FAIL, nullptr, 4096), 0);
    EXPECT_EQ(KELVOR_ErrorCodeToMessage(KELVOR_E_SEND_FAIL, nullptr, 0), 0);
    EXPECT_EQ(KELVOR_GetCardSize(nullptr, nullptr), 0);
    EXPECT_EQ(KELVOR_GetCardSize("Z8140", nullptr), 0);
    Guarded<char> size(10);
    // With no name, the size text is 'Unknown', which fits the 10 bytes with its terminator.
    EXPECT_EQ(KELVOR_GetCardSize(nullptr, size.get()), 0);
    EXPECT_STREQ(size.get(), "Unknown");
    EXPECT_TRUE(size.GuardsIntact());
    // The only requirement is that the call returns without a crash.
    KELVOR_GetLibVersion(nullptr);
    EXPECT_EQ(KELVOR_DisConnect(0), 0);

    // No search has run: FindRsrc* on an empty bus with NULL outputs.
    EXPECT_EQ(KELVOR_FindRsrc(nullptr, nullptr), 0);
    // FindRsrcEx needs a pattern: a null pattern gives KELVOR_E_PARAMETER, while a pattern with
    // null outputs finds nothing and returns 0.
    EXPECT_EQ(KELVOR_FindRsrcEx(nullptr, nullptr, nullptr), KELVOR_E_PARAMETER);
    EXPECT_EQ(KELVOR_FindRsrcEx(nullptr, "?*INSTR", nullptr), 0);
    EXPECT_EQ(KELVOR_Connect(nullptr, nullptr), KELVOR_E_RESOURCE_NOT_PRESENT);
    uint32_t session = 77;
    // A refused Connect leaves the caller's session at 77.
    EXPECT_EQ(KELVOR_Connect(nullptr, &session), KELVOR_E_RESOURCE_NOT_PRESENT);
    EXPECT_EQ(session, 77u);

    for (const char *model : kModels) {
        SCOPED_TRACE(model);
        const uint32_t s = AddOpened(model);
        // Every write gets an identity-style text reply, so the read exports have something to
        // parse.
        visa.OnWritePrefix(kRes, "", "VM,042A,12345678,1.00\n");
        EXPECT_EQ(KELVOR_GetLastError(s, nullptr, 256), 0);
        EXPECT_EQ(KELVOR_GetCardType(s, 0, nullptr), 0);
        // Statuses are ignored for these calls; they must only return and release the lock.
        KELVOR_GetDeviceInfo(s, nullptr, nullptr, nullptr, nullptr, 16);
        KELVOR_GetDeviceInfo(s, nullptr, nullptr, nullptr, nullptr, UINT64_MAX);
        KELVOR_GetSWVersion(s, nullptr, 16);
        KELVOR_GetSWVersion(s, nullptr, UINT64_MAX);
        KELVOR_SelfTest(s, 0, nullptr, 512);
        KELVOR_SelfTest(s, 0, nullptr, UINT32_MAX);
        int32_t values[22];
        KELVOR_SPILoopTestInfo(s, 0, values, nullptr);
        KELVOR_BoardInPlaceInfo(s, values, nullptr);
        int32_t counters[KELVOR_MAX_RELAY_COUNTERS];
        KELVOR_GetRelayCount(s, 0, nullptr, counters);
        // A null word list with count 0 may succeed or fail but must not give a positive status.
        EXPECT_EQ(KELVOR_OpMatrix(s, 0, nullptr, 0) <= 0, true);
        EXPECT_EQ(KELVOR_OnlineUpdateProgress(s, "/nonexistent/hostile/image", nullptr, nullptr),
                  KELVOR_E_UPDATE_FILE_OPEN);
        // The bound admits any int32_t status, so this only requires the pass-through read to
        // return.
        EXPECT_LE(KELVOR_viRead(s, nullptr, 0, nullptr), 0x7FFFFFFF);  // VISA's own status
        EXPECT_TRUE(ExchangeLockIsFree());
    }
}

// ---------------------------------------------------------------------------------------------
// Numbers outside their range.

TEST_F(HostileArgs, OutOfRangeArgumentsGiveTheirDocumentedStatus) {
    struct Case {
        const char *what;
        std::vector<std::string> models;  // empty: every model
        int32_t expected;
        std::function<int32_t(uint32_t)> call;
        // False where the export may talk to the instrument before refusing; in that case only the
        // status and the lock are checked.
        bool sendsNothing = true;
    };
    // The models that IsScpi rejects.
    const std::vector<std::string> binary = {"QL710", "QL710B", "QL712", "QL713"};
    std::vector<Case> cases;
    // Cards 3 and 1000 and the high-bit values are refused by GetCardType on every model.
    for (uint32_t card : {3u, 1000u, 0x80000000u, UINT32_MAX}) {
        cases.push_back({"GetCardType card", {}, KELVOR_E_PARAMETER,
                         [card](uint32_t s) { char b[10]; return KELVOR_GetCardType(s, card, b); }});
    }
    // On QL710 and QL710B these signed values are refused by every card-taking export; SelfTest
    // receives the same value as its kind.
    for (int32_t card : {3, 99, -1, INT32_MIN, INT32_MAX}) {
        cases.push_back({"OpMatrix card", {"QL710", "QL710B"}, KELVOR_E_PARAMETER, [card](uint32_t s) {
                             static const uint32_t words[1] = {1};
                             return KELVOR_OpMatrix(s, card, words, 1);
                         }});
        cases.push_back({"Clear card", {"QL710", "QL710B"}, KELVOR_E_PARAMETER,
                         [card](uint32_t s) { return KELVOR_Clear(s, card); }});
        cases.push_back({"OpSwitch card", {"QL710", "QL710B"}, KELVOR_E_PARAMETER,
                         [card](uint32_t s) { return KELVOR_OpSwitch(s, card, 0, 1, 1, 1); }});
        cases.push_back({"OpenSpecifiedCard card", {"QL710", "QL710B"}, KELVOR_E_PARAMETER,
                         [card](uint32_t s) { int32_t o; return KELVOR_OpenSpecifiedCard(s, card, &o); }});
        cases.push_back({"SelfTest kind", {"QL710", "QL710B"}, KELVOR_E_PARAMETER,
                         [card](uint32_t s) { char t[64]; return KELVOR_SelfTest(s, card, t, 64); }});
    }
    // Row and column 0, negatives and very large values are refused on every model; the channel
    // argument is checked only on QL713H.
    for (int32_t v : {0, -1, INT32_MIN, INT32_MAX, 100000}) {
        cases.push_back({"OpSwitch row", {}, KELVOR_E_PARAMETER,
                         [v](uint32_t s) { return KELVOR_OpSwitch(s, 0, 0, v, 1, 1); }});
        cases.push_back({"OpSwitch column", {}, KELVOR_E_PARAMETER,
                         [v](uint32_t s) { return KELVOR_OpSwitch(s, 0, 0, 1, v, 0); }});
        cases.push_back({"OpSwitch channel", {"QL713H"}, KELVOR_E_PARAMETER,
                         [v](uint32_t s) { return KELVOR_OpSwitch(s, 0, 1, v, 1, 1); }});
    }
    // Channel 3 is refused on QL713H as well.
    cases.push_back({"OpSwitch channel 3", {"QL713H"}, KELVOR_E_PARAMETER,
                     [](uint32_t s) { return KELVOR_OpSwitch(s, 0, 1, 3, 1, 1); }});
    // QL713 answers switch kind 1 with KELVOR_E_NOT_SUPPORTED.
    cases.push_back({"OpSwitch channel on QL713", {"QL713"}, KELVOR_E_NOT_SUPPORTED,
                     [](uint32_t s) { return KELVOR_OpSwitch(s, 0, 1, 1, 1, 1); }});
    // Kinds other than 0 and 1 on QL713 and QL713H return 0, and because sendsNothing stays true,
    // they must also send nothing.
    for (int32_t kind : {2, -1, INT32_MIN, INT32_MAX})
        cases.push_back({"OpSwitch other kind", {"QL713", "QL713H"}, 0,
                         [kind](uint32_t s) { return KELVOR_OpSwitch(s, 0, kind, 1, 1, 1); }});
    // On binary models, slots 0 and 7 and the high values are refused with KELVOR_E_SLOT_NUMBER.
    for (uint32_t slot : {0u, 7u, 0x80000000u, UINT32_MAX})
        cases.push_back({"SetCardSN slot", binary, KELVOR_E_SLOT_NUMBER,
                         [slot](uint32_t s) { return KELVOR_SetCardSN(s, "12345678", "23", slot); }});
    // 9601 and 230400 are refused along with 0, 1 and UINT32_MAX; the accepted rates are those the
    // KELVOR_E_BAUD_RATE message lists.
    for (uint32_t rate : {0u, 1u, 9601u, 230400u, UINT32_MAX})
        cases.push_back({"SetBaudRate", {}, KELVOR_E_BAUD_RATE,
                         [rate](uint32_t s) { return KELVOR_SetBaudRate(s, rate); }});
    // 0 and 31 sit just outside the 1 to 30 range that the KELVOR_E_GPIB_ADDRESS message names.
    for (uint32_t address : {0u, 31u, 0x80000000u, UINT32_MAX})
        cases.push_back({"SetGPIBAddress", {}, KELVOR_E_GPIB_ADDRESS,
                         [address](uint32_t s) { return KELVOR_SetGPIBAddress(s, address); }});
    // 2 is the first value past modes 0 and 1.
    for (uint32_t mode : {2u, 0x80000000u, UINT32_MAX})
        cases.push_back({"SetLANMode", {}, KELVOR_E_LAN_MODE,
                         [mode](uint32_t s) { return KELVOR_SetLANMode(s, mode); }});
    // Kind 1 on models without an RF card is refused before the loop-back exchange.
    for (int32_t kind : {1})
        cases.push_back({"SPILoopTestInfo kind 1", {"QL712", "QL713"}, KELVOR_E_NOT_SUPPORTED,
                         [kind](uint32_t s) { int32_t v[21]; return KELVOR_SPILoopTestInfo(s, kind, v, nullptr); },
                         false});
    // Kind 3, negatives and INT32_MAX on binary models give KELVOR_E_SLOT_NUMBER and leave the
    // positions output at 1234.
    for (int32_t kind : {3, -1, INT32_MIN, INT32_MAX})
        cases.push_back({"SPILoopTestInfo kind", binary, KELVOR_E_SLOT_NUMBER,
                         [kind](uint32_t s) {
                             int32_t v[21];
                             int32_t positions = 1234;
                             int32_t status = KELVOR_SPILoopTestInfo(s, kind, v, &positions);
                             EXPECT_EQ(positions, 1234);
                             return status;
                         },
                         false});
    for (const char *model : kModels) {
        for (const Case &c : cases) {
            if (!c.models.empty() &&
                std::find(c.models.begin(), c.models.end(), model) == c.models.end())
                continue;
            SCOPED_TRACE(std::string(model) + " " + c.what);
            const uint32_t session = AddOpened(model);
            // One byte-frame reply for every write, so cases with sendsNothing false can finish
            // their exchange.
            visa.OnWritePrefix(kRes, "", Bytes({0x0B, 0, 3, 6, 0, 0}));
            EXPECT_EQ(c.call(session), c.expected);
            if (c.sendsNothing) {
                EXPECT_TRUE(Writes().empty());
            }
            EXPECT_TRUE(ExchangeLockIsFree());
        }
    }
    // Needs no instrument.
    for (int32_t rate : {0, -1, -9600, INT32_MIN, INT32_MAX})
        EXPECT_EQ(KELVOR_SetDriverBaudRate(rate), KELVOR_E_BAUD_RATE);
}

// Texts that are too long, not terminated where expected, or malformed.
TEST_F(HostileArgs, OverlongAndMalformedTexts) {
    const std::string huge(5000, '1');
    const std::string hugeLetters(5000, 'A');
    // A valid address followed by 4000 spaces must be refused, not trimmed.
    const std::string paddedIp = "192.168.1.20" + std::string(4000, ' ');
    for (const char *model : kModels) {
        SCOPED_TRACE(model);
        const uint32_t s = AddOpened(model);
        visa.OnWritePrefix(kRes, "", "1\n0\n");
        const bool scpi = IsScpi(model);
        // A 5000-character serial or hardware number is refused before anything is sent, each with
        // its own status.
        EXPECT_EQ(KELVOR_SetSN(s, huge.c_str(), "23"), KELVOR_E_SN_INPUT);
        EXPECT_EQ(KELVOR_SetSN(s, "12345678", huge.c_str()), KELVOR_E_HARDWARE_NUMBER);
        EXPECT_EQ(KELVOR_SetCardSN(s, huge.c_str(), "23", 1), KELVOR_E_SN_INPUT);
        EXPECT_EQ(KELVOR_SetCardSN(s, "12345678", huge.c_str(), 1), KELVOR_E_HARDWARE_NUMBER);
        if (scpi) {
            // Text-command models refuse a 15-digit hardware number.
            EXPECT_EQ(KELVOR_SetSN(s, "12345678", "123456789012345"), KELVOR_E_HARDWARE_NUMBER);
        } else {
            // Binary models also refuse a 20-digit hardware number, non-digits in either text and
            // a 20-digit serial.
            EXPECT_EQ(KELVOR_SetSN(s, "12345678", "12345678901234567890"),
                      KELVOR_E_HARDWARE_NUMBER);
            EXPECT_EQ(KELVOR_SetSN(s, "1234567a", "23"), KELVOR_E_SN_INPUT);
            EXPECT_EQ(KELVOR_SetSN(s, "12345678", "2x"), KELVOR_E_HARDWARE_NUMBER);
            EXPECT_EQ(KELVOR_SetSN(s, "99999999999999999999", "23"), KELVOR_E_SN_INPUT);
        }
        // All of these are refused: empty, over-long, padded, a 255 octet, a leading zero, a
        // trailing dot, an overflowing octet, dots only and a negative octet.
        for (const std::string &ip :
             {std::string(), huge, paddedIp, std::string("192.168.1.255"),
              std::string("192.168.1.010"), std::string("192.168.1.20."),
              std::string("192.168.1.99999999999999999999"), std::string("...."),
              std::string("192.168.1.-1")})
            EXPECT_EQ(KELVOR_SetIPAddress(s, ip.c_str()), KELVOR_E_BAD_IP) << ip.substr(0, 40);
        // Every refusal above happened before any write.
        EXPECT_TRUE(Writes().empty());

        // Paths that cannot be opened give KELVOR_E_UPDATE_FILE_OPEN with nothing sent, with or
        // without a callback.
        EXPECT_EQ(KELVOR_OnlineUpdate(s, huge.c_str()), KELVOR_E_UPDATE_FILE_OPEN);
        EXPECT_EQ(KELVOR_OnlineUpdateProgress(s, hugeLetters.c_str(), CancelAtOnce, nullptr),
                  KELVOR_E_UPDATE_FILE_OPEN);
        EXPECT_TRUE(Writes().empty());
        EXPECT_TRUE(ExchangeLockIsFree());
    }
    Guarded<char> size(10);
    // An unknown 5000-character name still yields 'Unknown' within 10 bytes.
    EXPECT_EQ(KELVOR_GetCardSize(hugeLetters.c_str(), size.get()), 0);
    EXPECT_STREQ(size.get(), "Unknown");
    EXPECT_TRUE(size.GuardsIntact());
    // A 5000-character pattern finds nothing and returns 0, and Connect to it reports the resource
    // as absent.
    EXPECT_EQ(KELVOR_FindRsrcEx(nullptr, huge.c_str(), nullptr), 0);
    EXPECT_EQ(KELVOR_Connect(huge.c_str(), nullptr), KELVOR_E_RESOURCE_NOT_PRESENT);
}

// Serial texts around the size of the command they travel in are sent whole or refused whole.
TEST_F(HostileArgs, SerialTextsAtTheCommandLimitAreNeverCut) {
    for (const char *model : {"QL711", "QL713B", "QL713H"}) {
        // Lengths from 4040 to 4100 in steps of 4 straddle 4069, where the 26-character command
        // prefix, the serial and the newline together reach 4096 bytes.
        for (size_t length = 4040; length <= 4100; length += 4) {
            SCOPED_TRACE(std::string(model) + " serial of " + std::to_string(length));
            const uint32_t s = Add(model);
            visa.OnWritePrefix(kRes, "", "1\n0\n");
            const std::string serial(length, '5');
            const int32_t status = KELVOR_SetSN(s, serial.c_str(), "23");
            const std::vector<std::string> writes = Writes();
            // The serial is either refused with nothing sent or sent whole with its newline; a cut
            // serial fails both branches.
            if (status == KELVOR_E_SN_INPUT) {
                EXPECT_TRUE(writes.empty());
            } else {
                ASSERT_FALSE(writes.empty());
                EXPECT_EQ(writes[0], ":SYSTem:IDENtify:BOARd:SN " + serial + "\n");
            }
            visa.ClearCalls();
            // UINT32_MAX is passed as the slot. Any write stays within 4096 bytes, and any write
            // carrying ':SN ' holds the whole serial followed by the newline.
            const int32_t cardStatus = KELVOR_SetCardSN(s, serial.c_str(), "23", UINT32_MAX);
            for (const std::string &written : Writes()) {
                EXPECT_LE(written.size(), 4096u);
                if (written.find(":SN ") != std::string::npos) {
                    EXPECT_NE(written.find(serial + "\n"), std::string::npos);
                }
            }
            // If nothing was sent, the serial must be the reason, so a slot status without writes
            // fails.
            if (Writes().empty()) {
                EXPECT_EQ(cardStatus, KELVOR_E_SN_INPUT);
            }
        }
    }
}

// Sizes of 0, 1 and huge on the exports that take a buffer size.
TEST_F(HostileArgs, BufferSizesAreHonoured) {
    // The KELVOR_E_VISA_API message is longer than 4 characters, so each size n > 0 gets n - 1
    // characters and a terminator.
    for (uint32_t n : {0u, 1u, 2u, 5u}) {
        SCOPED_TRACE(n);
        Guarded<char> text(n);
        EXPECT_EQ(KELVOR_ErrorCodeToMessage(KELVOR_E_VISA_API, text.get(), n), 0);
        EXPECT_TRUE(text.GuardsIntact());
        if (n == 0) {
            EXPECT_TRUE(text.Untouched());
        } else {
            EXPECT_EQ(std::strlen(text.get()), n - 1);
        }
    }
    // KELVOR_E_VISA_API - 1 is -10033, the first code below the table: status 0 and nothing
    // written.
    for (int32_t code : {INT32_MIN, KELVOR_E_VISA_API - 1}) {
        Guarded<char> text(99);
        EXPECT_EQ(KELVOR_ErrorCodeToMessage(code, text.get(), 99), 0);
        EXPECT_TRUE(text.Untouched());
    }
    // Codes above the table are refused and also write nothing.
    for (int32_t code : {INT32_MAX, 0, -9999}) {
        Guarded<char> text(99);
        EXPECT_EQ(KELVOR_ErrorCodeToMessage(code, text.get(), 99), KELVOR_E_ERROR_CODE);
        EXPECT_TRUE(text.Untouched());
    }
    // '1.1.2453' is 8 characters, so with its terminator it fills the 9 bytes exactly; any longer
    // text would hit the guard.
    Guarded<char> version(9);
    KELVOR_GetLibVersion(version.get());
    EXPECT_STREQ(version.get(), "1.1.2453");
    EXPECT_TRUE(version.GuardsIntact());

    for (const char *model : kModels) {
        SCOPED_TRACE(model);
        const uint32_t s = AddOpened(model);
        const bool scpi = IsScpi(model);
        // Identity and binary replies with every text as long as it can be.
        const std::string longField(300, 'X');
        // Four 300-character fields make a 1204-byte identity reply: 1200 characters plus three
        // commas and a newline.
        visa.OnWrite(kRes, "*IDN?\n", longField + "," + longField + "," + longField + "," +
                                          longField + "\n");
        // Binary models get a 400-byte frame for every other write: 4 bytes followed by 396 bytes
        // of 0x7F.
        if (!scpi) visa.OnWritePrefix(kRes, "", Bytes({0x0B, 0, 0x99, 0x99}) + std::string(396, '\x7F'));
        // Sizes 0, 1, 2 and 7 face replies far longer than that. Only the guards must stay
        // unchanged, and with 0 nothing at all may change.
        for (uint64_t n : {0ull, 1ull, 2ull, 7ull}) {
            SCOPED_TRACE(n);
            Guarded<char> a(n), b(n), c(n), d(n);
            KELVOR_GetDeviceInfo(s, a.get(), b.get(), c.get(), d.get(), n);
            for (auto *g : {&a, &b, &c, &d}) {
                EXPECT_TRUE(g->GuardsIntact());
                if (n == 0) {
                    EXPECT_TRUE(g->Untouched());
                }
            }
            Guarded<char> fw(n);
            KELVOR_GetSWVersion(s, fw.get(), n);
            EXPECT_TRUE(fw.GuardsIntact());
            if (n == 0) {
                EXPECT_TRUE(fw.Untouched());
            }
            Guarded<char> selfTest(n);
            // The size is narrowed to uint32_t here because SelfTest takes that type.
            KELVOR_SelfTest(s, 0, selfTest.get(), static_cast<uint32_t>(n));
            EXPECT_TRUE(selfTest.GuardsIntact());
            if (n == 0) {
                EXPECT_TRUE(selfTest.Untouched());
            }
        }
        // GetSN: a count of 0 writes nothing; a small count writes at most that many.
        for (uint64_t n : {0ull, 1ull, 2ull}) {
            Guarded<int32_t> serials(n);
            KELVOR_GetSN(s, serials.get(), n);
            EXPECT_TRUE(serials.GuardsIntact()) << n;
            if (n == 0) {
                EXPECT_TRUE(serials.Untouched());
            }
        }
        Guarded<int32_t> serials(30);
        // A count of UINT64_MAX with 30 elements supplied: the guards must hold, so writes stay
        // within 30 elements whatever the count says.
        KELVOR_GetSN(s, serials.get(), UINT64_MAX);
        EXPECT_TRUE(serials.GuardsIntact());
        // GetLastError: sizes 0 and 1.
        Guarded<char> none(0);
        EXPECT_EQ(KELVOR_GetLastError(s, none.get(), 0), 0);
        EXPECT_TRUE(none.Untouched());
        Guarded<char> one(1);
        // Size 1 gets only the terminator.
        EXPECT_EQ(KELVOR_GetLastError(s, one.get(), 1), 0);
        EXPECT_TRUE(one.GuardsIntact());
        EXPECT_EQ(one.get()[0], '\0');
        // OpMatrix with a huge count reads no further than the card's pattern.
        std::vector<uint32_t> words(kelvor::kMaxPatternWords, 0);
        words[0] = 1;
        visa.OnWritePrefix(kRes, "", "1\n0\n");
        // Any status of -1 or above passes, which rules out the library's error codes at -10000
        // and below.
        EXPECT_GE(KELVOR_OpMatrix(s, 0, words.data(), UINT32_MAX), -1);
        EXPECT_TRUE(ExchangeLockIsFree());
    }
}

// ---------------------------------------------------------------------------------------------
// A hostile instrument: every write is answered with the same over-long or all-bits-set reply.
// Every export runs on every model with buffers of exactly the stated sizes.

TEST_F(HostileArgs, HostileRepliesStayInsideTheStatedBuffers) {
    // A 300-byte image, so both update exports have a real file to send.
    const std::string image = WriteImage(300);
    for (const HostileReply &reply : HostileReplies()) {
        for (const char *model : kModels) {
            // Each reply is tried on a fresh instrument and on one whose card 0 was first opened
            // normally.
            for (bool openedFirst : {false, true}) {
                SCOPED_TRACE(std::string(model) + ", reply: " + reply.what +
                             (openedFirst ? ", card opened normally first" : ""));
                const uint32_t s = openedFirst ? AddOpened(model) : Add(model);
                visa.OnWritePrefix(kRes, "", reply.bytes);

                for (int32_t card : {0, 1, 2}) {
                    // Without a normal open, Init and the open calls themselves run against the
                    // hostile reply; card indices 1 and 2 are tried too.
                    if (!openedFirst) {
                        if (card == 0) KELVOR_Init(s, 0);
                        Guarded<int32_t> opened(1);
                        KELVOR_OpenSpecifiedCard(s, card, opened.get());
                        EXPECT_TRUE(opened.GuardsIntact());
                    }
                    Guarded<char> name(10);
                    KELVOR_GetCardType(s, static_cast<uint32_t>(card), name.get());
                    EXPECT_TRUE(name.GuardsIntact());
                }
                Guarded<int32_t> mode(1);
                KELVOR_GetControlMode(s, mode.get());
                EXPECT_TRUE(mode.GuardsIntact());
                // Only returning is required for the extreme mode value.
                KELVOR_SetControlMode(s, INT32_MIN);

                // The largest pattern, with every bit set.
                std::vector<uint32_t> allSet(kelvor::kMaxPatternWords, 0xFFFFFFFF);
                KELVOR_OpMatrix(s, 0, allSet.data(), static_cast<uint32_t>(allSet.size()));
                KELVOR_OpSwitch(s, 0, 0, 1, 1, 1);
                KELVOR_OpSwitch(s, 0, 1, 1, 1, 1);
                KELVOR_Clear(s, 0);

                Guarded<int32_t> count(1);
                Guarded<uint32_t> words(4);
                KELVOR_GetPointState(s, count.get(), words.get());
                EXPECT_TRUE(count.GuardsIntact());
                EXPECT_TRUE(words.GuardsIntact());
                // 712 bytes, the same state buffer the null-pointer cases use.
                Guarded<uint8_t> states(712);
                KELVOR_GetRelayPosition(s, 0, count.get(), states.get());
                EXPECT_TRUE(states.GuardsIntact());

                Guarded<char> modelText(16), vendor(16), serial(16), firmware(16);
                KELVOR_GetDeviceInfo(s, modelText.get(), vendor.get(), serial.get(), firmware.get(), 16);
                for (auto *g : {&modelText, &vendor, &serial, &firmware}) EXPECT_TRUE(g->GuardsIntact());
                // Sized from the model's slot count, as SlotsOf gives it.
                Guarded<char> hw(static_cast<size_t>(SlotsOf(model) + 1) * 10);
                KELVOR_GetHWVersion(s, hw.get());
                EXPECT_TRUE(hw.GuardsIntact());
                Guarded<char> sw(16);
                KELVOR_GetSWVersion(s, sw.get(), 16);
                EXPECT_TRUE(sw.GuardsIntact());
                Guarded<int32_t> serials(30);
                KELVOR_GetSN(s, serials.get(), 30);
                EXPECT_TRUE(serials.GuardsIntact());
                // A second, shorter count checks that GetSN honours 2 as well as 30.
                Guarded<int32_t> twoSerials(2);
                KELVOR_GetSN(s, twoSerials.get(), 2);
                EXPECT_TRUE(twoSerials.GuardsIntact());
                KELVOR_SetSN(s, "12345678", "23");
                KELVOR_SetCardSN(s, "12345678", "23", 1);

                Guarded<int32_t> value(1);
                KELVOR_GetBaudRate(s, value.get());
                EXPECT_TRUE(value.GuardsIntact());
                KELVOR_SetBaudRate(s, 115200);
                KELVOR_GetGPIBAddress(s, value.get());
                EXPECT_TRUE(value.GuardsIntact());
                KELVOR_SetGPIBAddress(s, 30);
                KELVOR_GetLANMode(s, value.get());
                EXPECT_TRUE(value.GuardsIntact());
                KELVOR_SetLANMode(s, 1);
                KELVOR_SetIPAddress(s, "192.168.1.254");
                // 1024 bytes for the address text; the guards must still hold against 8000-byte
                // replies.
                Guarded<char> ip(1024);
                KELVOR_GetCOMMIPAddr(s, ip.get());
                EXPECT_TRUE(ip.GuardsIntact());

                // Self-test and loop-back for kinds 0, 1 and 2, each with a 64-byte and a
                // 1024-byte text buffer.
                for (int32_t kind : {0, 1, 2}) {
                    SCOPED_TRACE(kind);
                    Guarded<char> text(64);
                    KELVOR_SelfTest(s, kind, text.get(), 64);
                    EXPECT_TRUE(text.GuardsIntact());
                    Guarded<char> wide(1024);
                    KELVOR_SelfTest(s, kind, wide.get(), 1024);
                    EXPECT_TRUE(wide.GuardsIntact());
                    // 21 loop-back values and one position count.
                    Guarded<int32_t> values(21), positions(1);
                    KELVOR_SPILoopTestInfo(s, kind, values.get(), positions.get());
                    EXPECT_TRUE(values.GuardsIntact());
                    EXPECT_TRUE(positions.GuardsIntact());
                }
                // 22 presence entries and one slot count.
                Guarded<int32_t> present(22), slots(1);
                KELVOR_BoardInPlaceInfo(s, present.get(), slots.get());
                EXPECT_TRUE(present.GuardsIntact());
                EXPECT_TRUE(slots.GuardsIntact());
                Guarded<int32_t> counters(KELVOR_MAX_RELAY_COUNTERS), counterCount(1);
                KELVOR_GetRelayCount(s, 0, counterCount.get(), counters.get());
                EXPECT_TRUE(counters.GuardsIntact());
                EXPECT_TRUE(counterCount.GuardsIntact());
                KELVOR_ResetAllRelayCount(s);
                // Extreme relay indices must be handled without a crash.
                KELVOR_ResetSpecifeidRelayCount(s, INT32_MIN, INT32_MIN);
                KELVOR_ResetSpecifeidRelayCount(s, INT32_MAX, -1);

                Guarded<char> lastError(256);
                KELVOR_GetLastError(s, lastError.get(), 256);
                EXPECT_TRUE(lastError.GuardsIntact());
                KELVOR_OnlineUpdate(s, image.c_str());
                KELVOR_OnlineUpdateProgress(s, image.c_str(), CancelAtOnce, nullptr);

                // Whatever was answered, every frame and text the library wrote stayed within the
                // largest frame any operation builds.
                const std::vector<std::string> writes = Writes();
                // More than 20 writes show that the exports actually reached the instrument rather
                // than all failing early.
                EXPECT_GT(writes.size(), 20u);
                // Every write stays within 4096 bytes.
                for (const std::string &written : writes) EXPECT_LE(written.size(), 4096u);
                EXPECT_TRUE(ExchangeLockIsFree());
            }
        }
    }
}

// Discovery with more instruments than the list holds, and a descriptor that is too long.
TEST_F(HostileArgs, DiscoveryListStaysWithinThirtyTwoEntries) {
    visa.Reset();
    kelvor::ResetInstrumentTableForTesting();
    // Added before all the others, so it would be entry 0 if it were kept.
    visa.AddResource("USB0::0x1::0x2::" + std::string(80, 'L') + "::INSTR", "VM,QL712,1,1\n");
    // 40 instruments whose identity reply has a 40-character first field and a 30-character model,
    // unlike 'VM,QL712'.
    for (int i = 0; i < 40; ++i)
        visa.AddResource("USB0::0x1::0x2::N" + std::to_string(i) + "::INSTR",
                         std::string(40, 'V') + "," + std::string(30, 'Q') + ",1,1\n");
    // 40 matching instruments, more than the 32-entry list holds.
    for (int i = 0; i < 40; ++i)
        visa.AddResource("USB0::0x1::0x2::M" + std::to_string(i) + "::INSTR", "VM,QL712,1,1\n");
    // Exactly 32 entries between guards, so a 33rd entry would hit the trailing guard.
    Guarded<KELVOR_InstrumentListEntry> list(32);
    Guarded<int32_t> count(1);
    EXPECT_EQ(KELVOR_FindRsrc(list.get(), count.get()), 0);
    // M32 to M39 are dropped once 32 entries are found.
    EXPECT_EQ(*count.get(), 32);
    EXPECT_TRUE(list.GuardsIntact());
    EXPECT_TRUE(count.GuardsIntact());
    // The long descriptor and the foreign instruments were skipped: entries are M0..M31.
    for (int i = 0; i < 32; ++i)
        EXPECT_EQ(std::string(list.get()[i].resourceName),
                  "USB0::0x1::0x2::M" + std::to_string(i) + "::INSTR");
}

}  // namespace

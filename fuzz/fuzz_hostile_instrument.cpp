// A hostile instrument: whatever the library writes, the replies come from the fuzz input.
// Every export that talks to an instrument runs in turn on the chosen model, each seeing the
// same replies from the start (one per read), with every caller buffer between guard bytes.
//
// Input: byte 0 the model, byte 1 options (bit 0: card 0 opened normally first; bits 1-2: the
// firmware version in the record), then the replies separated by 1E 1F.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "fuzz_support.h"
#include "kelvor.h"

using namespace fuzz_support;

namespace {

// The path is a function-local static, so it survives from one fuzz input to the next. It is
// shared by ImagePath and by RemoveImage, which runs at exit.
std::string &ImagePathStorage() {
    static std::string path;
    return path;
}

void RemoveImage() { unlink(ImagePathStorage().c_str()); }

// A 300-byte firmware image in a scratch file, removed when the process ends.
std::string ImagePath() {
    std::string &path = ImagePathStorage();
    // The file is created only once per process. LLVMFuzzerInitialize makes the first call, so no
    // input pays for it.
    if (path.empty()) {
        char name[] = "/tmp/kelvor-fuzz-image-XXXXXX";
        int fd = mkstemp(name);
        Require(fd >= 0, "a scratch image file");
        unsigned char bytes[300];
        // The bytes run 0 to 255 and then wrap to 0 to 43, because the index is cast to unsigned
        // char.
        for (size_t i = 0; i < sizeof bytes; ++i) bytes[i] = static_cast<unsigned char>(i);
        Require(write(fd, bytes, sizeof bytes) == static_cast<ssize_t>(sizeof bytes),
                "image written");
        close(fd);
        path = name;
        std::atexit(RemoveImage);
    }
    return path;
}

// The progress callback returns 0 until some progress is reported, then 1 from then on. This makes
// the update with progress stop after its first block.
int32_t CancelAfterOneBlock(uint64_t done, uint64_t, void *) { return done > 0 ? 1 : 0; }

struct Firmware {
    uint16_t major, minor;
};
// The record's firmware version is chosen by bits 1-2 of the option byte, through (options >> 1) %
// 4.
const Firmware kFirmwares[] = {{3, 6}, {3, 5}, {2, 3}, {0x10, 0}};

void RunEverything(uint32_t s, const char *model, const std::vector<std::string> &replies) {
    const int slots = SlotsOf(model);
    // Each step starts from the first reply again.
    auto step = [&]() { Script(replies); };

    step();
    KELVOR_Init(s, 0);
    // Cards 0 to 2 are opened and named on every model, including card numbers a model may not
    // have.
    for (int32_t card = 0; card < 3; ++card) {
        step();
        Guarded<int32_t> opened(1);
        KELVOR_OpenSpecifiedCard(s, card, opened.get());
        opened.Check("KELVOR_OpenSpecifiedCard");
        Guarded<char> name(10);
        KELVOR_GetCardType(s, static_cast<uint32_t>(card), name.get());
        name.Check("KELVOR_GetCardType");
    }
    step();
    Guarded<int32_t> mode(1);
    KELVOR_GetControlMode(s, mode.get());
    mode.Check("KELVOR_GetControlMode");
    step();
    KELVOR_SetControlMode(s, 1);

    // Every word is all ones, so every crosspoint is set and the pattern has the largest length
    // accepted.
    static uint32_t allSet[kelvor::kMaxPatternWords];
    std::memset(allSet, 0xFF, sizeof allSet);
    step();
    KELVOR_OpMatrix(s, 0, allSet, kelvor::kMaxPatternWords);
    // This sets bits 0 and 2 of word 0, bit 31 of word 1 and bit 0 of word 3. It is sent to each
    // of the three cards.
    const uint32_t few[4] = {0x00000005u, 0x80000000u, 0, 1};
    for (int32_t card = 0; card < 3; ++card) {
        step();
        KELVOR_OpMatrix(s, card, few, 4);
    }
    step();
    KELVOR_OpSwitch(s, 0, 0, 1, 1, 1);
    step();
    KELVOR_OpSwitch(s, 0, 1, 1, 1, 1);
    step();
    KELVOR_OpSwitch(s, 1, 1, 0, 0, 1);
    step();
    KELVOR_Clear(s, 0);

    step();
    Guarded<int32_t> count(1);
    Guarded<uint32_t> words(4);
    KELVOR_GetPointState(s, count.get(), words.get());
    count.Check("KELVOR_GetPointState count");
    words.Check("KELVOR_GetPointState words");
    step();
    // There are 712 relay states.
    Guarded<uint8_t> states(712);
    KELVOR_GetRelayPosition(s, 0, count.get(), states.get());
    count.Check("KELVOR_GetRelayPosition count");
    states.Check("KELVOR_GetRelayPosition states");

    step();
    Guarded<char> modelText(16), vendor(16), serial(16), firmware(16);
    KELVOR_GetDeviceInfo(s, modelText.get(), vendor.get(), serial.get(), firmware.get(), 16);
    modelText.Check("KELVOR_GetDeviceInfo model");
    vendor.Check("KELVOR_GetDeviceInfo vendor");
    serial.Check("KELVOR_GetDeviceInfo serial");
    firmware.Check("KELVOR_GetDeviceInfo firmware");
    step();
    // The buffer holds ten characters for each slot plus one more. With 4 slots it is 50.
    Guarded<char> hw(static_cast<size_t>(slots + 1) * 10);
    KELVOR_GetHWVersion(s, hw.get());
    hw.Check("KELVOR_GetHWVersion");
    step();
    Guarded<char> sw(6);
    KELVOR_GetSWVersion(s, sw.get(), 6);
    sw.Check("KELVOR_GetSWVersion");
    step();
    Guarded<int32_t> serials(30);
    KELVOR_GetSN(s, serials.get(), 30);
    serials.Check("KELVOR_GetSN");
    step();
    // The same query is repeated with room for only two serial numbers.
    Guarded<int32_t> twoSerials(2);
    KELVOR_GetSN(s, twoSerials.get(), 2);
    twoSerials.Check("KELVOR_GetSN, two");
    step();
    KELVOR_SetSN(s, "12345678", "23");
    step();
    KELVOR_SetCardSN(s, "12345678", "23", 1);

    step();
    Guarded<int32_t> value(1);
    KELVOR_GetBaudRate(s, value.get());
    value.Check("KELVOR_GetBaudRate");
    step();
    KELVOR_SetBaudRate(s, 115200);
    step();
    KELVOR_GetGPIBAddress(s, value.get());
    value.Check("KELVOR_GetGPIBAddress");
    step();
    KELVOR_SetGPIBAddress(s, 30);
    step();
    KELVOR_GetLANMode(s, value.get());
    value.Check("KELVOR_GetLANMode");
    step();
    KELVOR_SetLANMode(s, 0);
    step();
    KELVOR_SetIPAddress(s, "192.168.1.254");
    step();
    Guarded<char> ip(1024);
    KELVOR_GetCOMMIPAddr(s, ip.get());
    ip.Check("KELVOR_GetCOMMIPAddr");

    for (int32_t kind = 0; kind < 3; ++kind) {
        step();
        Guarded<char> text(64);
        KELVOR_SelfTest(s, kind, text.get(), 64);
        text.Check("KELVOR_SelfTest");
        step();
        Guarded<int32_t> values(21), positions(1);
        KELVOR_SPILoopTestInfo(s, kind, values.get(), positions.get());
        values.Check("KELVOR_SPILoopTestInfo values");
        positions.Check("KELVOR_SPILoopTestInfo positions");
    }
    step();
    Guarded<int32_t> present(22), presentSlots(1);
    KELVOR_BoardInPlaceInfo(s, present.get(), presentSlots.get());
    present.Check("KELVOR_BoardInPlaceInfo values");
    presentSlots.Check("KELVOR_BoardInPlaceInfo slots");

    step();
    Guarded<int32_t> counters(KELVOR_MAX_RELAY_COUNTERS), counterCount(1);
    KELVOR_GetRelayCount(s, 0, counterCount.get(), counters.get());
    counters.Check("KELVOR_GetRelayCount values");
    counterCount.Check("KELVOR_GetRelayCount count");
    step();
    KELVOR_ResetAllRelayCount(s);
    step();
    KELVOR_ResetSpecifeidRelayCount(s, 2, 17);

    step();
    Guarded<char> lastError(256);
    KELVOR_GetLastError(s, lastError.get(), 256);
    lastError.Check("KELVOR_GetLastError");
    // Beyond the guard bytes, the text must also hold a NUL within its 256 characters.
    Require(lastError.Terminated(256), "last error terminated");

    const std::string image = ImagePath();
    step();
    KELVOR_OnlineUpdate(s, image.c_str());
    step();
    // The callback above cancels this update after one block.
    KELVOR_OnlineUpdateProgress(s, image.c_str(), CancelAfterOneBlock, nullptr);

    // The pass-through exports hand the replies to the caller as they are.
    step();
    Guarded<uint8_t> raw(64);
    Guarded<uint32_t> returned(1);
    KELVOR_viRead(s, raw.get(), 64, returned.get());
    raw.Check("KELVOR_viRead");
    returned.Check("KELVOR_viRead count");
    // Beyond the guard bytes, the count returned must not exceed the 64 bytes given.
    Require(*returned.get() <= 64, "viRead count within the buffer");
    step();
    Guarded<int32_t> number(1);
    KELVOR_viQueryf(s, "*IDN?\n", "%d", number.get());
    number.Check("KELVOR_viQueryf");
    // After the whole run, every write is checked against 4096 bytes.
    RequireWritesWithin(4096);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    InitializeOnce();
    ImagePath();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Input input(data, size);
    const char *model = kModels[input.Byte() % kModelCount];
    const uint8_t options = input.Byte();
    // Bits above bit 2 shift in too, but % 4 leaves only bits 1-2 to choose the firmware.
    const Firmware firmware = kFirmwares[(options >> 1) % 4];
    const std::vector<std::string> replies = SplitReplies(input.Rest());

    ResetAll();
    const uint32_t session = Install(model, firmware.major, firmware.minor).session;
    // With bit 0 set, card 0 is opened normally before any scripted replies are used.
    if (options & 1) OpenCardNormally(session, model);
    RunEverything(session, model, replies);
    return 0;
}

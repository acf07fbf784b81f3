// Instrument replies, one parser at a time. Input: byte 0 chooses the routine, byte 1 the model
// and options, the rest is the instrument's replies separated by 1E 1F, served one per read.
// Routines: identity replies (search and connect), the error-queue text, the route reply
// (answer and error count), point-state and relay-position replies, relay-counter lists, LAN
// mode / GPIB address / IP address / control mode replies, decimal replies of the self tests
// and serial numbers, hardware-version copies and device information, and the binary reply
// frames of card open, board presence, loop-back, baud rate and serial numbers.
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "kelvor.h"
#include "session/discovery.h"
#include "session/transport.h"
#include "switching/switching.h"

using namespace fuzz_support;

namespace {

// The three text-command models, the same names IsScpi accepts; the routines pick one with options
// % 3, so the option byte's low bits choose the model.
const char *const kScpiModels[] = {"QL711", "QL713B", "QL713H"};
// The binary-frame models; FuzzDiagnostics picks from these with options % 4 when bit 0x20 of the
// options is set.
const char *const kBinaryModels[] = {"QL710", "QL710B", "QL712", "QL713"};

// What the first read of a text query hands over: up to 1024 bytes of the first reply, as text
// (up to its first NUL).
std::string_view FirstRead(const std::vector<std::string> &replies) {
    // Trims the first reply to what a single read of kMaxReadSize bytes returns, then cuts it at
    // its first NUL. replies[0] always exists because SplitReplies always appends a final piece.
    std::string_view first = std::string_view(replies[0]).substr(0, kelvor::kMaxReadSize);
    return first.substr(0, first.find('\0'));
}

// Firmware version handed to Install, which stores it in the record. Card open and the self tests
// choose layouts from it.
struct Firmware {
    uint16_t major, minor;
};
// 3.06 (extended layouts), 3.05 (short layouts on QL710/QL710B), 2.03 (no loop-back), 0.00.
const Firmware kFirmwares[] = {{3, 6}, {3, 5}, {2, 3}, {0, 0}};

// Checks identity parsing in two ways: SplitIdentityReply on every reply, then a full search whose
// three resources answer replies 0 to 2, followed by a connect to the first instrument listed.
void FuzzIdentity(const std::vector<std::string> &replies) {
    // Direct: the fields the search keeps.
    for (const std::string &reply : replies) {
        kelvor::IdentityFields fields = kelvor::SplitIdentityReply(reply);
        if (fields.valid) {
            Require(fields.manufacturer.size() <= 49 && fields.model.size() <= 19,
                    "identity fields within their sizes");
            // A valid split has a comma, so find never returns npos here. The manufacturer is
            // exactly the text before the first comma, so its length equals that comma's position.
            Require(reply.find(',') == fields.manufacturer.size(),
                    "manufacturer ends at the first comma");
        }
    }
    // A search over three resources answering the first three replies, then a connect whose
    // error-queue clearing reads the others.
    const char *const names[] = {"USB0::0x1AB1::0x0E11::A::INSTR", "ASRL3::INSTR",
                                 "TCPIP0::192.168.1.20::inst0::INSTR"};
    // Empties the scripted bus and the instrument table, so no resource or record left by an
    // earlier input takes part in this search.
    ResetAll();
    size_t accepted = 0;
    for (size_t i = 0; i < 3; ++i) {
        // A missing reply becomes an empty identity. It fails the split and never raises accepted.
        std::string identity = i < replies.size() ? replies[i] : std::string();
        Visa().AddResource(names[i], identity);
        // Each identity is cut to kIdentityReplySize bytes before it is split. A resource counts
        // only when the cut reply is valid and names an accepted maker, and that count bounds the
        // search's result below.
        kelvor::IdentityFields fields = kelvor::SplitIdentityReply(
            std::string_view(identity).substr(0, kelvor::kIdentityReplySize));
        if (fields.valid && kelvor::IsAcceptedManufacturer(fields.manufacturer)) ++accepted;
    }
    // The list holds kMaxInstruments entries and the count one entry, both between guard bytes, so
    // any write beyond them aborts at Check.
    Guarded<KELVOR_InstrumentListEntry> list(kelvor::kMaxInstruments);
    Guarded<int32_t> count(1);
    const int32_t status = KELVOR_FindRsrc(list.get(), count.get());
    list.Check("KELVOR_FindRsrc list");
    count.Check("KELVOR_FindRsrc count");
    // The bound on the count is only checked for a completed search. On a negative status the
    // header says the list is not written.
    if (status < 0) return;
    Require(*count.get() >= 0 && static_cast<size_t>(*count.get()) <= accepted,
            "only instruments of an accepted maker are listed");
    // Each listed name must hold a NUL inside its 64 bytes. Otherwise copying it into name below
    // would read past the entry.
    for (int32_t i = 0; i < *count.get(); ++i) {
        const KELVOR_InstrumentListEntry &entry = list.get()[i];
        Require(std::memchr(entry.resourceName, '\0', sizeof entry.resourceName) != nullptr,
                "listed resource name terminated");
    }
    if (*count.get() > 0) {
        const std::string name = list.get()[0].resourceName;
        std::vector<std::string> rest;
        // Replies from index 3 on become the script of the connected resource. On text models the
        // connect's error-queue clearing reads them.
        for (size_t i = 3; i < replies.size(); ++i) rest.push_back(replies[i]);
        Script(rest, name.c_str());
        Guarded<uint32_t> session(1);
        KELVOR_Connect(name.c_str(), session.get());
        session.Check("KELVOR_Connect");
        RequireWritesWithin(4096, name.c_str());
    }
}

// Gives ExtractErrorText the first reply and a buffer sized by the option byte, 0 to 255. The same
// replies then drive a checked write, and the stored error is read back at the same size.
void FuzzErrorQueue(uint8_t options, const std::vector<std::string> &replies) {
    // The extraction itself, into a buffer of 0..255 bytes.
    const size_t size = options;
    // A size of 0 gives a buffer made only of guard bytes, so any write at all aborts at Check.
    Guarded<char> text(size);
    kelvor::ExtractErrorText(replies[0].c_str(), text.get(), size);
    text.Check("ExtractErrorText");
    if (size > 0) {
        Require(text.Terminated(size), "error text terminated");
        // c_str() ends the reply at its first NUL, so the extracted text must occur in that
        // leading part. An empty text passes, since strstr finds it at the start.
        Require(std::strstr(replies[0].c_str(), text.get()) != nullptr,
                "the error text is a piece of the reply");
    }
    // Through a checked write (count, drain) and the last-error query.
    const char *model = kScpiModels[options % 3];
    ResetAll();
    const uint32_t session = Install(model).session;
    Script(replies);
    // The header says this sends the reset, then "*OPC?" and an error-count check. The scripted
    // replies answer those reads, and a reported error leaves text for GetLastError.
    KELVOR_ResetSpecifeidRelayCount(session, 1, 1);
    RequireWritesWithin(4096);
    // The same size as the extraction buffer. The header says a size of 0 writes nothing but still
    // clears the stored text.
    Guarded<char> lastError(size);
    KELVOR_GetLastError(session, lastError.get(), static_cast<uint32_t>(size));
    lastError.Check("KELVOR_GetLastError");
    if (size > 0) Require(lastError.Terminated(size), "last error terminated");
}

void FuzzRouteReply(uint8_t options, const std::vector<std::string> &replies) {
    const char *model = kScpiModels[options % 3];
    ResetAll();
    const uint32_t session = Install(model).session;
    // Card open queues its own reply and empties the script afterwards, so the route exchange
    // below starts from replies[0].
    OpenCardNormally(session, model);
    Script(replies);
    static char route[kelvor::kFullRouteTextSize];
    kelvor::TextBuilder(route).Append(":ROUTe:CLOSe:RELAystate:Reset\n:ROUTe:CLOSe (@1!1)\n");
    // Bit 2 set gives 256 bytes. Otherwise the size is 1 + (options >> 3), which is 1 to 32; for
    // options 0x40 it is 1 + 8 = 9.
    const size_t errorSize = (options >> 2) % 2 ? 256 : 1 + (options >> 3);
    Guarded<char> errorText(errorSize);
    const int32_t status =
        kelvor::SendRouteCommand(session, route, sizeof route, errorText.get(), errorSize);
    errorText.Check("SendRouteCommand error text");
    // The only statuses allowed are success, send failure, receive failure and instrument error.
    // Any other value aborts.
    Require(status == 0 || status == KELVOR_E_SEND_FAIL || status == KELVOR_E_RECEIVE_FAIL ||
                status == KELVOR_E_INSTRUMENT_ERROR,
            "route status");
    RequireWritesWithin(4096);
    // The same through the export.
    Script(replies);
    // Under the header's layout (bit p % 32 of words[p / 32]), these words close crosspoints 0, 2,
    // 63 and 96.
    const uint32_t words[4] = {0x00000005u, 0x80000000u, 0, 1};
    KELVOR_OpMatrix(session, 0, words, 4);
    Guarded<char> lastError(256);
    // Drains whatever error text the OpMatrix call stored, using the 256 bytes the header says
    // always hold it whole.
    KELVOR_GetLastError(session, lastError.get(), 256);
    lastError.Check("KELVOR_GetLastError");
    RequireWritesWithin(4096);
}

void FuzzRelayStates(uint8_t options, const std::vector<std::string> &replies) {
    const char *model = kScpiModels[options % 3];
    ResetAll();
    const uint32_t session = Install(model).session;
    // Option bit 0x10 opens card 0 first. Without it the card has no geometry, and the header says
    // the point state writes no words and the relay query covers relay 1 alone.
    if (options & 0x10) OpenCardNormally(session, model);
    Script(replies);
    Guarded<int32_t> count(1);
    // Four words and 712 bytes are the most the header allows these two queries to write. Guard
    // bytes catch anything beyond.
    Guarded<uint32_t> words(4);
    KELVOR_GetPointState(session, count.get(), words.get());
    count.Check("KELVOR_GetPointState count");
    words.Check("KELVOR_GetPointState words");
    // Re-queues the same replies, so the relay-position query also parses them from the start.
    Script(replies);
    Guarded<uint8_t> states(712);
    KELVOR_GetRelayPosition(session, 0, count.get(), states.get());
    count.Check("KELVOR_GetRelayPosition count");
    states.Check("KELVOR_GetRelayPosition states");
}

void FuzzRelayCounters(uint8_t options, const std::vector<std::string> &replies) {
    const char *model = kScpiModels[options % 3];
    ResetAll();
    const uint32_t session = Install(model).session;
    if (options & 0x10) OpenCardNormally(session, model);
    Script(replies);
    Guarded<int32_t> count(1);
    // 712 entries, the most GetRelayCount ever writes.
    Guarded<int32_t> values(KELVOR_MAX_RELAY_COUNTERS);
    const int32_t status = KELVOR_GetRelayCount(session, 0, count.get(), values.get());
    count.Check("KELVOR_GetRelayCount count");
    values.Check("KELVOR_GetRelayCount values");
    // On success the count must fit the array. The -1 that text models report for an empty reply
    // also passes.
    if (status == 0)
        Require(*count.get() <= KELVOR_MAX_RELAY_COUNTERS, "counter count within the array");
    Script(replies);
    // A query-then-check exchange driven by the same replies. Its write lengths are checked.
    KELVOR_ResetAllRelayCount(session);
    RequireWritesWithin(4096);
}

void FuzzCommSettings(uint8_t options, const std::vector<std::string> &replies) {
    const char *model = kScpiModels[options % 3];
    ResetAll();
    const uint32_t session = Install(model).session;
    Guarded<int32_t> value(1);
    Script(replies);
    const int32_t lan = KELVOR_GetLANMode(session, value.get());
    value.Check("KELVOR_GetLANMode");
    // A successful LAN-mode read must come from exactly one of the two replies, line feed
    // included, and give the matching value. "LAN_Mode:AutoIP" without "\n" must fail.
    if (lan == 0) {
        // Only the two exact replies name a mode.
        const std::string_view first = FirstRead(replies);
        Require((first == "LAN_Mode:AutoIP\n" && *value.get() == 1) ||
                    (first == "LAN_Mode:ManualIP\n" && *value.get() == 0),
                "LAN mode only from its two replies");
    }
    Script(replies);
    KELVOR_GetGPIBAddress(session, value.get());
    value.Check("KELVOR_GetGPIBAddress");
    Script(replies);
    KELVOR_GetControlMode(session, value.get());
    value.Check("KELVOR_GetControlMode");
    Script(replies);
    Guarded<char> ip(1024);
    // On success the copy must equal the first read cut to 1023 characters, with its NUL inside
    // the 1024 bytes.
    if (KELVOR_GetCOMMIPAddr(session, ip.get()) == 0) {
        Require(ip.Terminated(1024), "IP text terminated");
        const std::string_view first = FirstRead(replies);
        Require(std::string_view(ip.get()) == first.substr(0, 1023),
                "the IP text is the reply, cut to the buffer");
    }
    // Checked outside the if, so the guards are tested whether the query succeeded or failed.
    ip.Check("KELVOR_GetCOMMIPAddr");
    Script(replies);
    // The setters mostly write without reading. Their command lengths are bounded below.
    KELVOR_SetIPAddress(session, "192.168.1.20");
    KELVOR_SetGPIBAddress(session, 7);
    KELVOR_SetLANMode(session, 1);
    RequireWritesWithin(4096);
}

void FuzzDiagnostics(uint8_t options, const std::vector<std::string> &replies) {
    // Bit 0x20 clear selects a text model. Bits 2 and 3 select the firmware, bit 0x10 opens card
    // 0, and the top two bits mod 3 give the test kind: 0x40 gives 1, 0x80 gives 2, 0xC0 gives 0.
    const bool scpi = (options & 0x20) == 0;
    const char *model = scpi ? kScpiModels[options % 3] : kBinaryModels[options % 4];
    const Firmware firmware = kFirmwares[(options >> 2) % 4];
    ResetAll();
    const uint32_t session = Install(model, firmware.major, firmware.minor).session;
    if (options & 0x10) OpenCardNormally(session, model);
    const int32_t kind = (options >> 6) % 3;
    Script(replies);
    // The text buffer is 1 to 256 bytes, so the self test's copy limit is exercised at every small
    // size.
    const uint32_t textSize = 1u + options;
    Guarded<char> text(textSize);
    KELVOR_SelfTest(session, kind, text.get(), textSize);
    text.Check("KELVOR_SelfTest");
    Script(replies);
    // 21 values, 22 presence values and 30 serials are the minimum array sizes the header states
    // for these calls.
    Guarded<int32_t> values(21), positions(1);
    KELVOR_SPILoopTestInfo(session, kind, values.get(), positions.get());
    values.Check("KELVOR_SPILoopTestInfo values");
    positions.Check("KELVOR_SPILoopTestInfo positions");
    Script(replies);
    Guarded<int32_t> present(22), slots(1);
    KELVOR_BoardInPlaceInfo(session, present.get(), slots.get());
    present.Check("KELVOR_BoardInPlaceInfo values");
    slots.Check("KELVOR_BoardInPlaceInfo slots");
    Script(replies);
    Guarded<int32_t> serials(30);
    KELVOR_GetSN(session, serials.get(), 30);
    serials.Check("KELVOR_GetSN");
    Script(replies);
    Guarded<int32_t> rate(1);
    // Only QL711 exchanges here. The other models return before writing the rate.
    KELVOR_GetBaudRate(session, rate.get());
    rate.Check("KELVOR_GetBaudRate");
}

void FuzzIdentityTexts(uint8_t options, const std::vector<std::string> &replies) {
    // The model is chosen from all seven, the firmware from bits 3 and 4, and bit 0x20 opens card
    // 0.
    const char *model = kModels[options % kModelCount];
    const Firmware firmware = kFirmwares[(options >> 3) % 4];
    ResetAll();
    const uint32_t session = Install(model, firmware.major, firmware.minor).session;
    if (options & 0x20) OpenCardNormally(session, model);
    Script(replies);
    // (slots + 1) × 10 bytes; for QL712 that is 22 × 10 = 220.
    Guarded<char> versions(static_cast<size_t>(SlotsOf(model) + 1) * 10);
    if (KELVOR_GetHWVersion(session, versions.get()) == 0) {
        // k runs from 0 to the slot count, so the main board's slot is checked as well as every
        // card slot.
        for (int k = 0; k <= SlotsOf(model); ++k) {
            const char *slot = versions.get() + 10 * k;
            Require(std::memchr(slot, '\0', 10) != nullptr, "hardware slot terminated");
        }
    }
    versions.Check("KELVOR_GetHWVersion");
    // The top two bits give sizes 0, 1, 2 or 16. 16 is the size the header says holds every binary
    // text, and 0 must leave every buffer untouched.
    const uint64_t size = (options >> 6) == 3 ? 16 : (options >> 6);
    Script(replies);
    Guarded<char> a(size), b(size), c(size), d(size);
    KELVOR_GetDeviceInfo(session, a.get(), b.get(), c.get(), d.get(), size);
    a.Check("KELVOR_GetDeviceInfo model");
    b.Check("KELVOR_GetDeviceInfo vendor");
    c.Check("KELVOR_GetDeviceInfo serial");
    d.Check("KELVOR_GetDeviceInfo firmware");
    Script(replies);
    Guarded<char> sw(size);
    KELVOR_GetSWVersion(session, sw.get(), size);
    sw.Check("KELVOR_GetSWVersion");
}

void FuzzCardOpen(uint8_t options, const std::vector<std::string> &replies) {
    const char *model = kModels[options % kModelCount];
    const Firmware firmware = kFirmwares[(options >> 3) % 4];
    ResetAll();
    const uint32_t session = Install(model, firmware.major, firmware.minor).session;
    Script(replies);
    // Bit 0x20 runs Init first. On QL710 and QL710B it reads the firmware version from the
    // replies, which can change the geometry card open picks.
    if (options & 0x20) KELVOR_Init(session, 0);
    // All three cards are opened from one script, so each open takes the replies the previous one
    // left. GetCardType uses the header's minimum of 10 bytes.
    for (int32_t card = 0; card < 3; ++card) {
        Guarded<int32_t> opened(1);
        KELVOR_OpenSpecifiedCard(session, card, opened.get());
        opened.Check("KELVOR_OpenSpecifiedCard");
        Guarded<char> name(10);
        KELVOR_GetCardType(session, static_cast<uint32_t>(card), name.get());
        name.Check("KELVOR_GetCardType");
    }
    // Switching on whatever geometry the replies gave.
    Script(replies);
    // Every bit set closes everything the card's geometry allows. kMaxPatternWords words exceed
    // any card's pattern, so the library must cap its frames by the geometry the replies gave it.
    static uint32_t allSet[kelvor::kMaxPatternWords];
    std::memset(allSet, 0xFF, sizeof allSet);
    KELVOR_OpMatrix(session, 0, allSet, kelvor::kMaxPatternWords);
    KELVOR_OpSwitch(session, 0, 0, 1, 1, 1);
    // Card 1, kind 1, row 0: row 0 lies below every row and channel range the header gives.
    KELVOR_OpSwitch(session, 1, 1, 0, 0, 1);
    KELVOR_Clear(session, 0);
    RequireWritesWithin(4096);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    // Runs before any input, so the library loads the scripted VISA and its identification pauses
    // never sleep.
    InitializeOnce();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Input input(data, size);
    // Input::Byte returns 0 on exhausted input, so an empty input runs FuzzIdentity with options 0
    // and one empty reply.
    const uint8_t choice = input.Byte();
    const uint8_t options = input.Byte();
    const std::vector<std::string> replies = SplitReplies(input.Rest());
    // The choice byte mod 9 picks the routine.
    switch (choice % 9) {
        case 0: FuzzIdentity(replies); break;
        case 1: FuzzErrorQueue(options, replies); break;
        case 2: FuzzRouteReply(options, replies); break;
        case 3: FuzzRelayStates(options, replies); break;
        case 4: FuzzRelayCounters(options, replies); break;
        case 5: FuzzCommSettings(options, replies); break;
        case 6: FuzzDiagnostics(options, replies); break;
        case 7: FuzzIdentityTexts(options, replies); break;
        case 8: FuzzCardOpen(options, replies); break;
    }
    return 0;
}

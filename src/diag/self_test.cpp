// Self test, SPI loop-back results and board presence.
#include <cstring>
#include <string_view>

#include "base/bounded.h"
#include "base/number_fields.h"
#include "config/device_info.h"
#include "kelvor.h"
#include "session/instrument_hold.h"
#include "session/frames.h"
#include "session/instrument_table.h"
#include "session/transport.h"
#include "switching/bits_of.h"

namespace kelvor {
namespace {

// These are bare-frame command codes. The three loop-back codes share the low byte 0x0C and differ
// in the high byte, which selects cards, RF card or adapter plate; 0x000A reads board presence.
constexpr uint16_t kSpiLoopCards = 0x010C;
constexpr uint16_t kSpiLoopRfCard = 0x020C;
constexpr uint16_t kSpiLoopAdapter = 0x040C;
constexpr uint16_t kReadBoardInPlace = 0x000A;

constexpr char kStateQuery[] = ":DIAGnostic:TEST:CARD:STATe?\n";
constexpr char kSpiLoopQuery[] = ":DIAGnostic:TEST:CARD:SPILOOP?\n";
constexpr char kBoardInPlaceQuery[] = ":DIAGnostic:TEST:CARD:BIP?\n";

// The text handed to the caller is capped at the smaller of this size and the caller's textSize.
constexpr size_t kMessageAreaSize = 512;
// A QL712 slot passes its loop-back only when all four bits of its nibble are set.
constexpr uint8_t kNibbleGood = 15;
constexpr int kQl712Nibbles = 21;

constexpr char kSuccessText[] = "SelfTest Success!\n";
constexpr char kNetworkFailText[] = "Network Communicate Fail!\n";
constexpr std::string_view kLoopFailText[3] = {
    "Spi Loop Back Fail\n", "RF Board Spi Loop Back Fail\n", "Adapter Plate Spi Loop Back Fail\n"};

struct CardOpenMessage {
    int32_t status;
    std::string_view text;
};
// Maps card-open statuses to the text left for the caller. Both transport failures share one
// message, and a status not listed adds no text.
constexpr CardOpenMessage kCardOpenMessages[] = {
    {KELVOR_E_NOT_SUPPORTED, "HardWare Version is not supported! please update MCU software!\n"},
    {KELVOR_E_NO_TYPE0_CARD, "No Card In Specified Slot!\n"},
    {KELVOR_E_NO_TYPE1_CARD, "No Card In KW5 Slot!\n"},
    {KELVOR_E_NO_TYPE2_CARD, "No Card In Adapter Board Slot!\n"},
    {KELVOR_E_UNKNOWN_CARD_TYPE, "Card Type Error!\n"},
    {KELVOR_E_SEND_FAIL, "Communicate Fail!\n"},
    {KELVOR_E_RECEIVE_FAIL, "Communicate Fail!\n"},
};

// Linear search. An unlisted status gives an empty view, so Append adds nothing.
std::string_view CardOpenMessageFor(int32_t status) {
    for (const CardOpenMessage &m : kCardOpenMessages)
        if (m.status == status) return m.text;
    return {};
}

// The 32 digits of `value`, least significant first, copied out of BitsOf's shared area at
// once so that nothing later in the call depends on it.
struct Digits {
    uint8_t digit[32];
    explicit Digits(uint32_t value) { std::memcpy(digit, BitsOf(value), sizeof digit); }
    // True when the first `count` digits (at most 32) are all 1; a count of 0 gives true. For
    // example, 0b1011 with count 2 is true and with count 3 is false.
    bool AllSet(int count) const {
        for (int i = 0; i < count && i < 32; ++i)
            if (digit[i] != 1) return false;
        return true;
    }
};

// QL710 / QL710B with firmware 2.00 to 2.06 have no card loop-back test.
bool LacksCardLoopBack(const InstrumentRecord &record) {
    return IsQl710Family(record.modelCode) && record.firmwareMajor == 2 &&
           record.firmwareMinor <= 6;
}

// For these models the self test runs test kind 0 whatever the caller passed.
bool ForcesCardZero(uint16_t modelCode) {
    return IsScpiModel(modelCode) || modelCode == KELVOR_MODEL_QL712 ||
           modelCode == KELVOR_MODEL_QL713;
}

// Loop-back lines of an RF card type; 0 for a type that is no RF card.
int RfLineCount(uint32_t cardType) {
    // Types 8, 10 and 11 check two loop-back lines, and 7, 9, 12 and 13 check four. Any other type
    // gives 0, which both callers turn into KELVOR_E_RF_DEVICE_TYPE.
    switch (cardType) {
        case 8:
        case 10:
        case 11:
            return 2;
        case 7:
        case 9:
        case 12:
        case 13:
            return 4;
        default:
            return 0;
    }
}

// QL712 loop-back result j (0..20): low nibble of byte 2 + j/2 for even j, high nibble for odd.
uint8_t Ql712Nibble(const InstrumentRecord &record, int j) {
    // For example, j = 5 reads responseFrame[4], high nibble, and j = 20 reads responseFrame[12],
    // low nibble, the last of the 21 results.
    uint8_t byte = record.responseFrame[2 + j / 2];
    return (j % 2 == 0) ? (byte & 0x0F) : (byte >> 4);
}

// Number of slots of a card that its bit masks can describe.
int SlotsOf(const CardState &card) {
    // A segmentsPerRow above kMaxSlots is clipped, so slotPresent and the mask bits are never
    // indexed past kMaxSlots.
    return card.segmentsPerRow < kMaxSlots ? card.segmentsPerRow : kMaxSlots;
}

std::string_view ReplyView(const ReplyText &reply) {
    // The length runs to the first NUL and is bounded by sizeof reply - 1.
    return {reply, BoundedLength(reply, sizeof reply - 1)};
}

// One SCPI query into a zero-filled reply.
int32_t Query(const InstrumentRecord &record, const char *command, ReplyText &reply) {
    // Zeroing first leaves every byte the query does not fill as NUL, which ReplyView and
    // StoreDigitList stop at.
    std::memset(reply, 0, sizeof reply);
    return QueryText(record.session, command, reply);
}

// "d,d,d,..." replies: values[i] = character 2i minus '0', stopping at the end of the text.
void StoreDigitList(const ReplyText &reply, int count, int32_t *values) {
    // Reading every other character skips the commas, so "1,0,1" gives 1, 0, 1. At most count and
    // kMaxSlots values are written, and entries past the end of the text keep what they held.
    // Characters are not checked to be digits.
    for (int i = 0; i < count && i < kMaxSlots; ++i) {
        char c = reply[2 * i];
        if (c == '\0') break;
        values[i] = c - '0';
    }
}

// The outcome of the binary self test: status and the message it leaves.
struct Outcome {
    int32_t status;
    std::string_view text;
    // False when the caller's text must stay untouched; only an unknown RF card type sets it.
    bool writesText = true;
};

Outcome LoopBackCards(InstrumentRecord &record) {
    // Firmware without this test counts as a pass and reports the success text.
    if (LacksCardLoopBack(record)) return {0, kSuccessText};
    // Every send failure reports KELVOR_E_RECEIVE_FAIL with the network text, whatever status the
    // send returned.
    if (SendBareFrame(record, kSpiLoopCards) < 0) return {KELVOR_E_RECEIVE_FAIL, kNetworkFailText};
    const CardState &card = record.cards[0];
    const bool ql712 = record.modelCode == KELVOR_MODEL_QL712;
    // For non-QL712 models, bit i of response byte 2 is slot i. Only present slots are judged, so
    // absent ones never fail the test.
    const Digits bits(record.responseFrame[2]);
    for (int i = 0; i < SlotsOf(card); ++i) {
        if (card.slotPresent[i] != 1) continue;
        bool good = ql712 ? Ql712Nibble(record, i) == kNibbleGood : bits.digit[i] == 1;
        if (!good) return {KELVOR_E_SPI_LOOPBACK, kLoopFailText[0]};
    }
    return {0, kSuccessText};
}

Outcome LoopBackRfCard(InstrumentRecord &record) {
    if (SendBareFrame(record, kSpiLoopRfCard) < 0) return {KELVOR_E_RECEIVE_FAIL, kNetworkFailText};
    const CardState &card = record.cards[1];
    // The RF card's position is its segmentsPerRow minus one. An out-of-range index or an absent
    // slot (-1) counts as a pass.
    int index = card.segmentsPerRow - 1;
    if (index < 0 || index >= kMaxSlots || card.slotPresent[index] == -1) return {0, kSuccessText};
    int lines = RfLineCount(card.cardType);
    if (lines == 0) return {KELVOR_E_RF_DEVICE_TYPE, {}, false};  // the text stays as it was
    // A pass needs the low `lines` bits of byte 2 all set. For example, 0x03 passes a two-line
    // card and fails a four-line one.
    if (!Digits(record.responseFrame[2]).AllSet(lines))
        return {KELVOR_E_SPI_LOOPBACK, kLoopFailText[1]};
    return {0, kSuccessText};
}

Outcome LoopBackAdapter(InstrumentRecord &record) {
    if (SendBareFrame(record, kSpiLoopAdapter) < 0)
        return {KELVOR_E_RECEIVE_FAIL, kNetworkFailText};
    // Only bit 0 of byte 2 decides the adapter result.
    if ((record.responseFrame[2] & 1) == 0) return {KELVOR_E_SPI_LOOPBACK, kLoopFailText[2]};
    return {0, kSuccessText};
}

// SCPI models ignore the test kind and copy the state reply as text; a failed query copies an
// empty view instead.
int32_t ScpiSelfTest(InstrumentRecord &record, char *text, size_t textSize) {
    ReplyText reply;
    int32_t status = Query(record, kStateQuery, reply);
    CopyText(text, textSize, status < 0 ? std::string_view() : ReplyView(reply));
    return status;
}

// Order of steps: hold the session, open the requested card, clear the command frame, run one
// loop-back, then write the collected message. Each path except an unknown RF card type writes the
// caller's text, capped at 512 bytes.
int32_t BinarySelfTest(InstrumentRecord &record, int32_t testKind, char *text, size_t textSize) {
    char message[kMessageAreaSize] = {};
    const size_t limit = textSize < kMessageAreaSize ? textSize : kMessageAreaSize;
    TextBuilder area(message);

    // Card open and the loop-back belong together.
    InstrumentHold hold(record.session);
    // When the hold fails, the text is emptied and the hold status returned before any card is
    // opened.
    if (hold.Status() != 0) {
        CopyText(text, limit, {});
        return hold.Status();
    }
    int32_t opened = 0;
    // Only the returned status decides whether to go on; the value left in `opened` is not read
    // here.
    int32_t status = KELVOR_OpenSpecifiedCard(record.session, testKind, &opened);
    if (status < 0) {
        // A card-open failure leaves its mapped message, if any, and returns that status.
        area.Append(CardOpenMessageFor(status));
        CopyText(text, limit, area.view());
        return status;
    }

    // Cleared before the bare frame goes out, so nothing from an earlier command is left in the
    // frame.
    std::memset(record.commandFrame, 0, sizeof record.commandFrame);
    Outcome outcome{};
    switch (testKind) {
        case 0:
            outcome = LoopBackCards(record);
            break;
        case 1:
            outcome = LoopBackRfCard(record);
            break;
        case 2:
            outcome = LoopBackAdapter(record);
            break;
        default:
            outcome = {KELVOR_E_PARAMETER, {}};
            break;  // card open rejects these first
    }
    // Returning here leaves the caller's text as it was.
    if (!outcome.writesText) return outcome.status;
    area.Append(outcome.text);
    CopyText(text, limit, area.view());
    return outcome.status;
}

// Loop-back results of the frame models (everything but QL711, QL713B, QL713H).
int32_t BinaryLoopTestInfo(InstrumentRecord &record, int32_t testKind, int32_t *values) {
    InstrumentHold hold(record.session);
    if (hold.Status() != 0) return hold.Status();
    // LacksCardLoopBack below reads the record's firmware fields, so this call comes first.
    int32_t status = ReadFirmwareVersion(record);
    if (status < 0) return status;
    const uint16_t model = record.modelCode;
    const bool ql710 = IsQl710Family(model);
    switch (testKind) {
        case 0: {
            if (LacksCardLoopBack(record)) return KELVOR_E_NOT_SUPPORTED;
            status = SendBareFrame(record, kSpiLoopCards);
            if (status < 0) return status;
            // values[i] is bit i of byte 2 for each slot the mask can describe, present or not.
            // For example, 0x05 with 5 slots gives 1,0,1,0,0.
            if (ql710 || model == KELVOR_MODEL_QL713) {
                const int slots = SlotsOf(record.cards[0]);
                for (int i = 0; i < slots; ++i) values[i] = (record.responseFrame[2] >> i) & 1;
                return 0;
            }
            if (model == KELVOR_MODEL_QL712) {
                // All 21 nibbles are written whatever slotCount is, so values must hold 21
                // entries; 15 means pass.
                for (int j = 0; j < kQl712Nibbles; ++j) values[j] = Ql712Nibble(record, j);
                return 0;
            }
            return KELVOR_E_NOT_SUPPORTED;
        }
        case 1: {
            if (!ql710) return KELVOR_E_NOT_SUPPORTED;
            status = SendBareFrame(record, kSpiLoopRfCard);
            if (status < 0) return status;
            int lines = RfLineCount(record.cards[1].cardType);
            if (lines == 0) return KELVOR_E_RF_DEVICE_TYPE;
            // The RF result is one pass/fail value in values[0].
            values[0] = Digits(record.responseFrame[2]).AllSet(lines) ? 1 : 0;
            return 0;
        }
        case 2: {
            status = SendBareFrame(record, kSpiLoopAdapter);
            if (status < 0) return status;
            if (!ql710) return KELVOR_E_NOT_SUPPORTED;
            const int slots = SlotsOf(record.cards[2]);
            // The count comes from card 2's segmentsPerRow, which ApplyModelRow sets to 1 for
            // QL710 and QL710B.
            for (int i = 0; i < slots; ++i) values[i] = (record.responseFrame[2] >> i) & 1;
            return 0;
        }
        default:
            // A test kind outside 0..2 ends here as KELVOR_E_SLOT_NUMBER.
            return KELVOR_E_SLOT_NUMBER;
    }
}

}  // namespace
}  // namespace kelvor

using namespace kelvor;

// textSize is passed through; the binary path caps it at 512 bytes.
extern "C" KELVOR_API int32_t KELVOR_SelfTest(uint32_t session, int32_t testKind, char *text,
                                              uint32_t textSize) {
    FoundInstrument found = FindInstrument(session);
    if (!found) return KELVOR_E_HANDLE;
    InstrumentRecord &record = *found.record;
    // The kind is forced before the SCPI branch, but only the binary path reads it.
    if (ForcesCardZero(record.modelCode)) testKind = 0;
    if (IsScpiModel(record.modelCode)) return ScpiSelfTest(record, text, textSize);
    return BinarySelfTest(record, testKind, text, textSize);
}

extern "C" KELVOR_API int32_t KELVOR_SPILoopTestInfo(uint32_t session, int32_t testKind,
                                                     int32_t *values, int32_t *positionCount) {
    FoundInstrument found = FindInstrument(session);
    if (!found) return KELVOR_E_HANDLE;
    if (values == nullptr) return KELVOR_E_PARAMETER;
    InstrumentRecord &record = *found.record;
    // Written before the model branches and only for kinds 0..2, so it is set even when the later
    // exchange fails.
    if (positionCount != nullptr && testKind >= 0 && testKind <= 2)
        *positionCount = record.cards[testKind].segmentsPerRow;

    const uint16_t model = record.modelCode;
    // QL713B and QL713H report one value: the leading integer of the reply, stored in values[0].
    if (model == KELVOR_MODEL_QL713B || model == KELVOR_MODEL_QL713H) {
        ReplyText reply;
        int32_t status = Query(record, kSpiLoopQuery, reply);
        if (status < 0) return status;
        values[0] = LeadingInteger(reply);
        return 0;
    }
    if (model == KELVOR_MODEL_QL711) {
        ReplyText reply;
        int32_t status = Query(record, kSpiLoopQuery, reply);
        if (status < 0) return status;
        // QL711 reports one digit per segment of card 0, taken from the comma list.
        StoreDigitList(reply, record.cards[0].segmentsPerRow, values);
        return 0;
    }
    return BinaryLoopTestInfo(record, testKind, values);
}

extern "C" KELVOR_API int32_t KELVOR_BoardInPlaceInfo(uint32_t session, int32_t *values,
                                                      int32_t *slotCount) {
    FoundInstrument found = FindInstrument(session);
    if (!found) return KELVOR_E_HANDLE;
    if (values == nullptr) return KELVOR_E_PARAMETER;
    InstrumentRecord &record = *found.record;
    // Written before any exchange, so it holds even when the exchange fails.
    if (slotCount != nullptr) *slotCount = record.slotCount;

    const uint16_t model = record.modelCode;
    if (model == KELVOR_MODEL_QL711 || model == KELVOR_MODEL_QL713B ||
        model == KELVOR_MODEL_QL713H) {
        ReplyText reply;
        int32_t status = Query(record, kBoardInPlaceQuery, reply);
        if (status < 0) return status;
        if (model == KELVOR_MODEL_QL711)
            StoreDigitList(reply, record.cards[0].segmentsPerRow, values);
        else
            values[0] = LeadingInteger(reply);
        return 0;
    }

    // The values are written whatever the exchange gave: all 0 when it failed (also when the
    // reply was FF FF FF FF, which would otherwise read as boards in every slot).
    const int32_t status = SendBareFrame(record, kReadBoardInPlace);
    uint8_t reply[5] = {};
    if (status >= 0) std::memcpy(reply, record.responseFrame, sizeof reply);
    uint32_t mask;
    if (IsQl710Family(model) || model == KELVOR_MODEL_QL713) {
        // One mask byte serves the QL710 family and QL713. QL712 packs its slots into bytes 2..4,
        // least significant first, so bytes 01 00 01 set slots 0 and 16.
        mask = reply[2];
    } else if (model == KELVOR_MODEL_QL712) {
        mask = reply[2] | (uint32_t{reply[3]} << 8) | (uint32_t{reply[4]} << 16);
    } else {
        // Other frame models get raw byte 2 in values[0] and the exchange status.
        values[0] = reply[2];
        return status;
    }
    const int last = record.slotCount < kMaxSlots ? record.slotCount : kMaxSlots;
    // values[i] is bit i of the mask.
    for (int i = 0; i <= last; ++i) values[i] = (mask >> i) & 1;
    return status;
}

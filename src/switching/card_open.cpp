// Card open: which boards of a card are fitted, and the card's geometry.
#include <cstring>
#include <optional>

#include "config/device_info.h"
#include "kelvor.h"
#include "models/catalogue.h"
#include "session/instrument_hold.h"
#include "session/frames.h"
#include "session/transport.h"
#include "switching/bits_of.h"
#include "switching/switching.h"

namespace kelvor {
namespace {

constexpr char kBoardPresenceQuery[] = ":DIAGnostic:TEST:CARD:BIP?\n";
// Store leaves a field alone when given this value, so a cell of -1 can never actually be written
// as -1.
constexpr int32_t kKeep = -1;  // geometry cell that card open does not write

// StoreCard0Geometry picks one row per card type; each column matches a CardState field of the
// same name.
struct GeometryRow {
    uint32_t cardType;
    // Compared for every row, but only the type 0 rows set a bound above 0, so other rows always
    // qualify.
    int minFirmwareMajor;  // type 0 only: the row applies from this major version on
    int32_t patternWords, rows, columns, segmentsPerRow, frameBoards, wordsPerBoard, pointCount,
        switchCount, relayCount;
};

// Later rows of the same type take precedence when their firmware bound is met.
constexpr GeometryRow kGeometry[] = {
    {0, 0, 19, 12, 10, 5, 5, 13, 600, kKeep, kKeep},
    {0, 2, 32, 12, 10, 5, 5, 12, 600, kKeep, kKeep},
    {1, 0, 15, 10, 12, 4, 4, 13, 480, 0, 712},
    {2, 0, 1008, 16, 96, 21, 21, 49, 32256, kKeep, kKeep},
    {4, 0, 3, 8, 12, 1, 1, 10, 96, 2, kKeep},
    {5, 0, 4, 10, 12, 1, 1, 11, 120, kKeep, 152},
    {6, 0, 3, 8, 12, 1, 1, kKeep, 96, 2, 132},
};

template <typename Field>
void Store(Field &field, int32_t value) {
    if (value != kKeep) field = static_cast<Field>(value);
}

// RF card code (reply byte 2 of 0x0011) to card 1's type; -1 for an unknown code.
int32_t RfCardType(uint8_t code) {
    switch (code) {
        case 0:
            return 9;
        case 1:
            return 13;
        case 3:
            return 8;
        case 9:
            return 12;
        case 11:
            return 11;
        case 12:
            return 7;
        default:
            return -1;
    }
}

// Unlike ResetCardStates, switchState and the error text are kept; only slot presence and order
// are forgotten.
void ForgetBoards(CardState &card) {
    std::memset(card.slotPresent, 0xFF, sizeof card.slotPresent);
    std::memset(card.slotOrder, 0xFF, sizeof card.slotOrder);
}

// Marks slot `slot` present and appends it to the slot order.
void AddSlot(CardState &card, int slot, int &next) {
    // Out-of-range slots, or a full order list, are dropped silently; `next` is the count of
    // entries already in slotOrder.
    if (slot < 0 || slot >= kMaxSlots || next >= kMaxSlots) return;
    card.slotPresent[slot] = 1;
    card.slotOrder[next++] = static_cast<int8_t>(slot);
}

// Only the first reply character is checked; slotPresent is not cleared first, so flags from an
// earlier open stay set.
int32_t OpenScpiSingleCard(InstrumentRecord &record, int32_t *opened) {
    ReplyText reply{};
    int32_t status = QueryText(record.session, kBoardPresenceQuery, reply);
    if (status < 0) return status;
    if (reply[0] != '1') return KELVOR_E_NO_TYPE0_CARD;
    record.cards[0].slotPresent[0] = 1;
    *opened = 0;
    StoreCard0Geometry(record);
    return 0;
}

int32_t OpenScpiSlots(InstrumentRecord &record, int32_t *opened) {
    // The slot count comes from card 0's segmentsPerRow, capped at kMaxSlots.
    int slots = record.cards[0].segmentsPerRow;
    if (slots > kMaxSlots) slots = kMaxSlots;
    ReplyText reply{};
    int32_t status = QueryText(record.session, kBoardPresenceQuery, reply);
    if (status < 0) return status;
    // One flag per slot with one separator between flags: slot i is character 2 x i.
    for (int i = 0; i < slots; ++i) {
        // E.g. reply "1,1" with 5 slots: slots 0 and 1 are marked, then reply[4] is NUL and the
        // loop stops; "1,0" instead fails at slot 1 with KELVOR_E_NO_TYPE0_CARD.
        char flag = reply[2 * i];
        if (flag == '\0') break;
        if (flag != '1') return KELVOR_E_NO_TYPE0_CARD;
        record.cards[0].slotPresent[i] = 1;
    }
    // An empty reply names no board: that is no card, not an open one.
    int32_t fitted = CheckCardFitted(&record, 0);
    if (fitted < 0) return fitted;
    *opened = 0;
    if (record.cards[0].cardType == 1) StoreCard0Geometry(record);
    return 0;
}

// `opened` is set before any check, so it reads 1 even when this returns an error.
int32_t OpenRfCard(InstrumentRecord &record, int32_t *opened) {
    *opened = 1;
    // The RF card needs hardware version 1.0 or later in the sixth slot. A failed exchange
    // leaves the reply zeroed, which reads as too old.
    constexpr size_t kSlot6HardwareByte = 16 + 10 * (6 - 1) + 8;
    // ReadDeviceInfo's status is not checked here; the byte index works out to 16 + 50 + 8 = 74.
    ReadDeviceInfo(record);
    if (record.responseFrame[kSlot6HardwareByte] < 10) return KELVOR_E_NOT_SUPPORTED;

    int32_t status = SendBareFrame(record, kReadCard1TypeCode);
    if (status < 0) return status;
    // Byte 2 of the reply to the card-type frame is mapped by RfCardType; an unmapped code leaves
    // cards[1].cardType unchanged.
    int32_t type = RfCardType(record.responseFrame[2]);
    if (type < 0) return KELVOR_E_RF_DEVICE_TYPE;
    record.cards[1].cardType = static_cast<uint32_t>(type);
    return 0;
}

int32_t OpenUnitCard(InstrumentRecord &record, int32_t *opened) {
    int32_t status = ReadDeviceInfo(record);
    if (status < 0) return status;
    const uint8_t *reply = record.responseFrame;
    // The device code is big-endian, at bytes 10 and 11 with extended info, else at 6 and 7.
    size_t high = SupportsExtendedInfo(record) ? 10 : 6;
    uint16_t device = static_cast<uint16_t>(reply[high] << 8 | reply[high + 1]);
    *opened = 2;
    CardState &card = record.cards[2];
    if (device == KELVOR_MODEL_QL710) {
        card.cardType = 14;
        card.pointCount = 112;
    } else if (device == KELVOR_MODEL_QL710B) {
        card.cardType = 15;
        card.pointCount = 100;
    } else {
        return KELVOR_E_DEVICE_TYPE2;
    }
    card.patternWords = 4;
    card.segmentsPerRow = 1;
    card.wordsPerBoard = 8;
    return 0;
}

int32_t OpenFrameCard(InstrumentRecord &record, int32_t card, int32_t *opened) {
    // Card 0 is one question; the others ask several that belong together.
    std::optional<InstrumentHold> hold;
    // The hold lives until this function returns, covering DetectSlots, CheckCardFitted and the RF
    // or unit open; a card index above 2 still takes it before DetectSlots rejects it.
    if (card != 0 && hold.emplace(record.session).Status() != 0) return hold->Status();
    int32_t status = DetectSlots(record, card);
    if (status < 0) return status;
    int32_t fitted = CheckCardFitted(&record, static_cast<uint32_t>(card));
    if (fitted < 0) return fitted;
    switch (card) {
        case 0:
            *opened = 0;
            StoreCard0Geometry(record);
            return 0;
        case 1:
            return OpenRfCard(record, opened);
        default:
            // Only card 2 arrives here: DetectSlots has already refused anything above 2.
            return OpenUnitCard(record, opened);
    }
}

}  // namespace

// The last qualifying row wins: type 0 with firmwareMajor 3 gets 32 pattern words, with 1 gets 19;
// a type with no row changes nothing.
void StoreCard0Geometry(InstrumentRecord &record) {
    CardState &card = record.cards[0];
    const GeometryRow *chosen = nullptr;
    for (const GeometryRow &row : kGeometry) {
        if (row.cardType == card.cardType && record.firmwareMajor >= row.minFirmwareMajor)
            chosen = &row;
    }
    if (chosen == nullptr) return;
    Store(card.patternWords, chosen->patternWords);
    Store(card.rows, chosen->rows);
    Store(card.columns, chosen->columns);
    Store(card.segmentsPerRow, chosen->segmentsPerRow);
    Store(card.frameBoards, chosen->frameBoards);
    Store(card.wordsPerBoard, chosen->wordsPerBoard);
    Store(card.pointCount, chosen->pointCount);
    Store(card.switchCount, chosen->switchCount);
    Store(card.relayCount, chosen->relayCount);
}

int32_t DetectSlots(InstrumentRecord &record, int32_t card) {
    // The unsigned cast makes negative card numbers fail this test too.
    if (static_cast<uint32_t>(card) > 2) return KELVOR_E_PARAMETER;
    CardState &state = record.cards[card];
    ForgetBoards(state);
    std::memset(record.commandFrame, 0, sizeof record.commandFrame);
    const uint8_t *reply = record.responseFrame;
    int next = 0;

    if (card == 0) {
        int32_t status = SendBareFrame(record, kReadBoardPresenceCode);
        if (status < 0) return status;
        // Bytes 2 to 4 form a 24-bit mask, lowest byte first: reply[2] = 0x05 marks slots 0 and 2.
        uint32_t mask = reply[2] | reply[3] << 8 | reply[4] << 16;
        const uint8_t *bits = BitsOf(mask);
        for (int i = 0; i < record.cards[0].segmentsPerRow && i < 24; ++i)
            if (bits[i]) AddSlot(state, i, next);
        return 0;
    }
    if (!IsQl710Family(record.modelCode)) return KELVOR_E_UNKNOWN_CARD_TYPE;

    if (card == 1) {
        int32_t status = SendBareFrame(record, kReadBoardPresenceCode);
        if (status < 0) return status;
        // Card 1 owns the slots after card 0's (the sixth slot on QL710 / QL710B).
        const int first = record.cards[0].segmentsPerRow;
        const uint8_t *bits = BitsOf(reply[2]);
        for (int i = first; i < record.slotCount && i < 8; ++i)
            if (bits[i]) AddSlot(state, i - first, next);
        return 0;
    }

    int32_t status = SendBareFrame(record, kReadCard2PresenceCode);
    if (status < 0) return status;
    // Bit 0 alone decides: set marks every slot of card 2 present, clear leaves all absent.
    if (BitsOf(reply[2])[0]) std::memset(state.slotPresent, 1, sizeof state.slotPresent);
    return 0;
}

}  // namespace kelvor

using namespace kelvor;

extern "C" KELVOR_API int32_t KELVOR_OpenSpecifiedCard(uint32_t session, int32_t card,
                                                       int32_t *opened) {
    // The FoundInstrument holds the table and exchange locks for the whole open; the handle is
    // checked before `opened`.
    FoundInstrument found = FindInstrument(session);
    if (!found) return KELVOR_E_HANDLE;
    if (opened == nullptr) return KELVOR_E_PARAMETER;
    InstrumentRecord &record = *found.record;
    switch (record.modelCode) {
        case KELVOR_MODEL_QL713B:
        case KELVOR_MODEL_QL713H:
            return OpenScpiSingleCard(record, opened);
        case KELVOR_MODEL_QL711:
            return OpenScpiSlots(record, opened);
        // These models always open card 0, whatever card number is passed.
        case KELVOR_MODEL_QL712:
        case KELVOR_MODEL_QL713:
            return OpenFrameCard(record, 0, opened);
        default:
            return OpenFrameCard(record, card, opened);
    }
}

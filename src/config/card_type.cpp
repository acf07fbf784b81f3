// The card type of an instrument's card and the board size of a card type, from the model
// catalogue.
#include <string_view>

#include "base/bounded.h"
#include "kelvor.h"
#include "models/catalogue.h"
#include "session/instrument_table.h"

using namespace kelvor;

extern "C" KELVOR_API int32_t KELVOR_GetCardType(uint32_t session, uint32_t card, char *nameOut) {
    FoundInstrument found = FindInstrument(session);
    if (!found) return KELVOR_E_HANDLE;
    int32_t fitted = CheckCardFitted(found.record, card);
    if (fitted < 0) return fitted;
    CopyText(nameOut, 10, CardTypeName(found.record->cards[card].cardType));
    return 0;
}

extern "C" KELVOR_API int32_t KELVOR_GetCardSize(const char *cardName, char *sizeOut) {
    CopyText(sizeOut, 10, cardName ? CardSizeText(cardName) : std::string_view("Unknown"));
    return 0;
}

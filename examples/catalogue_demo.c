/* Connects through whatever VISA is present and prints the library's catalogue and error table. */
#include <stdio.h>
#include <string.h>

#include "kelvor.h"

int main(void) {
    /* These are the card names whose sizes are listed. KELVOR_GetCardSize writes each size as
       rows*columns into text. */
    static const char *const cards[] = {"Z8140", "Z8142", "Z8143", "Z8144", "Z8144B", "Z8144H",
                                        "KW5",   "Z8141-F", "Z8141-FF", "Z8141-FH", "Z8141-HH",
                                        "Z8141-H", "M37", "M31", "Z8143C"};
    static const struct { const char *name; unsigned code; } models[] = {
        {"QL710", KELVOR_MODEL_QL710},   {"QL710B", KELVOR_MODEL_QL710B},
        {"QL711", KELVOR_MODEL_QL711},   {"QL712", KELVOR_MODEL_QL712},
        {"QL713", KELVOR_MODEL_QL713},   {"QL713B", KELVOR_MODEL_QL713B},
        {"QL713H", KELVOR_MODEL_QL713H}};
    /* The text buffer is reused for the version, the search error, every card size and every
       status message. */
    char text[256];
    KELVOR_InstrumentListEntry list[32];
    int32_t count = 0;

    KELVOR_GetLibVersion(text);
    printf("Kelvor %s\n\nSearching all buses...\n", text);
    int32_t status = KELVOR_FindRsrc(list, &count);
    if (status < 0) {
        /* The library's message is kept only when the conversion succeeds and the code is at or
           above KELVOR_E_VISA_API. Otherwise the raw VISA status number is shown. */
        if (KELVOR_ErrorCodeToMessage(status, text, sizeof text) != 0 || status < KELVOR_E_VISA_API)
            snprintf(text, sizeof text, "VISA status %d", status);
        printf("  search failed: %s\n", text);
    } else if (count == 0) {
        printf("  no instrument found\n");
    }
    for (int32_t i = 0; i < count; ++i)
        printf("  %-48s model code %04X\n", list[i].resourceName, list[i].modelCode);

    printf("\nModels\n");
    for (size_t i = 0; i < sizeof models / sizeof models[0]; ++i)
        printf("  %-8s %04X\n", models[i].name, models[i].code);

    printf("\nCard types\n");
    printf("  %-10s %s\n", "card", "rows*columns");
    for (size_t i = 0; i < sizeof cards / sizeof cards[0]; ++i) {
        KELVOR_GetCardSize(cards[i], text);
        printf("  %-10s %s\n", cards[i], text);
    }

    printf("\nStatus codes\n");
    /* Counts down from KELVOR_E_SEND_FAIL to KELVOR_E_VISA_API and prints only the codes that have
       a message. */
    for (int32_t code = KELVOR_E_SEND_FAIL; code >= KELVOR_E_VISA_API; --code) {
        if (KELVOR_ErrorCodeToMessage(code, text, sizeof text) == 0) printf("  %d  %s\n", code, text);
    }
    return 0;
}

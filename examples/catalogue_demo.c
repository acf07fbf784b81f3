/* Connects through whatever VISA is present and prints the library's catalogue and error table. */
#include <stdio.h>
#include <string.h>

#include "kelvor.h"

int main(void) {
    static const char *const cards[] = {"Z8140", "Z8142", "Z8143", "Z8144", "Z8144B", "Z8144H",
                                        "KW5",   "Z8141-F", "Z8141-FF", "Z8141-FH", "Z8141-HH",
                                        "Z8141-H", "M37", "M31", "Z8143C"};
    char text[256];
    printf("Kelvor card catalogue\n");
    printf("  %-10s %s\n", "card", "rows*columns");
    for (size_t i = 0; i < sizeof cards / sizeof cards[0]; ++i) {
        KELVOR_GetCardSize(cards[i], text);
        printf("  %-10s %s\n", cards[i], text);
    }

    printf("\nStatus codes\n");
    for (int32_t code = KELVOR_E_SEND_FAIL; code >= KELVOR_E_VISA_API; --code) {
        if (KELVOR_ErrorCodeToMessage(code, text, sizeof text) == 0) printf("  %d  %s\n", code, text);
    }
    return 0;
}

/* A program that uses the installed library the way any caller would. */
#include <stdio.h>
#include <string.h>

#include <kelvor.h>

int main(void) {
    char version[16] = {0};
    char message[128] = {0};
    char size[16] = {0};
    KELVOR_GetLibVersion(version);
    if (KELVOR_ErrorCodeToMessage(KELVOR_E_HANDLE, message, sizeof message) != 0) return 1;
    KELVOR_GetCardSize("Z8144B", size);
    printf("kelvor %s: %s; Z8144B %s\n", version, message, size);
    return strcmp(message, "Handle Error") == 0 && strcmp(size, "Unknown") != 0 ? 0 : 1;
}

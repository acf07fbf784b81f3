// The exported catalogue and error functions, through the shared library.
#include <cstring>

#include <gtest/gtest.h>

#include "kelvor.h"

namespace {

TEST(ExportedCatalogue, CardSizeAndMessages) {
    char size[10];
    // The call takes no buffer length, so the 10-byte buffer must hold the longest size text plus
    // its terminator.
    EXPECT_EQ(KELVOR_GetCardSize("Z8143", size), 0);
    EXPECT_STREQ(size, "16*96");
    char message[64];
    EXPECT_EQ(KELVOR_ErrorCodeToMessage(KELVOR_E_VISA_API, message, sizeof message), 0);
    EXPECT_STREQ(message, "Error caused by VISA API");
    // Zero means success, has no message, and is refused as an unknown code.
    EXPECT_EQ(KELVOR_ErrorCodeToMessage(0, message, sizeof message), KELVOR_E_ERROR_CODE);
}

TEST(ExportedCatalogue, UnknownSessionsAreHandleErrors) {
    char text[16] = "keep";
    EXPECT_EQ(KELVOR_GetLastError(12345, text, sizeof text), KELVOR_E_HANDLE);
    EXPECT_EQ(KELVOR_GetCardType(12345, 7, text), KELVOR_E_HANDLE);
    // A call refused for its handle leaves the caller's buffer untouched.
    EXPECT_STREQ(text, "keep");
}

TEST(ExportedCatalogue, ListEntryIsPacked66Bytes) {
    KELVOR_InstrumentListEntry entries[2];
    // Two entries take 132 bytes, so each entry is 66 bytes with no padding: a 64-byte name with
    // the model code at offset 64.
    EXPECT_EQ(sizeof entries, 132u);
    EXPECT_EQ(reinterpret_cast<char *>(&entries[0].modelCode) - entries[0].resourceName, 64);
}

}  // namespace

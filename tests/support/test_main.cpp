// Every test process talks to the scripted VISA: name it before the library makes its choice.
#include <cstdlib>

#include <gtest/gtest.h>

int main(int argc, char **argv) {
    setenv("KELVOR_VISA_LIBRARY", SCRIPTED_VISA_PATH, 1);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

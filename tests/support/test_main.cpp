// Every test process talks to the scripted VISA: name it before the library makes its choice.
#include <gtest/gtest.h>

#include "test_env.h"

int main(int argc, char **argv) {
    testing_support::SetEnv("KELVOR_VISA_LIBRARY", SCRIPTED_VISA_PATH);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

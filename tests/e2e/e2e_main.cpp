// The end-to-end tests run against a kelvor-sim that with_sim.sh started; without one there is
// nothing to test against.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char **argv) {
    bool listing = false;
    for (int i = 1; i < argc; ++i)
        listing = listing || std::strcmp(argv[i], "--gtest_list_tests") == 0;
    testing::InitGoogleTest(&argc, argv);
    if (!listing && std::getenv("KELVOR_SIM_CONTROL_PORT") == nullptr) {
        std::fprintf(stderr, "kelvor_e2e_tests: run through with_sim.sh (no simulator given)\n");
        return 1;
    }
    return RUN_ALL_TESTS();
}

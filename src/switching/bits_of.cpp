#include "switching/bits_of.h"

#include <cstring>

namespace kelvor {
namespace {
// One area per thread: two threads detecting slots or running self tests at the same time cannot
// disturb each other's digits.
thread_local uint8_t gBits[32];
}

const uint8_t *BitsOf(uint32_t value) {
    std::memset(gBits, 0, sizeof gBits);
    for (int i = 0; i < 32; ++i) gBits[i] = (value >> i) & 1u;
    return gBits;
}

}  // namespace kelvor

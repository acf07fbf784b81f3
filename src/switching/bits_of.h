#pragma once

#include <cstdint>

namespace kelvor {

// The 32 binary digits of `value`, least significant first, in an array of the calling thread
// that is cleared on each call. Callers read it at once and do not keep it.
const uint8_t *BitsOf(uint32_t value);

}  // namespace kelvor

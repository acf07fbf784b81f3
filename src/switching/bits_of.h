#pragma once

#include <cstdint>

namespace kelvor {

// The 32 binary digits of `value`, least significant first, in one process-wide array that is
// cleared on each call. Callers read it at once and do not keep it; slot detection and the
// self tests must not run it from two threads at the same time.
const uint8_t *BitsOf(uint32_t value);

}  // namespace kelvor

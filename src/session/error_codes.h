#pragma once

#include <cstdint>

namespace kelvor {

inline constexpr int32_t kFirstErrorCode = -10000;
inline constexpr int32_t kLastErrorCode = -10032;
inline constexpr int kErrorCodeCount = 33;

// The message of a code from -10000 to -10032, or nullptr for any other code.
const char *ErrorMessage(int32_t code);

}  // namespace kelvor

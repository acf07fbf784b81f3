/*
 * Reads the decimal integer at the start of a text with strtoll and clamps it to int32_t, so
 * "99999999999" gives INT32_MAX.
 */
#include "base/number_fields.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>

namespace kelvor {

int32_t LeadingInteger(const char *text) {
    if (text == nullptr) return 0;
    errno = 0;
    char *end = nullptr;
    long long value = std::strtoll(text, &end, 10);
    if (end == text) return 0;
    if (value > INT32_MAX) return INT32_MAX;
    if (value < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(value);
}

}  // namespace kelvor

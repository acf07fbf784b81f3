// Setting and clearing environment variables in tests, on POSIX systems and on Windows.
#pragma once

#include <cstdlib>

namespace testing_support {

inline void SetEnv(const char *name, const char *value) {
#if defined(_WIN32)
    _putenv_s(name, value);
#else
    setenv(name, value, 1);
#endif
}

inline void UnsetEnv(const char *name) {
#if defined(_WIN32)
    _putenv_s(name, "");  // an empty value removes the variable
#else
    unsetenv(name);
#endif
}

}  // namespace testing_support

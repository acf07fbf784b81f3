// The direct doors to VISA, with VISA's own statuses. Each call holds its instrument's exchange
// lock, so it never falls into the middle of an operation of another thread on that instrument.
#include <cstdarg>

#include "base/bounded.h"
#include "kelvor.h"
#include "session/exchange_lock.h"
#include "visa/visa_binding.h"

using namespace kelvor;

extern "C" KELVOR_API int32_t KELVOR_viQueryf(uint32_t session, const char *writeFormat,
                                             const char *readFormat, ...) {
    ExchangeGuard guard(session);
    va_list args;
    va_start(args, readFormat);
    ViStatus status = visa::VQueryf(session, writeFormat, readFormat, args);
    va_end(args);
    return status;
}

extern "C" KELVOR_API int32_t KELVOR_viRead(uint32_t session, uint8_t *buffer, uint32_t count,
                                           uint32_t *returnCount) {
    ExchangeGuard guard(session);
    return visa::Read(session, buffer, count, returnCount);
}

extern "C" KELVOR_API int32_t KELVOR_viWrite(uint32_t session, const uint8_t *buffer,
                                            uint32_t count, uint32_t *returnCount) {
    ExchangeGuard guard(session);
    return visa::Write(session, buffer, count, returnCount);
}

extern "C" KELVOR_API void KELVOR_GetLibVersion(char *text) {
    if (text != nullptr) CopyText(text, 9, "1.1.2453");
}

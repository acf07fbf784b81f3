// A VISA that does nothing: writes succeed in full, reads return a two-byte reply.
#include <cstdarg>
#include <cstring>

#include "visa/visa_types.h"

// Gives each function C linkage and default visibility, so it is exported by its unmangled name.
#define EXPORT extern "C" __attribute__((visibility("default")))

EXPORT ViStatus viOpenDefaultRM(ViSession *rm) {
    if (rm) *rm = 1;
    return 0;
}
// Reports an empty search: list handle 0, a count of zero and an empty descriptor.
EXPORT ViStatus viFindRsrc(ViSession, const char *, ViFindList *list, ViUInt32 *count,
                           char *descriptor) {
    if (list) *list = 0;
    if (count) *count = 0;
    if (descriptor) descriptor[0] = '\0';
    return 0;
}
EXPORT ViStatus viFindNext(ViFindList, char *descriptor) {
    if (descriptor) descriptor[0] = '\0';
    return 0;
}
EXPORT ViStatus viOpen(ViSession, const char *, ViAccessMode, ViUInt32, ViSession *session) {
    // Every open returns the same session handle 2, just as the resource manager is always 1.
    if (session) *session = 2;
    return 0;
}
EXPORT ViStatus viClose(ViObject) { return 0; }
EXPORT ViStatus viSetAttribute(ViObject, ViAttr, ViAttrState) { return 0; }
EXPORT ViStatus viFlush(ViSession, ViUInt16) { return 0; }
EXPORT ViStatus viRead(ViSession, unsigned char *buffer, ViUInt32 count, ViUInt32 *returned) {
    static const unsigned char kReply[2] = {0x13, 0x00};
    // Copies the smaller of count and 2 bytes of the fixed reply, e.g. a count of 1 copies only
    // its first byte and a count of 0 copies none.
    ViUInt32 n = count < 2 ? count : 2;
    if (buffer && n) std::memcpy(buffer, kReply, n);
    if (returned) *returned = n;
    return 0;
}
EXPORT ViStatus viWrite(ViSession, const unsigned char *, ViUInt32 count, ViUInt32 *returned) {
    // Reports every byte as written without reading the buffer.
    if (returned) *returned = count;
    return 0;
}
EXPORT ViStatus viVQueryf(ViSession, const char *, const char *, va_list) { return 0; }

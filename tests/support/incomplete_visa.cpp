// A VISA library missing viVQueryf: the library must refuse it whole.
#include "visa/visa_types.h"

#if defined(_WIN32)
// extern "C" keeps the names unmangled, so a loader that looks the VISA functions up by name finds
// them; elsewhere default visibility exports them.
#define EXPORT extern "C" __declspec(dllexport)
#else
#define EXPORT extern "C" __attribute__((visibility("default")))
#endif

// Every function reports success, but only viOpenDefaultRM writes an output (manager 1); the
// others leave their out-parameters as the caller set them.
EXPORT ViStatus viOpenDefaultRM(ViSession *rm) { *rm = 1; return 0; }
EXPORT ViStatus viFindRsrc(ViSession, const char *, ViFindList *, ViUInt32 *, char *) { return 0; }
EXPORT ViStatus viFindNext(ViFindList, char *) { return 0; }
EXPORT ViStatus viOpen(ViSession, const char *, ViAccessMode, ViUInt32, ViSession *) { return 0; }
EXPORT ViStatus viClose(ViObject) { return 0; }
EXPORT ViStatus viSetAttribute(ViObject, ViAttr, ViAttrState) { return 0; }
EXPORT ViStatus viFlush(ViSession, ViUInt16) { return 0; }
EXPORT ViStatus viRead(ViSession, unsigned char *, ViUInt32, ViUInt32 *) { return 0; }
EXPORT ViStatus viWrite(ViSession, const unsigned char *, ViUInt32, ViUInt32 *) { return 0; }

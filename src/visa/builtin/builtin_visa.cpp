// The built-in VISA: what answers when no other VISA library is present. It keeps a resource
// manager and its sessions in fixed tables; closing the resource manager closes every session
// opened through it, as VISA does. Transports to real instruments are added resource kind by
// resource kind; a resource of a kind it cannot reach is reported as not found.
#include <cstring>
#include <mutex>

#include "visa/visa_binding.h"

namespace kelvor::visa {
namespace {

constexpr int kMaxManagers = 8;

struct ManagerSlot {
    bool open;
    ViSession id;
};

std::mutex gMutex;
ManagerSlot gManagers[kMaxManagers];
ViSession gNextId = 0x100;

bool IsManager(ViObject object) {
    for (const ManagerSlot &m : gManagers)
        if (m.open && m.id == object) return true;
    return false;
}

extern "C" ViStatus BuiltInOpenDefaultRM(ViSession *rm) {
    if (rm == nullptr) return kErrorInvalidParameter;
    std::lock_guard<std::mutex> guard(gMutex);
    for (ManagerSlot &m : gManagers) {
        if (!m.open) {
            m.open = true;
            m.id = gNextId++;
            *rm = m.id;
            return kSuccess;
        }
    }
    *rm = 0;
    return kErrorAllocation;
}

extern "C" ViStatus BuiltInFindRsrc(ViSession rm, const char *expression, ViFindList *list,
                                    ViUInt32 *count, char descriptor[256]) {
    std::lock_guard<std::mutex> guard(gMutex);
    if (list != nullptr) *list = 0;
    if (count != nullptr) *count = 0;
    if (descriptor != nullptr) descriptor[0] = '\0';
    if (!IsManager(rm)) return kErrorInvalidObject;
    if (expression == nullptr) return kErrorInvalidExpression;
    return kErrorResourceNotFound;
}

extern "C" ViStatus BuiltInFindNext(ViFindList, char descriptor[256]) {
    if (descriptor != nullptr) descriptor[0] = '\0';
    return kErrorResourceNotFound;
}

extern "C" ViStatus BuiltInOpen(ViSession rm, const char *, ViAccessMode, ViUInt32,
                                ViSession *session) {
    std::lock_guard<std::mutex> guard(gMutex);
    if (session != nullptr) *session = 0;
    if (!IsManager(rm)) return kErrorInvalidObject;
    return kErrorResourceNotFound;
}

extern "C" ViStatus BuiltInClose(ViObject object) {
    std::lock_guard<std::mutex> guard(gMutex);
    for (ManagerSlot &m : gManagers) {
        if (m.open && m.id == object) {
            m.open = false;
            return kSuccess;
        }
    }
    return kErrorInvalidObject;
}

extern "C" ViStatus BuiltInSetAttribute(ViObject, ViAttr, ViAttrState) {
    return kErrorInvalidObject;
}

extern "C" ViStatus BuiltInFlush(ViSession, ViUInt16) { return kErrorInvalidObject; }

extern "C" ViStatus BuiltInRead(ViSession, unsigned char *, ViUInt32, ViUInt32 *returnCount) {
    if (returnCount != nullptr) *returnCount = 0;
    return kErrorInvalidObject;
}

extern "C" ViStatus BuiltInWrite(ViSession, const unsigned char *, ViUInt32,
                                 ViUInt32 *returnCount) {
    if (returnCount != nullptr) *returnCount = 0;
    return kErrorInvalidObject;
}

extern "C" ViStatus BuiltInVQueryf(ViSession, const char *, const char *, va_list) {
    return kErrorInvalidObject;
}

constexpr Functions kBuiltIn{BuiltInOpenDefaultRM, BuiltInFindRsrc,     BuiltInFindNext,
                             BuiltInOpen,          BuiltInClose,        BuiltInSetAttribute,
                             BuiltInFlush,         BuiltInRead,         BuiltInWrite,
                             BuiltInVQueryf};

}  // namespace

const Functions &BuiltInFunctions() { return kBuiltIn; }

}  // namespace kelvor::visa

// A VISA for tests: a bus of named resources with scripted replies and failures, recording every
// call with its exact bytes. Built as a shared library that exports the ten VISA functions and
// viLock / viUnlock, so the library under test loads it through KELVOR_VISA_LIBRARY exactly as it
// would load any VISA; tests link the same library and steer it through
// ScriptedVisa::Instance(). Built once more without viLock / viUnlock (scripted_visa_lockless,
// SCRIPTED_VISA_WITHOUT_LOCKS), as a VISA that has no locks.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "visa/visa_types.h"

namespace scripted {

// One recorded VISA call.
struct Call {
    std::string function;  // "viWrite", "viRead", ...
    std::string resource;  // resource name of the session, "" for the resource manager
    ViSession session = 0;
    std::string bytes;     // viWrite: bytes written; viRead: bytes returned; viFindRsrc: expression
    ViAttr attribute = 0;  // viSetAttribute
    uint64_t value = 0;    // viSetAttribute: value; viRead: count asked; viFlush: mask;
                           // viOpen: access mode; viLock: lock type
    uint32_t timeout = 0;  // viOpen: open time-out; viLock: lock time-out
    ViStatus status = 0;

    bool operator==(const Call &) const = default;
};

// A rule answering a write: every write whose bytes equal `match` (or begin with it, when
// `prefix`) queues `reply` for the next read. `remaining` < 0 means for ever.
struct Rule {
    std::string match;
    std::string reply;
    bool prefix = false;
    int remaining = -1;
};

class ScriptedVisa {
public:
    static ScriptedVisa &Instance();

    // Forgets every resource, session, rule, failure and recorded call.
    void Reset();

    // The bus. Resources are listed by viFindRsrc in the order they were added.
    // `identity`: the reply to "*IDN?\n" (empty: the resource stays silent).
    void AddResource(const std::string &name, const std::string &identity = "");
    void RemoveResource(const std::string &name);
    // viOpen of this resource fails with `status`.
    void SetOpenStatus(const std::string &name, ViStatus status);
    // The resource manager cannot be opened.
    void SetOpenDefaultRMStatus(ViStatus status);

    // A misbehaving find list, for the next viFindRsrc only (instead of the bus's matching
    // names): it reports `count`, hands out `descriptors` in order (each copied as is: one of 256
    // characters or more fills the caller's 256 bytes without a NUL), and after them viFindNext
    // fails with VI_ERROR_RSRC_NFOUND, or, when `endless`, goes on answering "ENDLESSn::INSTR"
    // (n = 1, 2, ...) for ever.
    void ScriptFindList(ViUInt32 count, const std::vector<std::string> &descriptors,
                        bool endless = false);

    // Replies. `resource` names the resource; the reply goes to whichever session it has open.
    void QueueReply(const std::string &resource, const std::string &bytes);
    void OnWrite(const std::string &resource, const std::string &match, const std::string &reply,
                 int times = -1);
    void OnWritePrefix(const std::string &resource, const std::string &prefix,
                       const std::string &reply, int times = -1);

    // After letting `after` calls through, the next `times` calls of `function` (for `resource`,
    // or any when empty) return `status` without doing anything else. A read that fails
    // consumes no queued reply.
    void Fail(const std::string &function, ViStatus status, const std::string &resource = "",
              int times = 1, int after = 0);

    // Every read of `resource` waits `ms` milliseconds before it answers (a slow instrument).
    void SetReadDelay(const std::string &resource, int ms);

    // Opens a session on `resource` directly, through a resource manager of its own, for tests
    // that drive the library's internals without discovery. Returns the session.
    ViSession OpenForTest(const std::string &resource);

    // Inspection.
    std::vector<Call> Calls() const;
    std::vector<Call> CallsFor(const std::string &resource) const;
    std::vector<std::string> Writes(const std::string &resource) const;
    std::string AllWritten(const std::string &resource) const;  // writes concatenated
    void ClearCalls();
    ViSession SessionOf(const std::string &resource) const;  // last open session, 0 if none
    bool IsOpen(ViSession session) const;
    size_t PendingReplies(const std::string &resource) const;

    // VISA entry points (the exported vi* functions forward here).
    ViStatus OpenDefaultRM(ViSession *rm);
    ViStatus FindRsrc(ViSession rm, const char *expression, ViFindList *list, ViUInt32 *count,
                      char descriptor[256]);
    ViStatus FindNext(ViFindList list, char descriptor[256]);
    ViStatus Open(ViSession rm, const char *name, ViAccessMode mode, ViUInt32 timeout,
                  ViSession *session);
    ViStatus Close(ViObject object);
    ViStatus SetAttribute(ViObject object, ViAttr attribute, ViAttrState value);
    ViStatus Flush(ViSession session, ViUInt16 mask);
    ViStatus Read(ViSession session, unsigned char *buffer, ViUInt32 count, ViUInt32 *returned);
    ViStatus Write(ViSession session, const unsigned char *buffer, ViUInt32 count,
                   ViUInt32 *returned);
    ViStatus VQueryf(ViSession session, const char *writeFormat, const char *readFormat,
                     va_list args);
    // Exclusive locks nest per session (VI_SUCCESS_NESTED_EXCLUSIVE); nothing is held off.
    ViStatus Lock(ViSession session, ViAccessMode lockType, ViUInt32 timeout);
    ViStatus Unlock(ViSession session);
    int LockCount(ViSession session) const;

    // True when `name` matches a VISA search expression (case-insensitive; ?, *, +, [..], (a|b)).
    static bool MatchesExpression(const std::string &expression, const std::string &name);

private:
    struct Resource {
        std::string name;
        ViStatus openStatus = 0;
        std::vector<Rule> rules;
        std::deque<std::string> pending;  // bytes waiting to be read (viFlush with the
                                          // read-buffer discard drops them)
        int readDelayMs = 0;
    };
    struct SessionInfo {
        std::string resource;
        ViSession manager = 0;
        bool open = true;
        int locks = 0;
    };
    struct FindList {
        std::vector<std::string> names;
        size_t next = 0;
        bool endless = false;
    };
    struct FindScript {
        bool armed = false;
        ViUInt32 count = 0;
        std::vector<std::string> descriptors;
        bool endless = false;
    };
    struct Failure {
        std::string function;
        std::string resource;
        ViStatus status;
        int remaining;
        int skip;
    };

    Resource *ResourceNamed(const std::string &name);
    const Resource *ResourceNamed(const std::string &name) const;
    SessionInfo *OpenSession(ViSession session);
    std::string ResourceOf(ViSession session) const;
    bool TakeFailure(const std::string &function, const std::string &resource, ViStatus &status);
    void Record(Call call);
    void ApplyRules(Resource &resource, const std::string &written);

    mutable std::recursive_mutex mutex_;
    std::vector<Resource> resources_;
    std::map<ViSession, SessionInfo> sessions_;
    std::map<ViSession, bool> managers_;  // open flag
    std::map<ViFindList, FindList> findLists_;
    FindScript findScript_;
    std::vector<Failure> failures_;
    std::vector<Call> calls_;
    ViStatus openDefaultRMStatus_ = 0;
    ViSession nextSession_ = 1000;
};

}  // namespace scripted

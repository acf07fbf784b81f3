/*
 * Simulates a VISA library inside the process: a singleton holds the resources with their reply
 * rules and queued replies, plus sessions, resource managers, find lists and scripted failures,
 * all behind one recursive mutex. Each exported vi* function forwards to an entry point here. Most
 * entry points first let TakeFailure apply a scripted failure, then check the handle, act, and
 * record a Call with its status. A write runs the resource's rules, which queue replies that later
 * reads consume in order. Handles for managers, sessions and find lists all come from one counter
 * that starts at 1000.
 */
#include "scripted_visa.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <chrono>
#include <cstring>
#include <thread>
#include "visa/builtin/expression.h"

using kelvor::visa::kErrorInvalidObject;
using kelvor::visa::kErrorInvalidParameter;
using kelvor::visa::kErrorResourceNotFound;
using kelvor::visa::kErrorTimeout;
using kelvor::visa::kSuccess;
using kelvor::visa::kSuccessMaxCount;

namespace scripted {

ScriptedVisa &ScriptedVisa::Instance() {
    // A function-local static, so the tests and the exported vi* functions share one instance,
    // built on first use.
    static ScriptedVisa instance;
    return instance;
}

// nextSession_ is left alone, so handle numbers keep growing across tests and a handle from an
// earlier test never names a session of a later one.
void ScriptedVisa::Reset() {
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    resources_.clear();
    sessions_.clear();
    managers_.clear();
    findLists_.clear();
    findScript_ = {};
    failures_.clear();
    calls_.clear();
    openDefaultRMStatus_ = 0;
}

void ScriptedVisa::AddResource(const std::string &name, const std::string &identity) {
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    Resource r;
    r.name = name;
    if (!identity.empty()) r.rules.push_back({"*IDN?\n", identity, false, -1});
    // A second resource with the same name is appended as well, but every lookup by name returns
    // the first one.
    resources_.push_back(std::move(r));
}

void ScriptedVisa::RemoveResource(const std::string &name) {
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    // Sessions already open on the resource stay in sessions_; reads and writes on them then fail
    // with kErrorInvalidObject, because the lookup by name finds nothing.
    std::erase_if(resources_, [&](const Resource &r) { return r.name == name; });
}

void ScriptedVisa::SetOpenStatus(const std::string &name, ViStatus status) {
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    // Ignored for an unknown name. Open only fails when the stored status is negative.
    if (Resource *r = ResourceNamed(name)) r->openStatus = status;
}

void ScriptedVisa::SetOpenDefaultRMStatus(ViStatus status) {
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    // A negative status makes every OpenDefaultRM fail. A non-negative one still opens the
    // manager, but it is returned as the call's status.
    openDefaultRMStatus_ = status;
}

void ScriptedVisa::ScriptFindList(ViUInt32 count, const std::vector<std::string> &descriptors,
                                  bool endless) {
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    // Overwrites any script not yet used. The next FindRsrc that gets past the failure and manager
    // checks consumes it.
    findScript_ = {true, count, descriptors, endless};
}

namespace {
// Copies a scripted descriptor as a careless library would: up to 256 bytes, the NUL only if
// there is room for it.
void CopyDescriptor(char descriptor[256], const std::string &name) {
    // For example, a 300-character name copies 256 bytes and no NUL, while a 10-character name
    // copies 10 bytes and puts the NUL at index 10.
    size_t n = std::min<size_t>(name.size(), 256);
    std::memcpy(descriptor, name.data(), n);
    if (n < 256) descriptor[n] = '\0';
}
}  // namespace

void ScriptedVisa::QueueReply(const std::string &resource, const std::string &bytes) {
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    // Open clears the pending queue, so replies queued before the session is opened are lost;
    // queue them after connecting.
    if (Resource *r = ResourceNamed(resource)) r->pending.push_back(bytes);
}

void ScriptedVisa::OnWrite(const std::string &resource, const std::string &match,
                           const std::string &reply, int times) {
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    // times -1 keeps the rule for ever, and a positive count removes it after that many hits. With
    // times 0 the count is never decremented, so the rule also lasts for ever.
    if (Resource *r = ResourceNamed(resource)) r->rules.push_back({match, reply, false, times});
}

void ScriptedVisa::OnWritePrefix(const std::string &resource, const std::string &prefix,
                                 const std::string &reply, int times) {
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    if (Resource *r = ResourceNamed(resource)) r->rules.push_back({prefix, reply, true, times});
}

void ScriptedVisa::Fail(const std::string &function, ViStatus status, const std::string &resource,
                        int times, int after) {
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    // `after` becomes the entry's skip count and `times` its remaining count; TakeFailure consults
    // the entries in the order they were added.
    failures_.push_back({function, resource, status, times, after});
}

ViSession ScriptedVisa::OpenForTest(const std::string &resource) {
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    // Both handles come from the shared counter; with the counter at 1000 the manager is 1000 and
    // the session 1001. No Call is recorded, and queued replies are kept.
    ViSession rm = nextSession_++;
    managers_[rm] = true;
    ViSession session = nextSession_++;
    sessions_[session] = {resource, rm, true, 0};
    return session;
}

std::vector<Call> ScriptedVisa::Calls() const {
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    // Returns a copy, so the caller can inspect it while other threads keep calling in.
    return calls_;
}

std::vector<Call> ScriptedVisa::CallsFor(const std::string &resource) const {
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    std::vector<Call> out;
    // Calls on a resource manager or a find list carry resource "", so CallsFor("") returns those
    // calls.
    for (const Call &c : calls_)
        if (c.resource == resource) out.push_back(c);
    return out;
}

std::vector<std::string> ScriptedVisa::Writes(const std::string &resource) const {
    std::vector<std::string> out;
    for (const Call &c : CallsFor(resource))
        if (c.function == "viWrite") out.push_back(c.bytes);
    return out;
}

std::string ScriptedVisa::AllWritten(const std::string &resource) const {
    std::string out;
    for (const std::string &w : Writes(resource)) out += w;
    return out;
}

void ScriptedVisa::ClearCalls() {
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    calls_.clear();
}

ViSession ScriptedVisa::SessionOf(const std::string &resource) const {
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    ViSession last = 0;
    // The map iterates in ascending id and ids only grow, so the session kept is the most recently
    // opened one that is still open.
    for (const auto &[id, info] : sessions_)
        if (info.resource == resource && info.open) last = id;
    return last;
}

bool ScriptedVisa::IsOpen(ViSession session) const {
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    auto it = sessions_.find(session);
    // False for unknown ids and for closed sessions. Managers are not kept in sessions_, so it is
    // false for them too.
    return it != sessions_.end() && it->second.open;
}

size_t ScriptedVisa::PendingReplies(const std::string &resource) const {
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    const Resource *r = ResourceNamed(resource);
    return r ? r->pending.size() : 0;
}

// Linear search that returns the first match. Callers already hold the mutex.
ScriptedVisa::Resource *ScriptedVisa::ResourceNamed(const std::string &name) {
    for (Resource &r : resources_)
        if (r.name == name) return &r;
    return nullptr;
}

const ScriptedVisa::Resource *ScriptedVisa::ResourceNamed(const std::string &name) const {
    for (const Resource &r : resources_)
        if (r.name == name) return &r;
    return nullptr;
}

ScriptedVisa::SessionInfo *ScriptedVisa::OpenSession(ViSession session) {
    auto it = sessions_.find(session);
    // Closed sessions give null, so every entry point treats a closed handle like an unknown one.
    if (it == sessions_.end() || !it->second.open) return nullptr;
    return &it->second;
}

// Still answers for closed sessions, so calls on a closed session are recorded under the
// resource's name. Managers and unknown handles give "".
std::string ScriptedVisa::ResourceOf(ViSession session) const {
    auto it = sessions_.find(session);
    return it == sessions_.end() ? std::string() : it->second.resource;
}

// Only the first entry matching the function and resource decides, and an empty resource matches
// any. While that entry still has skips, it lets the call through and later entries are not looked
// at. For example, Fail("viRead", s, "", 2, 1) lets the first read pass, fails the second and
// third, and then erases the entry.
bool ScriptedVisa::TakeFailure(const std::string &function, const std::string &resource,
                               ViStatus &status) {
    for (auto it = failures_.begin(); it != failures_.end(); ++it) {
        if (it->function != function) continue;
        if (!it->resource.empty() && it->resource != resource) continue;
        if (it->skip > 0) {
            --it->skip;
            return false;
        }
        status = it->status;
        // remaining is decremented before the test, so times 0 (or less) still fails once before
        // the entry goes.
        if (--it->remaining <= 0) failures_.erase(it);
        return true;
    }
    return false;
}

void ScriptedVisa::Record(Call call) { calls_.push_back(std::move(call)); }

// Only the first matching rule, in the order added, answers a write, so an earlier prefix rule
// shadows later exact ones. A write shorter than a prefix never matches it.
void ScriptedVisa::ApplyRules(Resource &resource, const std::string &written) {
    for (auto it = resource.rules.begin(); it != resource.rules.end(); ++it) {
        bool hit = it->prefix ? written.compare(0, it->match.size(), it->match) == 0
                              : written == it->match;
        if (!hit) continue;
        // An empty reply is queued too; reading it returns 0 bytes with kSuccess and removes it.
        resource.pending.push_back(it->reply);
        if (it->remaining > 0 && --it->remaining == 0) resource.rules.erase(it);
        return;
    }
}

ViStatus ScriptedVisa::OpenDefaultRM(ViSession *rm) {
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    Call call{.function = "viOpenDefaultRM"};
    ViStatus status = openDefaultRMStatus_;
    // TakeFailure is only asked when the configured status allows opening, so a configured failure
    // leaves scripted failures unconsumed.
    if (status >= 0 && !TakeFailure(call.function, "", status)) {
        ViSession id = nextSession_++;
        managers_[id] = true;
        if (rm) *rm = id;
        call.session = id;
    } else if (rm) {
        *rm = 0;
    }
    call.status = status;
    Record(call);
    return status;
}

bool ScriptedVisa::MatchesExpression(const std::string &expression, const std::string &name) {
    return kelvor::visa::ExpressionMatches(expression, name);
}

ViStatus ScriptedVisa::FindRsrc(ViSession rm, const char *expression, ViFindList *list,
                                ViUInt32 *count, char descriptor[256]) {
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    Call call{.function = "viFindRsrc", .session = rm, .bytes = expression ? expression : ""};
    ViStatus status = kSuccess;
    // The count is zeroed before any check, so callers see 0 on every failure. The list and
    // descriptor are only written on success.
    if (count) *count = 0;
    if (TakeFailure(call.function, "", status)) {
    } else if (!managers_.contains(rm) || !managers_[rm]) {
        status = kErrorInvalidObject;
    } else if (findScript_.armed) {
        // The script is copied and disarmed before use, so it serves one search only. The reported
        // count may differ from the number of descriptors, and with no descriptors the caller's
        // buffer is left untouched.
        FindScript script = findScript_;
        findScript_ = {};
        ViFindList id = nextSession_++;
        if (!script.descriptors.empty()) CopyDescriptor(descriptor, script.descriptors[0]);
        if (count) *count = script.count;
        // next starts at 1 because the first descriptor has already been handed out through
        // FindRsrc.
        findLists_[id] = {script.descriptors, 1, script.endless};
        if (list) *list = id;
    } else {
        FindList found;
        for (const Resource &r : resources_)
            if (MatchesExpression(call.bytes, r.name)) found.names.push_back(r.name);
        if (found.names.empty()) {
            status = kErrorResourceNotFound;
        } else {
            ViFindList id = nextSession_++;
            // Unlike CopyDescriptor, snprintf cuts names at 255 characters and always adds the
            // NUL.
            std::snprintf(descriptor, 256, "%s", found.names[0].c_str());
            if (count) *count = static_cast<ViUInt32>(found.names.size());
            found.next = 1;
            findLists_[id] = found;
            if (list) *list = id;
        }
    }
    call.status = status;
    Record(call);
    return status;
}

ViStatus ScriptedVisa::FindNext(ViFindList list, char descriptor[256]) {
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    Call call{.function = "viFindNext", .session = list};
    ViStatus status = kSuccess;
    if (TakeFailure(call.function, "", status)) {
    } else if (auto it = findLists_.find(list); it == findLists_.end()) {
        status = kErrorInvalidObject;
    } else if (it->second.next >= it->second.names.size() && it->second.endless) {
        std::snprintf(descriptor, 256, "ENDLESS%zu::INSTR",
                      ++it->second.next - it->second.names.size());
        call.bytes = descriptor;
    } else if (it->second.next >= it->second.names.size()) {
        status = kErrorResourceNotFound;
    } else {
        CopyDescriptor(descriptor, it->second.names[it->second.next++]);
        // Stops at the first NUL or after 256 bytes, so an unterminated descriptor is recorded
        // whole without reading past the buffer.
        call.bytes = std::string(descriptor, std::find(descriptor, descriptor + 256, '\0'));
    }
    call.status = status;
    Record(call);
    return status;
}

ViStatus ScriptedVisa::Open(ViSession rm, const char *name, ViAccessMode mode, ViUInt32 timeout,
                            ViSession *session) {
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    std::string resourceName = name ? name : "";
    Call call{.function = "viOpen", .resource = resourceName, .value = mode, .timeout = timeout};
    ViStatus status = kSuccess;
    if (session) *session = 0;
    Resource *resource = ResourceNamed(resourceName);
    // The failure is matched against the requested name, so Fail("viOpen", status, name) targets
    // one resource.
    if (TakeFailure(call.function, resourceName, status)) {
    } else if (!managers_.contains(rm) || !managers_[rm]) {
        status = kErrorInvalidObject;
    } else if (resource == nullptr) {
        status = kErrorResourceNotFound;
    } else if (resource->openStatus < 0) {
        status = resource->openStatus;
    } else {
        ViSession id = nextSession_++;
        // Every successful open makes a new session. All sessions on one resource share its single
        // pending queue.
        sessions_[id] = {resourceName, rm, true, 0};
        // Replies left from an earlier session, or queued before this open, are dropped.
        resource->pending.clear();
        if (session) *session = id;
        call.session = id;
    }
    call.status = status;
    Record(call);
    return status;
}

ViStatus ScriptedVisa::Close(ViObject object) {
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    Call call{.function = "viClose", .resource = ResourceOf(object), .session = object};
    ViStatus status = kSuccess;
    if (TakeFailure(call.function, call.resource, status)) {
    } else if (auto m = managers_.find(object); m != managers_.end() && m->second) {
        m->second = false;
        for (auto &[id, info] : sessions_)
            if (info.manager == object) info.open = false;
    } else if (SessionInfo *s = OpenSession(object)) {
        s->open = false;
    } else {
        status = kErrorInvalidObject;
    }
    call.status = status;
    Record(call);
    return status;
}

ViStatus ScriptedVisa::SetAttribute(ViObject object, ViAttr attribute, ViAttrState value) {
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    Call call{.function = "viSetAttribute", .resource = ResourceOf(object), .session = object,
              .attribute = attribute, .value = value};
    ViStatus status = kSuccess;
    if (TakeFailure(call.function, call.resource, status)) {
    } else if (!OpenSession(object) && !(managers_.contains(object) && managers_[object])) {
        status = kErrorInvalidObject;
    }
    call.status = status;
    Record(call);
    return status;
}

ViStatus ScriptedVisa::Flush(ViSession session, ViUInt16 mask) {
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    Call call{.function = "viFlush", .resource = ResourceOf(session), .session = session,
              .value = mask};
    ViStatus status = kSuccess;
    if (TakeFailure(call.function, call.resource, status)) {
    } else if (!OpenSession(session)) {
        status = kErrorInvalidObject;
    } else if ((mask & kelvor::visa::kReadBufferDiscard) != 0) {
        if (Resource *resource = ResourceNamed(call.resource)) resource->pending.clear();
    }
    call.status = status;
    Record(call);
    return status;
}

void ScriptedVisa::SetReadDelay(const std::string &resource, int ms) {
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    if (Resource *r = ResourceNamed(resource)) r->readDelayMs = ms;
}

ViStatus ScriptedVisa::Read(ViSession session, unsigned char *buffer, ViUInt32 count,
                            ViUInt32 *returned) {
    int delayMs = 0;
    {
        std::lock_guard<std::recursive_mutex> guard(mutex_);
        // The resource could change while the thread sleeps; everything below looks it up again
        // under the lock.
        if (const Resource *r = ResourceNamed(ResourceOf(session))) delayMs = r->readDelayMs;
    }
    // Waited without the lock, so that other sessions are served meanwhile.
    if (delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    // The call is recorded after the delay, so a scripted failure or an empty queue also waits the
    // delay first. A timeout is reported at once, whatever time-out the session has.
    Call call{.function = "viRead", .resource = ResourceOf(session), .session = session,
              .value = count};
    ViStatus status = kSuccess;
    if (returned) *returned = 0;
    Resource *resource = ResourceNamed(call.resource);
    if (TakeFailure(call.function, call.resource, status)) {
    } else if (!OpenSession(session) || resource == nullptr) {
        status = kErrorInvalidObject;
    } else if (resource->pending.empty()) {
        status = kErrorTimeout;
    } else {
        std::string &front = resource->pending.front();
        // A reply longer than count is returned in pieces. For example, "1234\n" read with count 3
        // gives "123" and kSuccessMaxCount, and the next read gives "4\n". With count 0 and a
        // non-empty reply nothing is consumed, and the status is kSuccessMaxCount.
        size_t n = std::min<size_t>(front.size(), count);
        if (n > 0) std::memcpy(buffer, front.data(), n);
        call.bytes = front.substr(0, n);
        if (returned) *returned = static_cast<ViUInt32>(n);
        if (n < front.size()) {
            front.erase(0, n);
            status = kSuccessMaxCount;
        } else {
            resource->pending.pop_front();
        }
    }
    call.status = status;
    Record(call);
    return status;
}

ViStatus ScriptedVisa::Write(ViSession session, const unsigned char *buffer, ViUInt32 count,
                             ViUInt32 *returned) {
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    Call call{.function = "viWrite", .resource = ResourceOf(session), .session = session};
    // The bytes are recorded before the failure and handle checks, so even rejected writes show
    // what was sent.
    if (buffer != nullptr) call.bytes.assign(reinterpret_cast<const char *>(buffer), count);
    ViStatus status = kSuccess;
    if (returned) *returned = 0;
    Resource *resource = ResourceNamed(call.resource);
    if (TakeFailure(call.function, call.resource, status)) {
    } else if (!OpenSession(session) || resource == nullptr) {
        status = kErrorInvalidObject;
    } else if (buffer == nullptr) {
        status = kErrorInvalidParameter;
    } else {
        // The whole buffer always counts as written, and rules run only on writes that succeed.
        if (returned) *returned = count;
        ApplyRules(*resource, call.bytes);
    }
    call.status = status;
    Record(call);
    return status;
}

// A small formatted query: the write format takes %d %i %u %x %c %s %f and %%; the read format
// takes %s and %t (text up to white space / the end of the reply), %d, %x, %f and literals.
ViStatus ScriptedVisa::VQueryf(ViSession session, const char *writeFormat, const char *readFormat,
                               va_list args) {
    std::string text;
    // The write format is expanded completely before anything is sent, so an unknown conversion
    // returns kErrorInvalidParameter with no write or read recorded.
    for (const char *p = writeFormat ? writeFormat : ""; *p; ++p) {
        if (*p != '%') {
            text += *p;
            continue;
        }
        char buffer[64];
        switch (*++p) {
            case 'd': case 'i': std::snprintf(buffer, sizeof buffer, "%d", va_arg(args, int)); text += buffer; break;
            case 'u': std::snprintf(buffer, sizeof buffer, "%u", va_arg(args, unsigned)); text += buffer; break;
            case 'x': std::snprintf(buffer, sizeof buffer, "%x", va_arg(args, unsigned)); text += buffer; break;
            case 'c': text += static_cast<char>(va_arg(args, int)); break;
            case 's': text += va_arg(args, const char *); break;
            case 'f': std::snprintf(buffer, sizeof buffer, "%f", va_arg(args, double)); text += buffer; break;
            case '%': text += '%'; break;
            // A '%' at the end steps back so that the loop's ++p lands on the terminator; the '%'
            // itself is dropped.
            case '\0': --p; break;
            default: return kErrorInvalidParameter;
        }
    }
    ViUInt32 written = 0;
    // Going through Write and Read records a viWrite and a viRead, and applies rules and scripted
    // failures to each; no viVQueryf call is recorded.
    ViStatus status = Write(session, reinterpret_cast<const unsigned char *>(text.data()),
                            static_cast<ViUInt32>(text.size()), &written);
    if (status < 0) return status;
    unsigned char reply[4096];
    ViUInt32 got = 0;
    // A single read of at most 4095 bytes. A longer reply returns kSuccessMaxCount, which is not
    // negative, so parsing goes on and the rest stays queued. A reply queued as several entries
    // yields only its first entry.
    status = Read(session, reply, sizeof reply - 1, &got);
    if (status < 0) return status;
    std::string in(reinterpret_cast<char *>(reply), got);
    size_t pos = 0;
    for (const char *p = readFormat ? readFormat : ""; *p; ++p) {
        if (*p != '%') {
            // A literal is skipped when it matches at pos and otherwise ignored; a mismatch never
            // fails the query.
            if (pos < in.size() && in[pos] == *p) ++pos;
            continue;
        }
        switch (*++p) {
            case 's': case 't': {
                size_t end = pos;
                while (end < in.size() && (*p == 't' ? in[end] != '\n' : !std::isspace(static_cast<unsigned char>(in[end])))) ++end;
                std::string field = in.substr(pos, end - pos);
                char *out = va_arg(args, char *);
                // The field and its NUL are copied unbounded, so the caller's buffer must hold up
                // to 4096 bytes.
                std::memcpy(out, field.c_str(), field.size() + 1);
                pos = end;
                break;
            }
            case 'd': *va_arg(args, int *) = static_cast<int>(std::strtol(in.c_str() + pos, nullptr, 10)); break;
            case 'x': *va_arg(args, unsigned *) = static_cast<unsigned>(std::strtoul(in.c_str() + pos, nullptr, 16)); break;
            case 'f': *va_arg(args, double *) = std::strtod(in.c_str() + pos, nullptr); break;
            default: break;
        }
    }
    // Success is reported whatever the read format matched, and also after a partial read.
    return kSuccess;
}

ViStatus ScriptedVisa::Lock(ViSession session, ViAccessMode lockType, ViUInt32 timeout) {
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    Call call{.function = "viLock",
              .resource = ResourceOf(session),
              .session = session,
              .value = lockType,
              .timeout = timeout};
    ViStatus status = kSuccess;
    SessionInfo *s = OpenSession(session);
    if (TakeFailure(call.function, call.resource, status)) {
    } else if (s == nullptr) {
        status = kErrorInvalidObject;
    } else if (lockType != kelvor::visa::kExclusiveLock) {
        status = kelvor::visa::kErrorInvalidLockType;
    } else {
        // Locks never block and the time-out is only recorded. Two Locks return kSuccess and then
        // kSuccessNestedExclusive, leaving locks at 2.
        status = s->locks++ > 0 ? kelvor::visa::kSuccessNestedExclusive : kSuccess;
    }
    call.status = status;
    Record(call);
    return status;
}

ViStatus ScriptedVisa::Unlock(ViSession session) {
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    Call call{.function = "viUnlock", .resource = ResourceOf(session), .session = session};
    ViStatus status = kSuccess;
    SessionInfo *s = OpenSession(session);
    if (TakeFailure(call.function, call.resource, status)) {
    } else if (s == nullptr) {
        status = kErrorInvalidObject;
    } else if (s->locks == 0) {
        status = kelvor::visa::kErrorSessionNotLocked;
    } else {
        // Going from 2 to 1 gives kSuccessNestedExclusive and from 1 to 0 gives kSuccess; one more
        // Unlock gives kErrorSessionNotLocked.
        status = --s->locks > 0 ? kelvor::visa::kSuccessNestedExclusive : kSuccess;
    }
    call.status = status;
    Record(call);
    return status;
}

int ScriptedVisa::LockCount(ViSession session) const {
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    auto it = sessions_.find(session);
    // Closed sessions report 0, even if they were closed while locked.
    return it != sessions_.end() && it->second.open ? it->second.locks : 0;
}

}  // namespace scripted

// ---------------------------------------------------------------------------------------------
// The exported VISA functions.
#if defined(_WIN32)
#define SCRIPTED_EXPORT extern "C" __declspec(dllexport)
#else
#define SCRIPTED_EXPORT extern "C" __attribute__((visibility("default")))
#endif

using scripted::ScriptedVisa;

// Each exported function only forwards to the singleton, which takes its own lock.
SCRIPTED_EXPORT ViStatus viOpenDefaultRM(ViSession *rm) {
    return ScriptedVisa::Instance().OpenDefaultRM(rm);
}
SCRIPTED_EXPORT ViStatus viFindRsrc(ViSession rm, const char *expr, ViFindList *list,
                                    ViUInt32 *count, char desc[256]) {
    return ScriptedVisa::Instance().FindRsrc(rm, expr, list, count, desc);
}
SCRIPTED_EXPORT ViStatus viFindNext(ViFindList list, char desc[256]) {
    return ScriptedVisa::Instance().FindNext(list, desc);
}
SCRIPTED_EXPORT ViStatus viOpen(ViSession rm, const char *name, ViAccessMode mode,
                                ViUInt32 timeout, ViSession *session) {
    return ScriptedVisa::Instance().Open(rm, name, mode, timeout, session);
}
SCRIPTED_EXPORT ViStatus viClose(ViObject object) { return ScriptedVisa::Instance().Close(object); }
SCRIPTED_EXPORT ViStatus viSetAttribute(ViObject object, ViAttr attr, ViAttrState value) {
    return ScriptedVisa::Instance().SetAttribute(object, attr, value);
}
SCRIPTED_EXPORT ViStatus viFlush(ViSession session, ViUInt16 mask) {
    return ScriptedVisa::Instance().Flush(session, mask);
}
SCRIPTED_EXPORT ViStatus viRead(ViSession session, unsigned char *buffer, ViUInt32 count,
                                ViUInt32 *returned) {
    return ScriptedVisa::Instance().Read(session, buffer, count, returned);
}
SCRIPTED_EXPORT ViStatus viWrite(ViSession session, const unsigned char *buffer, ViUInt32 count,
                                 ViUInt32 *returned) {
    return ScriptedVisa::Instance().Write(session, buffer, count, returned);
}
// Takes the va_list as it is; VQueryf consumes it in the order of the write format's conversions
// and then the read format's.
SCRIPTED_EXPORT ViStatus viVQueryf(ViSession session, const char *writeFormat,
                                   const char *readFormat, va_list args) {
    return ScriptedVisa::Instance().VQueryf(session, writeFormat, readFormat, args);
}
#if !defined(SCRIPTED_VISA_WITHOUT_LOCKS)
// The requested key and the access key are ignored, since locks here never exclude one another.
SCRIPTED_EXPORT ViStatus viLock(ViSession session, ViAccessMode lockType, ViUInt32 timeout,
                                ViConstKeyId, ViKeyId) {
    return ScriptedVisa::Instance().Lock(session, lockType, timeout);
}
SCRIPTED_EXPORT ViStatus viUnlock(ViSession session) {
    return ScriptedVisa::Instance().Unlock(session);
}
#endif

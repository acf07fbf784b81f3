// The built-in VISA: what answers when no other VISA library is present. Resource managers,
// sessions and find lists live in fixed tables; closing a resource manager closes every session
// opened through it, as VISA does. LAN instruments (TCPIP INSTR) are reached over VXI-11 (our own
// RPC client, on every platform), raw sockets (TCPIP SOCKET) over TCP, serial lines (ASRLn,
// ASRL/dev/...) through the platform's serial devices (Windows: ASRLn is COMn), USBTMC
// instruments (USB0::0xVVVV::0xPPPP::SERIAL[::n]::INSTR) over libusb-1.0 on Linux when the
// build found it (usbtmc_link.h; elsewhere USB names are recognised and not reached: a vendor
// VISA reaches them). viFlush with the read-buffer discard drops the input a session has
// received and not read; on USB it also clears the device (INITIATE_CLEAR) when the device may
// still hold output: the last read ended before its message did, or a recovery is owed.
//
// What a search lists, each name kept when it matches the expression, at most 256 in all:
//   - an expression that names resources literally (expression.h: one name, or alternatives of
//     names) lists exactly the names it gives that are resource names, spelt as written, and
//     nothing else: opening them decides whether they answer;
//   - any other expression lists the machine's serial ports (ASRLn::INSTR for each number of
//     SerialPortNumbers; not with KELVOR_VISA_SERIAL=off), the names in KELVOR_VISA_RESOURCES
//     (separated by ';'), the LAN names opened successfully before in this process, and the
//     VXI-11 instruments that answer a discovery broadcast (lan_discovery.h), which is made when
//     the expression can cover TCPIP INSTR names, and the USBTMC interfaces on the machine
//     (every interface of class 0xFE, subclass 0x03 of every device; usbtmc_link.h: the
//     interface number written only for a device's second USBTMC interface and after; the
//     serial number read from the device, or from sysfs when the device may not be opened;
//     devices without one left out, said in the trace; not with KELVOR_VISA_USB=off).
// Names are compared as VISA does (SameResource): a resource listed twice under two spellings is
// listed once, under the spelling the caller last opened it with.
//
// Locks (viLock, viUnlock): exclusive locks only, held by a session and nested within it (each
// viLock counted, VI_SUCCESS_NESTED_EXCLUSIVE while the session held it already; the last viUnlock
// releases; viUnlock without a lock: VI_ERROR_SESN_NLOCKED; viClose releases). What a lock holds
// off is everything that opens the resource anew: other programs, and other sessions of this one.
//   - TCPIP INSTR: the device's own lock for the session's VXI-11 link (vxi11_link.h: device_lock,
//     device_unlock; the I/O of a session without the lock waits for another link's lock within
//     its time-out, then fails with VI_ERROR_RSRC_LOCKED; a lock lost with the connection fails
//     the session's I/O with VI_ERROR_CONN_LOST until its last viUnlock);
//   - serial lines: the line held exclusively (stream_link.h: an advisory lock and TIOCEXCL on
//     POSIX systems; on Windows a COM port is the opening session's alone anyway), and the I/O of
//     a session without the lock waits for another session's lock within its time-out;
//   - USB INSTR: a session claims its USBTMC interface at viOpen and holds it until viClose;
//     the kernel lets one open of the device claim an interface at a time, so no other program
//     and no other session of this one can reach the interface meanwhile (their viOpen fails
//     with VI_ERROR_RSRC_LOCKED). viLock has nothing to add: it succeeds at once, counted and
//     nested as above, and viUnlock releases nothing (the claim lasts until viClose);
//   - TCPIP SOCKET: a raw socket has nothing that keeps another connection off the instrument,
//     so viLock answers VI_ERROR_NSUP_OPER rather than promise what it cannot hold (many socket
//     instruments serve one connection at a time, which holds them for the session's life).
// Shared locks (VI_SHARED_LOCK) and any other lock type: VI_ERROR_INV_LOCK_TYPE. The access keys
// of shared locks are neither read nor written.
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "base/bounded.h"
#include "visa/builtin/expression.h"
#include "visa/builtin/formatted_io.h"
#include "visa/builtin/lan_discovery.h"
#include "visa/builtin/resource_name.h"
#include "visa/builtin/stream_link.h"
#include "visa/builtin/vxi11_link.h"
#if KELVOR_HAVE_LIBUSB
#include "visa/builtin/usbtmc_link.h"
#else
namespace kelvor::visa {
struct UsbtmcLink;  // never made: this build reaches no USB
}
#endif
#include "visa/trace.h"
#include "visa/visa_binding.h"

namespace kelvor::visa {
namespace {

constexpr int kMaxManagers = 16;
constexpr int kMaxSessions = 64;
constexpr int kMaxFindLists = 8;
// A search lists at most kMaxListed resources, their names packed in kListedNameBytes (so 256
// names of 63 characters, the longest an instrument record keeps, always fit). What matches
// beyond is left out, and the trace says how much.
constexpr int kMaxListed = 256;
constexpr size_t kListedNameBytes = 16 * 1024;
constexpr uint32_t kDefaultTimeoutMs = 2000;
constexpr ViStatus kErrorInvalidResourceName = ErrorStatus(0xBFFF0012u);
constexpr ViStatus kErrorAttributeNotSupported = ErrorStatus(0xBFFF001Du);
constexpr ViStatus kErrorAttributeState = ErrorStatus(0xBFFF001Cu);

struct Manager {
    bool open;
    ViSession id;
};

struct Session {
    bool open;
    ViSession id;
    ViSession manager;
    ResourceKind kind;
    uint32_t timeoutMs;
    char termChar;
    bool termCharEnabled;
    uint8_t endIn;  // serial lines: how a read ends (none, last bit, termination character)
    Vxi11Link *link;
    UsbtmcLink *usb;
    Stream stream;       // sockets and serial lines
    uint32_t lockCount;  // viLock calls not yet undone by viUnlock
    std::mutex io;       // one read or write at a time per session
};

// LAN names opened successfully in this process, so that later searches list them too (an
// instrument reached once by its name is found again, say by the search that KELVOR_Connect
// makes). A name whose open fails is forgotten; the oldest goes when the table is full.
constexpr int kMaxRemembered = 32;
struct Remembered {
    bool used;
    uint32_t age;
    char name[256];
};
Remembered gRemembered[kMaxRemembered];
uint32_t gRememberedAge = 0;

struct FindList {
    bool used;
    ViFindList id;
    int count;
    int next;
    uint16_t start[kMaxListed];    // where each name begins in `names`
    char names[kListedNameBytes];  // the names one after another, each with its NUL
    size_t usedBytes;

    const char *Name(int i) const { return names + start[i]; }
    // Keeps `name` unless an equal resource is kept already; false when there is no room.
    bool KeepOnce(std::string_view name) {
        for (int i = 0; i < count; ++i)
            if (SameResource(Name(i), name)) return true;
        return Keep(name);
    }
    // Keeps `name` when there is room; false when it is left out.
    bool Keep(std::string_view name) {
        if (count >= kMaxListed || name.size() + 1 > kListedNameBytes - usedBytes) return false;
        start[count++] = static_cast<uint16_t>(usedBytes);
        usedBytes += CopyText(names + usedBytes, name.size() + 1, name) + 1;
        return true;
    }
};
static_assert(kListedNameBytes <= 0xFFFF + 1);

std::mutex gTable;  // guards the tables below (not the I/O of a session)
Manager gManagers[kMaxManagers];
Session gSessions[kMaxSessions];
FindList gFindLists[kMaxFindLists];
ViSession gNextId = 0x1000;
std::mutex gDiscovery;

Manager *FindManager(ViSession id) {
    for (Manager &m : gManagers)
        if (m.open && m.id == id) return &m;
    return nullptr;
}

Session *FindSession(ViSession id) {
    for (Session &s : gSessions)
        if (s.open && s.id == id) return &s;
    return nullptr;
}

void CloseSessionLocked(Session &s) {
    std::lock_guard<std::mutex> io(s.io);
    if (s.link != nullptr) Vxi11Close(s.link);  // releases the device's lock
    s.link = nullptr;
#if KELVOR_HAVE_LIBUSB
    if (s.usb != nullptr) UsbtmcClose(s.usb);  // releases the interface
#endif
    s.usb = nullptr;
    if (s.lockCount > 0 && s.kind == ResourceKind::Serial) SerialUnlock(s.stream);
    s.lockCount = 0;
    StreamClose(s.stream);
    s.open = false;
    s.id = 0;
}

// The spelling the caller last opened an equal resource with, else `name` itself.
std::string_view RememberedSpelling(std::string_view name) {
    for (const Remembered &r : gRemembered)
        if (r.used && SameResource(r.name, name)) return r.name;
    return name;
}

void Remember(std::string_view name) {
    Remembered *slot = nullptr;
    for (Remembered &r : gRemembered) {
        if (r.used && SameResource(r.name, name)) {
            slot = &r;  // the same resource: its latest spelling is kept
            break;
        }
        if (slot == nullptr || !r.used || (slot->used && r.age < slot->age)) slot = &r;
    }
    slot->used = true;
    slot->age = ++gRememberedAge;
    CopyText(slot->name, sizeof slot->name, name);
}

void Forget(std::string_view name) {
    for (Remembered &r : gRemembered)
        if (r.used && SameResource(r.name, name)) r.used = false;
}

// A discovery broadcast is worth its wait only when the expression can list a TCPIP INSTR name:
// one it matches (the usual "?*INSTR", "TCPIP?*") or one that speaks of TCPIP ("TCPIP0::10.?*").
bool MayCoverLan(const char *expression) {
    if (ExpressionMatches(expression, "TCPIP0::255.255.255.255::inst0::INSTR")) return true;
    for (const char *p = expression; *p != '\0'; ++p) {
        size_t i = 0;
        while (i < 5 && p[i] != '\0' && (p[i] & ~0x20) == "TCPIP"[i]) ++i;
        if (i == 5) return true;
    }
    return false;
}

// What a discovery broadcast found for one search: made before the tables are locked, so that
// its wait holds up no session.
struct Discovered {
    int count = 0;
    uint32_t hosts[kMaxDiscoveredHosts] = {};
};

void Discover(const char *expression, Discovered &out) {
    out.count = 0;
    if (!MayCoverLan(expression)) return;
    DiscoverySettings settings = ReadDiscoverySettings();
    char note[200];
    if (settings.leftOut > 0) {
        TextBuilder(note).Format(
            "built-in VISA: %d entries of KELVOR_VISA_DISCOVERY are no IPv4 address (or too many) "
            "and were left out",
            settings.leftOut);
        TraceNote(note);
    }
    uint32_t targets[kMaxBroadcastTargets];
    int targetCount = BroadcastTargets(settings, targets, kMaxBroadcastTargets);
    if (targetCount == 0) return;
    out.count = DiscoverVxi11Hosts(targets, targetCount, settings.waitMs, out.hosts,
                                   kMaxDiscoveredHosts);
    TextBuilder text(note);
    text.Format("built-in VISA: VXI-11 discovery to");
    for (int i = 0; i < targetCount; ++i) {
        char address[16];
        FormatIPv4(targets[i], address, sizeof address);
        text.Format(" %s", address);
    }
    text.Format(" (%u ms): %d answered", settings.waitMs, out.count);
    TraceNote(note);
}

// The USBTMC interfaces found for one search: like the discovery broadcast, looked for before
// the tables are locked (reading a device's serial number takes a control transfer).
constexpr int kMaxUsbListed = 32;
struct UsbFound {
    int count = 0;
    char names[kMaxUsbListed][256];
};

#if KELVOR_HAVE_LIBUSB
// Every pattern looks at USB (unless KELVOR_VISA_USB=off), as every pattern looks at the serial
// ports: which USB names a pattern can match is not worth guessing ("?*::2::INSTR" matches some),
// and a look at a bus without USBTMC devices opens nothing.
bool UsbListingWanted() {
    const char *usb = std::getenv("KELVOR_VISA_USB");
    return usb == nullptr || std::strcmp(usb, "off") != 0;
}
#endif

void FindUsb(UsbFound &out) {
    out.count = 0;
#if KELVOR_HAVE_LIBUSB
    if (UsbListingWanted()) out.count = UsbtmcList(out.names, kMaxUsbListed);
#endif
}

// Fills `list` with the resources that match `expression` (see the top of this file).
// `literal`: the names of a literal expression, null for a pattern.
void ListResources(const char *expression, const LiteralNames *literal,
                   const Discovered &discovered, const UsbFound &usb, FindList &list) {
    list.count = 0;
    list.usedBytes = 0;
    unsigned leftOut = 0;
    if (literal != nullptr) {
        ResourceName parsed;
        for (int i = 0; i < literal->count; ++i)
            if (ParseResourceName(literal->names[i], parsed) && !list.KeepOnce(literal->names[i]))
                ++leftOut;
    } else {
        auto offer = [&](std::string_view name) {
            if (ExpressionMatches(expression, name) && !list.KeepOnce(name)) ++leftOut;
        };
        // KELVOR_VISA_SERIAL=off keeps the machine's own serial ports out of the list (a
        // console line, say); they can still be named in KELVOR_VISA_RESOURCES.
        const char *serial = std::getenv("KELVOR_VISA_SERIAL");
        bool listSerial = serial == nullptr || std::strcmp(serial, "off") != 0;
        unsigned numbers[kMaxListed];
        unsigned ports = listSerial ? SerialPortNumbers(numbers, kMaxListed) : 0;
        for (unsigned i = 0; i < ports; ++i) {
            char name[32];
            TextBuilder(name).Format("ASRL%u::INSTR", numbers[i]);
            offer(name);
        }
        const char *configured = std::getenv("KELVOR_VISA_RESOURCES");
        std::string_view rest(configured != nullptr ? configured : "");
        while (!rest.empty()) {
            size_t end = rest.find(';');
            std::string_view name = rest.substr(0, end);
            rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
            while (!name.empty() && (name.front() == ' ' || name.front() == '\t'))
                name.remove_prefix(1);
            while (!name.empty() && (name.back() == ' ' || name.back() == '\t'))
                name.remove_suffix(1);
            if (name.empty() || name.size() > 255) continue;
            offer(RememberedSpelling(name));
        }
        for (const Remembered &r : gRemembered)
            if (r.used) offer(r.name);
        for (int i = 0; i < usb.count; ++i) offer(usb.names[i]);
        for (int i = 0; i < discovered.count; ++i) {
            char address[16];
            char name[48];
            FormatIPv4(discovered.hosts[i], address, sizeof address);
            TextBuilder(name).Format("TCPIP0::%s::inst0::INSTR", address);
            offer(RememberedSpelling(name));
        }
    }
    if (leftOut != 0) {
        char note[160];
        TextBuilder(note).Format(
            "built-in VISA: %u matching resources left out of the list (it holds %d resources, "
            "%u bytes of names)",
            leftOut, kMaxListed, static_cast<unsigned>(kListedNameBytes));
        TraceNote(note);
    }
}

ViStatus OpenDefaultRMImpl(ViSession *rm) {
    if (rm == nullptr) return kErrorInvalidParameter;
    std::lock_guard<std::mutex> guard(gTable);
    for (Manager &m : gManagers) {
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

ViStatus FindRsrcImpl(ViSession rm, const char *expression, ViFindList *list, ViUInt32 *count,
                      char descriptor[256]) {
    if (list != nullptr) *list = 0;
    if (count != nullptr) *count = 0;
    if (descriptor != nullptr) descriptor[0] = '\0';
    {
        std::lock_guard<std::mutex> guard(gTable);
        if (FindManager(rm) == nullptr) return kErrorInvalidObject;
    }
    if (expression == nullptr || !ExpressionIsValid(expression)) return kErrorInvalidExpression;
    LiteralNames literal;
    bool isLiteral = ExpandLiteral(expression, literal);
    Discovered discovered;
    // The USB names (8 KiB) live in one table, kept off the caller's stack: pattern searches,
    // the ones that look at USB, take their turns with it (taken before the other locks; they
    // wait for each other's broadcast anyway). Literal searches need it empty only.
    static UsbFound usb;
    static const UsbFound noUsb{};
    static std::mutex usbTurn;
    std::unique_lock<std::mutex> usbGuard(usbTurn, std::defer_lock);
    if (!isLiteral) {
        usbGuard.lock();
        FindUsb(usb);
        std::lock_guard<std::mutex> once(gDiscovery);  // one broadcast at a time
        Discover(expression, discovered);
    }
    std::lock_guard<std::mutex> guard(gTable);
    if (FindManager(rm) == nullptr) return kErrorInvalidObject;
    FindList *slot = nullptr;
    for (FindList &f : gFindLists)
        if (!f.used) {
            slot = &f;
            break;
        }
    if (slot == nullptr) slot = &gFindLists[gNextId % kMaxFindLists];  // reuse the oldest kind
    ListResources(expression, isLiteral ? &literal : nullptr, discovered, isLiteral ? noUsb : usb,
                  *slot);
    if (slot->count == 0) {
        slot->used = false;
        return kErrorResourceNotFound;
    }
    slot->used = true;
    slot->id = gNextId++;
    slot->next = 1;
    if (list != nullptr) *list = slot->id;
    if (count != nullptr) *count = static_cast<ViUInt32>(slot->count);
    if (descriptor != nullptr) CopyText(descriptor, 256, slot->Name(0));
    return kSuccess;
}

ViStatus FindNextImpl(ViFindList list, char descriptor[256]) {
    if (descriptor != nullptr) descriptor[0] = '\0';
    std::lock_guard<std::mutex> guard(gTable);
    for (FindList &f : gFindLists) {
        if (!f.used || f.id != list) continue;
        if (f.next >= f.count) return kErrorResourceNotFound;
        if (descriptor != nullptr) CopyText(descriptor, 256, f.Name(f.next));
        ++f.next;
        return kSuccess;
    }
    return kErrorInvalidObject;
}

ViStatus OpenImpl(ViSession rm, const char *name, ViAccessMode, ViUInt32, ViSession *session) {
    if (session != nullptr) *session = 0;
    if (name == nullptr || session == nullptr) return kErrorInvalidParameter;
    ResourceName parsed;
    {
        std::lock_guard<std::mutex> guard(gTable);
        if (FindManager(rm) == nullptr) return kErrorInvalidObject;
    }
    if (!ParseResourceName(name, parsed)) return kErrorInvalidResourceName;

    Vxi11Link *link = nullptr;
    UsbtmcLink *usb = nullptr;
    Stream stream;
    ViStatus status = kErrorResourceNotFound;
    switch (parsed.kind) {
        case ResourceKind::TcpipInstr:
            status = Vxi11Open(parsed.host, parsed.device, kDefaultTimeoutMs, &link);
            break;
        case ResourceKind::TcpipSocket:
            status = SocketOpen(parsed.host, parsed.port, kDefaultTimeoutMs, &stream);
            break;
        case ResourceKind::Serial: {
            char path[256];
            if (parsed.path[0] != '\0')
                CopyText(path, sizeof path, parsed.path);
            else if (!SerialPortPath(parsed.serialIndex, path, sizeof path))
                return kErrorResourceNotFound;
            status = SerialOpen(path, &stream);
            break;
        }
#if KELVOR_HAVE_LIBUSB
        case ResourceKind::UsbInstr:
            status = UsbtmcOpen(parsed, kDefaultTimeoutMs, &usb);
            break;
#endif
        default:
            return kErrorResourceNotFound;  // GPIB and other USB resources need a vendor VISA
    }
    bool lan = parsed.kind == ResourceKind::TcpipInstr || parsed.kind == ResourceKind::TcpipSocket;
    if (status < 0) {
        if (lan) {
            std::lock_guard<std::mutex> guard(gTable);
            Forget(name);
        }
        return status;
    }
    auto release = [&] {
        if (link != nullptr) Vxi11Close(link);
#if KELVOR_HAVE_LIBUSB
        if (usb != nullptr) UsbtmcClose(usb);
#endif
        StreamClose(stream);
    };

    std::lock_guard<std::mutex> guard(gTable);
    if (FindManager(rm) == nullptr) {  // closed meanwhile
        release();
        return kErrorInvalidObject;
    }
    for (Session &s : gSessions) {
        if (s.open) continue;
        s.open = true;
        s.id = gNextId++;
        s.manager = rm;
        s.kind = parsed.kind;
        s.timeoutMs = kDefaultTimeoutMs;
        s.termChar = '\n';
        s.termCharEnabled = false;
        s.endIn = static_cast<uint8_t>(kAsrlEndTermChar);
        s.link = link;
        s.usb = usb;
        s.stream = stream;
        s.lockCount = 0;
        *session = s.id;
        if (lan) Remember(name);
        return kSuccess;
    }
    release();
    return kErrorAllocation;
}

ViStatus CloseImpl(ViObject object) {
    std::lock_guard<std::mutex> guard(gTable);
    if (Manager *m = FindManager(object)) {
        for (Session &s : gSessions)
            if (s.open && s.manager == object) CloseSessionLocked(s);
        for (FindList &f : gFindLists) f.used = false;
        m->open = false;
        return kSuccess;
    }
    if (Session *s = FindSession(object)) {
        CloseSessionLocked(*s);
        return kSuccess;
    }
    for (FindList &f : gFindLists) {
        if (f.used && f.id == object) {
            f.used = false;
            return kSuccess;
        }
    }
    return kErrorInvalidObject;
}

ViStatus SetAttributeImpl(ViObject object, ViAttr attribute, ViAttrState value) {
    std::lock_guard<std::mutex> guard(gTable);
    Session *s = FindSession(object);
    if (s == nullptr)
        return FindManager(object) ? kErrorAttributeNotSupported : kErrorInvalidObject;
    switch (attribute) {
        case kAttrTimeout:
            s->timeoutMs = value > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(value);
            return kSuccess;
        case kAttrTermChar:
            if (value > 0xFF) return kErrorAttributeState;
            s->termChar = static_cast<char>(value);
            return kSuccess;
        case kAttrTermCharEnabled:
            s->termCharEnabled = value != 0;
            return kSuccess;
        case kAttrAsrlBaud:
            if (s->kind != ResourceKind::Serial) return kErrorAttributeNotSupported;
            return SerialSetBaud(s->stream, value);
        case kAttrAsrlEndIn:
            if (s->kind != ResourceKind::Serial) return kErrorAttributeNotSupported;
            if (value > kAsrlEndTermChar) return kErrorAttributeState;
            s->endIn = static_cast<uint8_t>(value);
            return kSuccess;
        default:
            return kErrorAttributeNotSupported;
    }
}

template <typename Io>
ViStatus WithSession(ViSession id, Io io);

ViStatus FlushImpl(ViSession session, ViUInt16 mask) {
    {
        std::lock_guard<std::mutex> guard(gTable);
        Session *s = FindSession(session);
        if (s == nullptr) return kErrorInvalidObject;
        if (s->usb == nullptr) {
            if ((mask & kReadBufferDiscard) && s->stream.IsOpen()) StreamDiscardInput(s->stream);
            return kSuccess;
        }
    }
    if (!(mask & kReadBufferDiscard)) return kSuccess;
#if KELVOR_HAVE_LIBUSB
    // USB: the input kept, and what the device may still hold of an unfinished message (a
    // device clear, within the session's time-out), under the session's I/O lock.
    return WithSession(session, [&](Session &s, uint32_t timeout, bool, char) {
        return UsbtmcDiscardInput(s.usb, timeout);
    });
#else
    return kSuccess;
#endif
}

// Runs `io` on an open session with the session's I/O lock held (not the table lock).
template <typename Io>
ViStatus WithSession(ViSession id, Io io) {
    Session *s = nullptr;
    uint32_t timeout;
    char termChar;
    bool stopAtTerm;
    {
        std::lock_guard<std::mutex> guard(gTable);
        s = FindSession(id);
        if (s == nullptr) return kErrorInvalidObject;
        timeout = s->timeoutMs;
        termChar = s->termChar;
        stopAtTerm =
            s->termCharEnabled || (s->kind == ResourceKind::Serial && s->endIn == kAsrlEndTermChar);
    }
    std::lock_guard<std::mutex> ioGuard(s->io);
    if (!s->open || s->id != id || (s->link == nullptr && s->usb == nullptr && !s->stream.IsOpen()))
        return kErrorInvalidObject;
    return io(*s, timeout, stopAtTerm, termChar);
}

// Runs the stream I/O `io(timeLeftMs)` of a session: on a serial line of a session that holds no
// lock, with the line's shared lock held around it (waiting for another session's exclusive lock
// within the time-out, which the I/O then gets what is left of).
template <typename Io>
ViStatus StreamIo(Session &s, uint32_t timeout, Io io) {
    if (s.kind != ResourceKind::Serial || s.lockCount > 0) return io(timeout);
    Deadline deadline(timeout);
    ViStatus status = SerialShareIo(s.stream, deadline);
    if (status < 0) return status;
    status = io(deadline.LeftMs());
    SerialEndShareIo(s.stream);
    return status;
}

ViStatus ReadImpl(ViSession session, unsigned char *buffer, ViUInt32 count, ViUInt32 *returned) {
    if (returned != nullptr) *returned = 0;
    if (buffer == nullptr && count > 0) return kErrorInvalidParameter;
    return WithSession(session, [&](Session &s, uint32_t timeout, bool stopAtTerm, char term) {
        if (s.link != nullptr)
            return Vxi11Read(s.link, buffer, count, returned, timeout, stopAtTerm, term);
#if KELVOR_HAVE_LIBUSB
        if (s.usb != nullptr)
            return UsbtmcRead(s.usb, buffer, count, returned, timeout, stopAtTerm, term);
#endif
        return StreamIo(s, timeout, [&](uint32_t left) {
            return StreamRead(s.stream, buffer, count, returned, left, stopAtTerm, term);
        });
    });
}

ViStatus WriteImpl(ViSession session, const unsigned char *buffer, ViUInt32 count,
                   ViUInt32 *returned) {
    if (returned != nullptr) *returned = 0;
    if (buffer == nullptr && count > 0) return kErrorInvalidParameter;
    return WithSession(session, [&](Session &s, uint32_t timeout, bool, char) {
        if (s.link != nullptr) return Vxi11Write(s.link, buffer, count, returned, timeout);
#if KELVOR_HAVE_LIBUSB
        if (s.usb != nullptr) return UsbtmcWrite(s.usb, buffer, count, returned, timeout);
#endif
        return StreamIo(s, timeout, [&](uint32_t left) {
            return StreamWrite(s.stream, buffer, count, returned, left);
        });
    });
}

// viLock: see the top of this file. `timeout` bounds the wait for the lock (VI_TMO_IMMEDIATE: no
// wait; VI_TMO_INFINITE: none), not the session's I/O time-out.
ViStatus LockImpl(ViSession session, ViAccessMode lockType, ViUInt32 timeout) {
    if (lockType != kExclusiveLock) {
        std::lock_guard<std::mutex> guard(gTable);
        return FindSession(session) != nullptr ? kErrorInvalidLockType : kErrorInvalidObject;
    }
    return WithSession(session, [&](Session &s, uint32_t, bool, char) -> ViStatus {
        if (s.lockCount > 0) {
            if (s.link != nullptr && Vxi11LockLost(s.link)) return kErrorConnectionLost;
            ++s.lockCount;
            return kSuccessNestedExclusive;
        }
        ViStatus status = kErrorNotSupported;
        if (s.link != nullptr)
            status = Vxi11Lock(s.link, timeout);
        else if (s.kind == ResourceKind::Serial)
            status = SerialLock(s.stream, Deadline(timeout));
        else if (s.usb != nullptr)
            status = kSuccess;  // the claimed interface is the session's alone already
        if (status < 0) return status;
        s.lockCount = 1;
        return kSuccess;
    });
}

ViStatus UnlockImpl(ViSession session) {
    return WithSession(session, [&](Session &s, uint32_t timeout, bool, char) -> ViStatus {
        if (s.lockCount == 0) return kErrorSessionNotLocked;
        if (--s.lockCount > 0) return kSuccessNestedExclusive;
        if (s.link != nullptr) return Vxi11Unlock(s.link, timeout);
        if (s.usb != nullptr) return kSuccess;  // the interface stays claimed until viClose
        SerialUnlock(s.stream);
        return kSuccess;
    });
}

// Formatted query: the write format is formatted and written as one message, then one message
// is read and parsed with the read format; the arguments of both come from one list, in order.
ViStatus VQueryfImpl(ViSession session, const char *writeFormat, const char *readFormat,
                     va_list args) {
    char message[4096];
    size_t length = 0;
    va_list ap;
    va_copy(ap, args);
    ViStatus status = FormatMessage(writeFormat, &ap, message, sizeof message, &length);
    if (status >= 0) {
        ViUInt32 written = 0;
        status = WriteImpl(session, reinterpret_cast<const unsigned char *>(message),
                           static_cast<ViUInt32>(length), &written);
    }
    if (status >= 0) {
        ViUInt32 got = 0;
        status =
            ReadImpl(session, reinterpret_cast<unsigned char *>(message), sizeof message - 1, &got);
        if (status >= 0) {
            message[got] = '\0';
            ViStatus scanned = ScanMessage(readFormat, message, got, &ap);
            if (scanned < 0) status = scanned;
        }
    }
    va_end(ap);
    return status < 0 ? status : kSuccess;
}

extern "C" {
ViStatus BuiltInOpenDefaultRM(ViSession *rm) { return OpenDefaultRMImpl(rm); }
ViStatus BuiltInFindRsrc(ViSession rm, const char *e, ViFindList *l, ViUInt32 *c, char d[256]) {
    return FindRsrcImpl(rm, e, l, c, d);
}
ViStatus BuiltInFindNext(ViFindList l, char d[256]) { return FindNextImpl(l, d); }
ViStatus BuiltInOpen(ViSession rm, const char *n, ViAccessMode m, ViUInt32 t, ViSession *s) {
    return OpenImpl(rm, n, m, t, s);
}
ViStatus BuiltInClose(ViObject o) { return CloseImpl(o); }
ViStatus BuiltInSetAttribute(ViObject o, ViAttr a, ViAttrState v) {
    return SetAttributeImpl(o, a, v);
}
ViStatus BuiltInFlush(ViSession s, ViUInt16 m) { return FlushImpl(s, m); }
ViStatus BuiltInRead(ViSession s, unsigned char *b, ViUInt32 c, ViUInt32 *r) {
    return ReadImpl(s, b, c, r);
}
ViStatus BuiltInWrite(ViSession s, const unsigned char *b, ViUInt32 c, ViUInt32 *r) {
    return WriteImpl(s, b, c, r);
}
ViStatus BuiltInVQueryf(ViSession s, const char *w, const char *r, va_list a) {
    return VQueryfImpl(s, w, r, a);
}
ViStatus BuiltInLock(ViSession s, ViAccessMode type, ViUInt32 timeout, ViConstKeyId, ViKeyId) {
    return LockImpl(s, type, timeout);
}
ViStatus BuiltInUnlock(ViSession s) { return UnlockImpl(s); }
}

constexpr Functions kBuiltIn{BuiltInOpenDefaultRM, BuiltInFindRsrc, BuiltInFindNext,
                             BuiltInOpen,          BuiltInClose,    BuiltInSetAttribute,
                             BuiltInFlush,         BuiltInRead,     BuiltInWrite,
                             BuiltInVQueryf,       BuiltInLock,     BuiltInUnlock};

}  // namespace

const Functions &BuiltInFunctions() { return kBuiltIn; }

}  // namespace kelvor::visa

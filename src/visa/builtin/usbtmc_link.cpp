#include "visa/builtin/usbtmc_link.h"

#include <fcntl.h>
#include <libusb.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <span>
#include <thread>

#include "base/bounded.h"
#include "visa/builtin/net_socket.h"
#include "visa/builtin/usbtmc_wire.h"
#include "visa/trace.h"

namespace kelvor::visa {

namespace {
// The bulk-IN buffer: the largest reply asked for, with its header and alignment, and a packet
// to spare, so that the device's transfer always ends (short packet or zero-length packet)
// before the buffer is full. A multiple of every bulk packet size (64, 512, 1024).
constexpr size_t kInCapacity = 16384 + 1024;
constexpr size_t kOutCapacity = usbtmc::kHeaderSize + kUsbtmcChunkBytes;
constexpr uint16_t kLargestPacket = 1024;
static_assert(kInCapacity % kLargestPacket == 0);
static_assert(kUsbtmcChunkBytes % 4 == 0);
}  // namespace

struct UsbtmcLink {
    UsbtmcIo io;
    libusb_device_handle *handle;  // null for a link over a test's I/O
    bool ownsContext;
    uint8_t interfaceNumber;
    uint8_t bulkIn;  // endpoint addresses
    uint8_t bulkOut;
    uint16_t inPacket;    // bulk-IN's wMaxPacketSize
    bool driverDetached;  // the kernel's driver was bound: give it back at close
    bool termCharSupported;
    bool gone;          // the device has been unplugged
    bool recoveryOwed;  // an abort did not finish: clear the device before the next I/O
    bool messageOpen;   // the device's current message has not ended (no EOM yet)
    uint8_t lastTag;    // bTag of the last transfer started on bulk-OUT
    size_t keptStart;   // input received and not yet handed out: in[keptStart, keptEnd)
    size_t keptEnd;
    bool keptEom;   // the kept input ends its message
    char node[32];  // /dev/bus/usb/BBB/DDD, for the trace
    uint8_t in[kInCapacity];
    uint8_t out[kOutCapacity];
};

namespace {

constexpr int kMaxLinks = 16;
constexpr uint32_t kPollIntervalMs = 2;       // between CHECK_*_STATUS requests
constexpr uint32_t kDrainWaitMs = 200;        // for each bulk-IN read that drops data
constexpr int kMaxDrainReads = 64;            // a device that floods bulk-IN is given up on
constexpr uint32_t kDescriptorWaitMs = 1000;  // strings read while listing
// The udev rule the README gives (USBTMC permissions), for the trace of an open refused.
constexpr char kUdevHint[] =
    "this account may not open it; a udev rule gives access to USBTMC devices (README): "
    "SUBSYSTEM==\"usb\", ENV{DEVTYPE}==\"usb_device\", ENV{ID_USB_INTERFACES}==\"*:fe03??:*\", "
    "MODE=\"0660\", GROUP=\"plugdev\", TAG+=\"uaccess\" (then plug the device in again)";

UsbtmcLink gLinks[kMaxLinks];
std::atomic<bool> gLinkUsed[kMaxLinks];

UsbtmcLink *AllocateLink() {
    for (int i = 0; i < kMaxLinks; ++i) {
        bool expected = false;
        if (gLinkUsed[i].compare_exchange_strong(expected, true)) return &gLinks[i];
    }
    return nullptr;
}

void FreeLink(UsbtmcLink *link) { gLinkUsed[link - gLinks].store(false); }

// One libusb context for the process, made when the first search or session needs it and
// ended when the last lets it go (so that nothing of libusb runs while no USB is in use, and a
// test may set up an emulated bus between uses).
std::mutex gContextLock;
libusb_context *gContext = nullptr;
int gContextUsers = 0;

libusb_context *AcquireContext() {
    std::lock_guard<std::mutex> guard(gContextLock);
    if (gContext == nullptr) {
        int r = libusb_init(&gContext);
        if (r != 0) {
            gContext = nullptr;
            if (TraceEnabled()) {
                char note[160];
                TextBuilder(note).Format("built-in VISA: libusb cannot start (%s): no USB",
                                         libusb_error_name(r));
                TraceNote(note);
            }
            return nullptr;
        }
    }
    ++gContextUsers;
    return gContext;
}

void ReleaseContext() {
    std::lock_guard<std::mutex> guard(gContextLock);
    if (--gContextUsers == 0 && gContext != nullptr) {
        libusb_exit(gContext);
        gContext = nullptr;
    }
}

// Milliseconds a libusb call may wait by `deadline`: 0 is libusb's "no limit", so a deadline
// that has passed gives false instead.
bool WaitFor(const Deadline &deadline, unsigned int &timeoutMs) {
    if (deadline.Infinite()) {
        timeoutMs = 0;
        return true;
    }
    int left = deadline.WaitMs();
    if (left <= 0) return false;
    timeoutMs = static_cast<unsigned int>(left);
    return true;
}

ViStatus StatusOf(UsbtmcLink &link, int error) {
    switch (error) {
        case LIBUSB_SUCCESS:
            return kSuccess;
        case LIBUSB_ERROR_TIMEOUT:
            return kErrorTimeout;
        case LIBUSB_ERROR_NO_DEVICE:
            link.gone = true;
            return kErrorConnectionLost;
        case LIBUSB_ERROR_NO_MEM:
            return kErrorAllocation;
        default:
            return kErrorIo;
    }
}

// A class request (device to host) within `deadline`; the bytes answered, or a libusb error.
int Control(UsbtmcLink &link, const usbtmc::SetupPacket &setup, uint8_t *answer,
            const Deadline &deadline) {
    unsigned int wait;
    if (!WaitFor(deadline, wait)) return LIBUSB_ERROR_TIMEOUT;
    return link.io.control(link.io.context, setup.requestType, setup.request, setup.value,
                           setup.index, answer, setup.length, wait);
}

int Bulk(UsbtmcLink &link, uint8_t endpoint, uint8_t *data, size_t length, int *transferred,
         const Deadline &deadline) {
    *transferred = 0;
    unsigned int wait;
    if (!WaitFor(deadline, wait)) return LIBUSB_ERROR_TIMEOUT;
    return link.io.bulk(link.io.context, endpoint, data, static_cast<int>(length), transferred,
                        wait);
}

int ClearHalt(UsbtmcLink &link, uint8_t endpoint) {
    return link.io.clearHalt(link.io.context, endpoint);
}

// libusb's transfers on an open handle: the I/O of a link UsbtmcOpen makes.
int LibusbBulk(void *handle, uint8_t endpoint, uint8_t *data, int length, int *transferred,
               unsigned int timeoutMs) {
    return libusb_bulk_transfer(static_cast<libusb_device_handle *>(handle), endpoint, data, length,
                                transferred, timeoutMs);
}
int LibusbControl(void *handle, uint8_t requestType, uint8_t request, uint16_t value,
                  uint16_t index, uint8_t *data, uint16_t length, unsigned int timeoutMs) {
    return libusb_control_transfer(static_cast<libusb_device_handle *>(handle), requestType,
                                   request, value, index, data, length, timeoutMs);
}
int LibusbClearHalt(void *handle, uint8_t endpoint) {
    return libusb_clear_halt(static_cast<libusb_device_handle *>(handle), endpoint);
}

void SleepUntilNextPoll(const Deadline &deadline) {
    uint32_t wait = kPollIntervalMs;
    if (!deadline.Infinite() && deadline.LeftMs() < wait) wait = deadline.LeftMs();
    std::this_thread::sleep_for(std::chrono::milliseconds(wait));
}

// Reads bulk-IN and drops it until a short packet ends the device's transfer (or nothing
// comes): what an abort or a clear asks of the host.
bool Drain(UsbtmcLink &link, const Deadline &deadline) {
    for (int i = 0; i < kMaxDrainReads; ++i) {
        int got = 0;
        int r =
            Bulk(link, link.bulkIn, link.in, sizeof link.in, &got, deadline.Within(kDrainWaitMs));
        if (r == LIBUSB_ERROR_TIMEOUT) return true;  // nothing more under way
        if (r == LIBUSB_ERROR_OVERFLOW) continue;
        if (r == LIBUSB_ERROR_PIPE) {
            ClearHalt(link, link.bulkIn);
            return true;
        }
        if (r != 0) {
            StatusOf(link, r);
            return false;
        }
        // Less than the buffer: a short packet (a zero-length one included) ended the transfer.
        if (static_cast<size_t>(got) < sizeof link.in) return true;
    }
    return false;
}

void DropKeptInput(UsbtmcLink &link) {
    link.keptStart = link.keptEnd = 0;
    link.keptEom = false;
}

// Polls a CHECK_*_STATUS request until the device is done, draining bulk-IN when it says so.
// Success, the time-out status (still pending at the deadline), connection lost, or the I/O
// error status (a refusal, or a device that floods bulk-IN).
ViStatus PollUntilDone(UsbtmcLink &link, const usbtmc::SetupPacket &check,
                       usbtmc::Next (*after)(std::span<const uint8_t>), const Deadline &deadline) {
    while (true) {
        uint8_t answer[8] = {};
        int n = Control(link, check, answer, deadline);
        if (n < 0) return StatusOf(link, n);
        switch (after(std::span<const uint8_t>(answer, static_cast<size_t>(n)))) {
            case usbtmc::Next::Done:
                return kSuccess;
            case usbtmc::Next::DrainThenPoll:
                if (!Drain(link, deadline)) return link.gone ? kErrorConnectionLost : kErrorIo;
                break;
            case usbtmc::Next::Poll:
                SleepUntilNextPoll(deadline);
                break;
            default:
                return kErrorIo;
        }
    }
}

// INITIATE_CLEAR and CHECK_CLEAR_STATUS, then the halt of bulk-OUT cleared.
ViStatus ClearDevice(UsbtmcLink &link, const Deadline &deadline) {
    DropKeptInput(link);
    uint8_t answer[1] = {};
    int n = Control(link, usbtmc::InitiateClear(link.interfaceNumber), answer, deadline);
    if (n < 0) return StatusOf(link, n);
    if (usbtmc::AfterInitiateClear(std::span<const uint8_t>(answer, static_cast<size_t>(n))) !=
        usbtmc::Next::Poll)
        return kErrorIo;
    ViStatus status = PollUntilDone(link, usbtmc::CheckClearStatus(link.interfaceNumber),
                                    usbtmc::AfterCheckClear, deadline);
    if (status < 0) return status;
    // The device has dropped what it held: that is the clear. Should the halt not clear (its
    // data toggle is then left as it was, on both sides), the clear still stands.
    if (ClearHalt(link, link.bulkOut) == LIBUSB_ERROR_NO_DEVICE)
        return StatusOf(link, LIBUSB_ERROR_NO_DEVICE);
    link.recoveryOwed = false;
    link.messageOpen = false;
    return kSuccess;
}

// After a failure: the clear is owed, and made within the recovery allowance; what it cannot
// finish is made by the next call.
void ClearNow(UsbtmcLink &link, const char *why, const Deadline &deadline = Deadline(kRecoveryMs)) {
    link.recoveryOwed = true;
    if (link.gone) return;
    ViStatus status = ClearDevice(link, deadline);
    if (TraceEnabled()) {
        char note[200];
        TextBuilder(note).Format("built-in VISA: %s: %s; device clear %s", link.node, why,
                                 status >= 0 ? "done" : "not finished (made before the next I/O)");
        TraceNote(note);
    }
}

// INITIATE_ABORT_BULK_OUT of the transfer `tag`, its status polled, the halt cleared.
void AbortBulkOut(UsbtmcLink &link, uint8_t tag) {
    if (link.gone) return;
    Deadline deadline(kRecoveryMs);
    uint8_t answer[2] = {};
    int n = Control(link, usbtmc::InitiateAbortBulkOut(tag, link.bulkOut), answer, deadline);
    usbtmc::Next next = n < 0 ? usbtmc::Next::Fail
                              : usbtmc::AfterInitiateAbortBulkOut(
                                    std::span<const uint8_t>(answer, static_cast<size_t>(n)));
    if (n < 0) StatusOf(link, n);
    bool done = next == usbtmc::Next::NothingToAbort;
    if (next == usbtmc::Next::Poll &&
        PollUntilDone(link, usbtmc::CheckAbortBulkOutStatus(link.bulkOut),
                      usbtmc::AfterCheckAbortBulkOut, deadline) == kSuccess)
        done = ClearHalt(link, link.bulkOut) != LIBUSB_ERROR_NO_DEVICE;  // as in ClearDevice
    if (!done) ClearNow(link, "bulk-OUT abort refused or unfinished", deadline);
}

// INITIATE_ABORT_BULK_IN of the transfer `tag`: what the device had under way is read and
// dropped until CHECK_ABORT_BULK_IN_STATUS says it is done.
void AbortBulkIn(UsbtmcLink &link, uint8_t tag) {
    DropKeptInput(link);
    link.messageOpen = false;
    if (link.gone) return;
    Deadline deadline(kRecoveryMs);
    uint8_t answer[2] = {};
    int n = Control(link, usbtmc::InitiateAbortBulkIn(tag, link.bulkIn), answer, deadline);
    usbtmc::Next next = n < 0 ? usbtmc::Next::Fail
                              : usbtmc::AfterInitiateAbortBulkIn(
                                    std::span<const uint8_t>(answer, static_cast<size_t>(n)));
    if (n < 0) StatusOf(link, n);
    bool done = next == usbtmc::Next::NothingToAbort;
    if (next == usbtmc::Next::DrainThenPoll && Drain(link, deadline))
        done = PollUntilDone(link, usbtmc::CheckAbortBulkInStatus(link.bulkIn),
                             usbtmc::AfterCheckAbortBulkIn, deadline) == kSuccess;
    if (!done) ClearNow(link, "bulk-IN abort refused or unfinished", deadline);
}

// Before a call's I/O: a device gone stays gone; an owed clear is made first.
ViStatus Prepare(UsbtmcLink &link, const Deadline &deadline) {
    if (link.gone) return kErrorConnectionLost;
    if (!link.recoveryOwed) return kSuccess;
    ViStatus status = ClearDevice(link, deadline);
    return status == kErrorTimeout ? kErrorTimeout : status < 0 ? status : kSuccess;
}

// Sends one bulk-OUT transfer of `length` bytes from link.out (its bTag `tag`). On failure the
// transfer is aborted (a stall: the halt cleared) and the status returned.
ViStatus SendOut(UsbtmcLink &link, size_t length, uint8_t tag, const Deadline &deadline) {
    if (deadline.Passed()) return kErrorTimeout;  // nothing sent, nothing to abort
    int sent = 0;
    int r = Bulk(link, link.bulkOut, link.out, length, &sent, deadline);
    if (r == 0 && static_cast<size_t>(sent) == length) return kSuccess;
    if (r == LIBUSB_ERROR_PIPE) {
        ClearHalt(link, link.bulkOut);
        ClearNow(link, "bulk-OUT stalled");
        return kErrorIo;
    }
    ViStatus status = r == 0 ? kErrorIo : StatusOf(link, r);
    AbortBulkOut(link, tag);
    return status;
}

// Hands kept input to the caller: up to `room` bytes, to the termination character when
// `stopAtTerm`. Returns true, with the read's status in `*end`, when this ends the read (the
// message's end, or the termination character); `*taken` counts the bytes handed out.
bool TakeKept(UsbtmcLink &link, unsigned char *to, size_t room, bool stopAtTerm, char term,
              size_t *taken, ViStatus *end) {
    size_t available = link.keptEnd - link.keptStart;
    size_t take = available < room ? available : room;
    bool atTerm = false;
    if (stopAtTerm) {
        const void *hit =
            std::memchr(link.in + link.keptStart, static_cast<unsigned char>(term), take);
        if (hit != nullptr) {
            take = static_cast<size_t>(static_cast<const uint8_t *>(hit) -
                                       (link.in + link.keptStart)) +
                   1;
            atTerm = true;
        }
    }
    if (take > 0) std::memcpy(to, link.in + link.keptStart, take);
    link.keptStart += take;
    *taken = take;
    bool emptied = link.keptStart == link.keptEnd;
    bool eom = emptied && link.keptEom;
    if (emptied) DropKeptInput(link);
    if (eom) {
        *end = kSuccess;  // the message's end, also when it is the termination character
        return true;
    }
    if (atTerm) {
        *end = kSuccessTermChar;
        return true;
    }
    return false;
}

// ---------------------------------------------------------------------------------------------
// Finding devices.

struct UsbtmcInterface {
    int number = -1;
    uint8_t bulkIn = 0;
    uint8_t bulkOut = 0;
    uint16_t inPacket = 0;
};

// The USBTMC interfaces of `device`'s active configuration, in interface order (at most
// `capacity`); `*count` gets how many.
void FindInterfaces(libusb_device *device, UsbtmcInterface *found, int capacity, int *count) {
    *count = 0;
    libusb_config_descriptor *config = nullptr;
    if (libusb_get_active_config_descriptor(device, &config) != 0 || config == nullptr) return;
    for (int i = 0; i < config->bNumInterfaces && *count < capacity; ++i) {
        const libusb_interface &iface = config->interface[i];
        if (iface.num_altsetting < 1) continue;
        const libusb_interface_descriptor &alt = iface.altsetting[0];
        if (alt.bInterfaceClass != usbtmc::kInterfaceClass ||
            alt.bInterfaceSubClass != usbtmc::kInterfaceSubClass)
            continue;
        UsbtmcInterface u;
        u.number = alt.bInterfaceNumber;
        for (int e = 0; e < alt.bNumEndpoints; ++e) {
            const libusb_endpoint_descriptor &ep = alt.endpoint[e];
            if ((ep.bmAttributes & 0x03) != LIBUSB_TRANSFER_TYPE_BULK) continue;
            if (ep.bEndpointAddress & LIBUSB_ENDPOINT_IN) {
                if (u.bulkIn == 0) {
                    u.bulkIn = ep.bEndpointAddress;
                    u.inPacket = static_cast<uint16_t>(ep.wMaxPacketSize & 0x7FF);
                }
            } else if (u.bulkOut == 0) {
                u.bulkOut = ep.bEndpointAddress;
            }
        }
        found[(*count)++] = u;
    }
    libusb_free_config_descriptor(config);
}

void NodeName(libusb_device *device, char *out, size_t size) {
    TextBuilder(out, size).Format("/dev/bus/usb/%03u/%03u", libusb_get_bus_number(device),
                                  libusb_get_device_address(device));
}

// The serial number string of an open device, in ASCII ('?' for other characters), within
// `deadline`; false when it has none or it cannot be read.
bool ReadSerial(libusb_device_handle *handle, uint8_t index, const Deadline &deadline, char *out,
                size_t size) {
    if (index == 0 || size == 0) return false;
    uint8_t buffer[255];
    unsigned int wait;
    if (!WaitFor(deadline, wait)) return false;
    int n = libusb_control_transfer(handle, LIBUSB_ENDPOINT_IN, LIBUSB_REQUEST_GET_DESCRIPTOR,
                                    LIBUSB_DT_STRING << 8, 0, buffer, sizeof buffer, wait);
    if (n < 4 || buffer[1] != LIBUSB_DT_STRING) return false;
    uint16_t language = static_cast<uint16_t>(buffer[2] | buffer[3] << 8);
    if (!WaitFor(deadline, wait)) return false;
    n = libusb_control_transfer(handle, LIBUSB_ENDPOINT_IN, LIBUSB_REQUEST_GET_DESCRIPTOR,
                                static_cast<uint16_t>(LIBUSB_DT_STRING << 8 | index), language,
                                buffer, sizeof buffer, wait);
    if (n < 2 || buffer[1] != LIBUSB_DT_STRING) return false;
    size_t length = buffer[0] < n ? buffer[0] : static_cast<size_t>(n);
    size_t o = 0;
    for (size_t i = 2; i + 1 < length && o + 1 < size; i += 2) {
        uint16_t c = static_cast<uint16_t>(buffer[i] | buffer[i + 1] << 8);
        out[o++] = c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?';
    }
    out[o] = '\0';
    return o > 0;
}

// The serial number the kernel read from the device when it was plugged in, as sysfs shows it
// to everybody: for devices this process may not open.
bool SysfsSerial(libusb_device *device, char *out, size_t size) {
    uint8_t ports[8];
    int depth = libusb_get_port_numbers(device, ports, 8);
    if (depth <= 0) return false;
    char path[96];
    TextBuilder text(path);
    text.Format("/sys/bus/usb/devices/%u-", libusb_get_bus_number(device));
    for (int i = 0; i < depth; ++i) text.Format(i == 0 ? "%u" : ".%u", ports[i]);
    text.Format("/serial");
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    ssize_t n = ::read(fd, out, size - 1);
    ::close(fd);
    if (n <= 0) return false;
    while (n > 0 && (out[n - 1] == '\n' || out[n - 1] == '\r')) --n;
    out[n] = '\0';
    return n > 0;
}

bool UsableSerial(const char *serial) {
    return serial[0] != '\0' && std::strstr(serial, "::") == nullptr;
}

// GET_CAPABILITIES: whether the device can end a reply at the termination character. A device
// that does not answer it soundly is taken as one that cannot (the link then looks for the
// character itself). Returns the control transfer's result.
int AskCapabilities(UsbtmcLink &link, const Deadline &deadline) {
    uint8_t answer[0x18] = {};
    int n = Control(link, usbtmc::GetCapabilities(link.interfaceNumber), answer, deadline);
    usbtmc::Capabilities caps = usbtmc::DecodeCapabilities(
        std::span<const uint8_t>(answer, n < 0 ? 0 : static_cast<size_t>(n)));
    link.termCharSupported = caps.valid && caps.termChar;
    if (!caps.valid && TraceEnabled()) {
        char note[160];
        TextBuilder(note).Format(
            "built-in VISA: %s: no valid GET_CAPABILITIES answer (%s); "
            "termination character handled by the host",
            link.node, n < 0 ? libusb_error_name(n) : "refused");
        TraceNote(note);
    }
    return n;
}

}  // namespace

int UsbtmcList(char (*names)[256], int capacity) {
    libusb_context *context = AcquireContext();
    if (context == nullptr) return 0;
    libusb_device **devices = nullptr;
    ssize_t total = libusb_get_device_list(context, &devices);
    int count = 0;
    for (ssize_t d = 0; d < total && count < capacity; ++d) {
        libusb_device *device = devices[d];
        libusb_device_descriptor descriptor;
        if (libusb_get_device_descriptor(device, &descriptor) != 0) continue;
        UsbtmcInterface interfaces[8];
        int found = 0;
        FindInterfaces(device, interfaces, 8, &found);
        if (found == 0) continue;
        char serial[256] = {};
        libusb_device_handle *handle = nullptr;
        int opened = libusb_open(device, &handle);
        bool known = false;
        if (opened == 0) {
            known = ReadSerial(handle, descriptor.iSerialNumber, Deadline(kDescriptorWaitMs),
                               serial, sizeof serial);
            libusb_close(handle);
        }
        if (!known) known = SysfsSerial(device, serial, sizeof serial);
        if (!known || !UsableSerial(serial)) {
            if (TraceEnabled()) {
                char node[32];
                NodeName(device, node, sizeof node);
                char note[320];
                TextBuilder(note).Format(
                    "built-in VISA: USBTMC device %04X:%04X at %s left out of the search: %s",
                    descriptor.idVendor, descriptor.idProduct, node,
                    known ? "its serial number cannot be part of a resource name"
                    : opened == LIBUSB_ERROR_ACCESS
                        ? "no permission to read its serial number (see the udev rule in the "
                          "README)"
                        : "it has no serial number");
                TraceNote(note);
            }
            continue;
        }
        for (int i = 0; i < found && count < capacity; ++i) {
            TextBuilder name(names[count], sizeof names[count]);
            name.Format("USB0::0x%04X::0x%04X::%s", descriptor.idVendor, descriptor.idProduct,
                        serial);
            if (i > 0) name.Format("::%d", interfaces[i].number);
            name.Format("::INSTR");
            ++count;
        }
    }
    if (total >= 0) libusb_free_device_list(devices, 1);
    ReleaseContext();
    return count;
}

ViStatus UsbtmcOpen(const ResourceName &name, uint32_t timeoutMs, UsbtmcLink **out) {
    *out = nullptr;
    if (name.kind != ResourceKind::UsbInstr || name.board != 0) return kErrorResourceNotFound;
    Deadline deadline(timeoutMs);
    libusb_context *context = AcquireContext();
    if (context == nullptr) return kErrorResourceNotFound;
    UsbtmcLink *link = AllocateLink();
    if (link == nullptr) {
        ReleaseContext();
        return kErrorAllocation;
    }
    std::memset(link, 0, offsetof(UsbtmcLink, in));

    // The device: vendor, product, an interface as named, and the serial number.
    libusb_device **devices = nullptr;
    ssize_t total = libusb_get_device_list(context, &devices);
    libusb_device_handle *handle = nullptr;
    UsbtmcInterface chosen;
    int refused = 0;  // libusb's error for a device that matched but could not be opened
    char refusedNode[32] = {};
    for (ssize_t d = 0; d < total && handle == nullptr; ++d) {
        libusb_device *device = devices[d];
        libusb_device_descriptor descriptor;
        if (libusb_get_device_descriptor(device, &descriptor) != 0 ||
            descriptor.idVendor != name.usbVendor || descriptor.idProduct != name.usbProduct)
            continue;
        UsbtmcInterface interfaces[8];
        int found = 0;
        FindInterfaces(device, interfaces, 8, &found);
        const UsbtmcInterface *wanted = nullptr;
        for (int i = 0; i < found && wanted == nullptr; ++i)
            if (name.usbInterface == kUsbFirstInterface ||
                interfaces[i].number == name.usbInterface)
                wanted = &interfaces[i];
        if (wanted == nullptr) continue;
        char serial[256] = {};
        libusb_device_handle *h = nullptr;
        int r = libusb_open(device, &h);
        if (r != 0) {
            // Not ours to open: still worth naming in the error when it is the one asked for.
            if (SysfsSerial(device, serial, sizeof serial) &&
                std::strcmp(serial, name.usbSerial) != 0)
                continue;
            refused = r;
            NodeName(device, refusedNode, sizeof refusedNode);
            continue;
        }
        // As the listing does: the device's own string, else what sysfs shows of it.
        bool known = ReadSerial(h, descriptor.iSerialNumber, deadline, serial, sizeof serial) ||
                     SysfsSerial(device, serial, sizeof serial);
        if (!known || std::strcmp(serial, name.usbSerial) != 0) {
            libusb_close(h);
            continue;
        }
        handle = h;
        chosen = *wanted;
        NodeName(device, link->node, sizeof link->node);
    }
    if (total >= 0) libusb_free_device_list(devices, 1);

    auto fail = [&](ViStatus status, const char *why, int error) {
        if (TraceEnabled()) {
            char note[768];
            TextBuilder(note).Format("built-in VISA: USB0::0x%04X::0x%04X::%s: %s (%s)%s%s",
                                     name.usbVendor, name.usbProduct, name.usbSerial, why,
                                     libusb_error_name(error),
                                     error == LIBUSB_ERROR_ACCESS ? ": " : "",
                                     error == LIBUSB_ERROR_ACCESS ? kUdevHint : "");
            TraceNote(note);
        }
        if (handle != nullptr) {
            if (link->driverDetached) libusb_attach_kernel_driver(handle, link->interfaceNumber);
            libusb_close(handle);
        }
        FreeLink(link);
        ReleaseContext();
        return status;
    };
    if (handle == nullptr) {
        if (refused == 0)
            return fail(kErrorResourceNotFound, "no such USBTMC device", LIBUSB_ERROR_NOT_FOUND);
        char why[96];
        TextBuilder(why).Format("cannot open %s", refusedNode);
        return fail(refused == LIBUSB_ERROR_ACCESS ? kErrorResourceBusy : kErrorResourceNotFound,
                    why, refused);
    }
    if (chosen.bulkIn == 0 || chosen.bulkOut == 0)
        return fail(kErrorResourceNotFound, "the interface lacks a bulk endpoint",
                    LIBUSB_ERROR_NOT_FOUND);

    link->handle = handle;
    link->interfaceNumber = static_cast<uint8_t>(chosen.number);
    link->bulkIn = chosen.bulkIn;
    link->bulkOut = chosen.bulkOut;
    link->inPacket =
        chosen.inPacket == 0 || chosen.inPacket > kLargestPacket ? 64 : chosen.inPacket;

    // The kernel's usbtmc driver holds the interface while bound: borrow it for the session.
    int r = libusb_kernel_driver_active(handle, chosen.number);
    if (r == 1) {
        r = libusb_detach_kernel_driver(handle, chosen.number);
        if (r == LIBUSB_ERROR_NOT_FOUND)
            r = 0;  // it let go meanwhile: nothing to give back
        else if (r == 0)
            link->driverDetached = true;
        if (r != 0)
            return fail(r == LIBUSB_ERROR_ACCESS ? kErrorResourceBusy : kErrorIo,
                        "cannot detach the kernel driver", r);
    }
    r = libusb_claim_interface(handle, chosen.number);
    if (r != 0) {
        ViStatus status = r == LIBUSB_ERROR_BUSY        ? kErrorResourceLocked
                          : r == LIBUSB_ERROR_ACCESS    ? kErrorResourceBusy
                          : r == LIBUSB_ERROR_NO_DEVICE ? kErrorResourceNotFound
                                                        : kErrorIo;
        return fail(status,
                    r == LIBUSB_ERROR_BUSY ? "another program has claimed the interface"
                                           : "cannot claim the interface",
                    r);
    }

    link->io = UsbtmcIo{handle, LibusbBulk, LibusbControl, LibusbClearHalt};
    link->ownsContext = true;
    if (AskCapabilities(*link, deadline) == LIBUSB_ERROR_NO_DEVICE) {
        libusb_release_interface(handle, chosen.number);
        return fail(kErrorResourceNotFound, "the device went away", LIBUSB_ERROR_NO_DEVICE);
    }
    *out = link;
    return kSuccess;
}

ViStatus UsbtmcOpenOver(const UsbtmcIo &io, uint8_t interfaceNumber, uint8_t bulkIn,
                        uint8_t bulkOut, uint16_t inPacket, uint32_t timeoutMs, UsbtmcLink **out) {
    *out = nullptr;
    UsbtmcLink *link = AllocateLink();
    if (link == nullptr) return kErrorAllocation;
    std::memset(link, 0, offsetof(UsbtmcLink, in));
    link->io = io;
    link->interfaceNumber = interfaceNumber;
    link->bulkIn = bulkIn;
    link->bulkOut = bulkOut;
    link->inPacket = inPacket == 0 || inPacket > kLargestPacket ? 64 : inPacket;
    CopyText(link->node, sizeof link->node, "(test device)");
    if (AskCapabilities(*link, Deadline(timeoutMs)) == LIBUSB_ERROR_NO_DEVICE) {
        FreeLink(link);
        return kErrorResourceNotFound;
    }
    *out = link;
    return kSuccess;
}

ViStatus UsbtmcWrite(UsbtmcLink *link, const unsigned char *data, ViUInt32 count, ViUInt32 *written,
                     uint32_t timeoutMs) {
    if (written != nullptr) *written = 0;
    Deadline deadline(timeoutMs);
    ViStatus status = Prepare(*link, deadline);
    if (status < 0) return status;
    ViUInt32 sent = 0;
    do {
        ViUInt32 chunk = count - sent < kUsbtmcChunkBytes ? count - sent : kUsbtmcChunkBytes;
        bool last = sent + chunk == count;
        uint8_t tag = usbtmc::NextTag(link->lastTag);
        link->lastTag = tag;
        size_t length = usbtmc::EncodeDevDepMsgOut(
            link->out, tag, std::span<const uint8_t>(data + sent, chunk), last);
        status = SendOut(*link, length, tag, deadline);
        if (status < 0) {
            // Part of the message went: the device holds a message without its end, which only a
            // clear drops.
            if (sent > 0 && !link->gone) link->recoveryOwed = true;
            break;
        }
        sent += chunk;
    } while (sent < count);
    if (written != nullptr) *written = sent;
    return status;
}

ViStatus UsbtmcRead(UsbtmcLink *link, unsigned char *buffer, ViUInt32 count, ViUInt32 *read,
                    uint32_t timeoutMs, bool termCharEnabled, char termChar) {
    if (read != nullptr) *read = 0;
    Deadline deadline(timeoutMs);
    ViStatus status = Prepare(*link, deadline);
    if (status < 0) return status;
    UsbtmcLink &l = *link;
    ViUInt32 got = 0;
    // The most one request asks for: its reply, header and alignment, with a packet to spare,
    // fits the bulk-IN buffer.
    const uint32_t largest = static_cast<uint32_t>(sizeof l.in - l.inPacket - 16);
    status = kSuccessMaxCount;
    while (true) {
        if (l.keptStart < l.keptEnd) {
            size_t taken = 0;
            bool ended =
                TakeKept(l, buffer + got, count - got, termCharEnabled, termChar, &taken, &status);
            got += static_cast<ViUInt32>(taken);
            if (ended) break;
        }
        if (got >= count) {
            status = kSuccessMaxCount;
            break;
        }
        uint32_t want = count - got < largest ? count - got : largest;
        uint8_t tag = usbtmc::NextTag(l.lastTag);
        l.lastTag = tag;
        size_t length = usbtmc::EncodeRequestDevDepMsgIn(l.out, tag, want,
                                                         termCharEnabled && l.termCharSupported,
                                                         static_cast<uint8_t>(termChar));
        status = SendOut(l, length, tag, deadline);
        if (status < 0) break;

        size_t readLength =
            (usbtmc::kHeaderSize + want + 4 + l.inPacket - 1) / l.inPacket * l.inPacket;
        int received = 0;
        int r = Bulk(l, l.bulkIn, l.in, readLength, &received, deadline);
        usbtmc::InReply reply = usbtmc::DecodeDevDepMsgIn(
            std::span<const uint8_t>(l.in, static_cast<size_t>(received)), tag, want);
        // A device that sends its whole reply without ending the transfer (no short packet after
        // a last full one) is taken at its word once the deadline has come.
        if (r == LIBUSB_ERROR_TIMEOUT && reply.check == usbtmc::InCheck::Complete) r = 0;
        if (r != 0) {
            if (r == LIBUSB_ERROR_PIPE) {
                ClearHalt(l, l.bulkIn);
                ClearNow(l, "bulk-IN stalled");
                status = kErrorIo;
            } else if (r == LIBUSB_ERROR_NO_DEVICE) {
                status = StatusOf(l, r);
            } else {
                status = r == LIBUSB_ERROR_TIMEOUT ? kErrorTimeout : kErrorIo;
                AbortBulkIn(l, tag);  // the transfer under way goes
                // The abort ends the transfer, not the answer: a device may still queue it
                // afterwards (the class leaves its output queue alone), and it would then answer
                // the next request. The clear before the next I/O drops it.
                if (!l.gone) l.recoveryOwed = true;
            }
            break;
        }
        if (reply.check != usbtmc::InCheck::Complete) {
            static const char *const kWhy[] = {"complete",
                                               "reply shorter than its TransferSize",
                                               "reply without a header",
                                               "reply of another MsgID",
                                               "reply of another bTag",
                                               "reply larger than asked for"};
            ClearNow(l, kWhy[static_cast<int>(reply.check)]);
            status = kErrorIo;
            break;
        }
        l.keptStart = static_cast<size_t>(reply.data.data() - l.in);
        l.keptEnd = l.keptStart + reply.data.size();
        l.keptEom = reply.eom;
        l.messageOpen = !reply.eom;
        if (reply.data.empty()) {
            if (reply.eom) {
                DropKeptInput(l);
                status = kSuccess;
                break;
            }
            if (deadline.Passed()) {
                status = kErrorTimeout;
                break;
            }
        }
    }
    if (read != nullptr) *read = got;
    return status;
}

ViStatus UsbtmcClear(UsbtmcLink *link, uint32_t timeoutMs) {
    if (link->gone) return kErrorConnectionLost;
    Deadline deadline(timeoutMs);
    ViStatus status = ClearDevice(*link, deadline);
    if (status < 0) link->recoveryOwed = !link->gone;
    return status;
}

ViStatus UsbtmcDiscardInput(UsbtmcLink *link, uint32_t timeoutMs) {
    DropKeptInput(*link);
    if (link->gone) return kErrorConnectionLost;
    if (!link->messageOpen && !link->recoveryOwed) return kSuccess;
    return UsbtmcClear(link, timeoutMs);
}

void UsbtmcClose(UsbtmcLink *link) {
    if (link == nullptr) return;
    if (link->handle != nullptr) {
        libusb_release_interface(link->handle, link->interfaceNumber);
        if (link->driverDetached && !link->gone)
            libusb_attach_kernel_driver(link->handle, link->interfaceNumber);
        libusb_close(link->handle);
    }
    bool ownsContext = link->ownsContext;
    link->handle = nullptr;
    link->ownsContext = false;
    FreeLink(link);
    if (ownsContext) ReleaseContext();
}

}  // namespace kelvor::visa

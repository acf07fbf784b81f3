/*
 * Emulates a USBTMC instrument behind umockdev's usbfs ioctl interception, so a USB library in the
 * same process that opens /dev/bus/usb/BBB/DDD talks to a simulated instrument. FakeUsbBus owns
 * the testbed, builds each device from a udev-style record and runs a timer thread for replies
 * that are due later. Each FakeUsbtmcDevice owns a State: OnIoctl routes every ioctl to
 * State::Ioctl, which queues submitted URBs, finishes them through the UsbtmcFunction in Pump, and
 * hands them back on reap. The device node is a FIFO whose fullness tells poll() whether a
 * completed URB waits. Locks are taken in the order devicesMutex, a device's m, timerMutex, so
 * Schedule is called only after the device lock is released.
 */
#include "fake_usbtmc.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <umockdev.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "usbtmc_function.h"

namespace fake_usb {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;
using namespace wire;

namespace {

// Renders bytes as lowercase hex, two digits per byte with the high nibble first; for example
// {0x12, 0xAB} gives "12ab". AddDevice uses it for the descriptors line of the umockdev record.
std::string Hex(const Bytes &b) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (uint8_t v : b) {
        s.push_back(digits[v >> 4]);
        s.push_back(digits[v & 15]);
    }
    return s;
}

}  // namespace

// Builds a DEV_DEP_MSG_OUT bulk message: a 12-byte header (message id, tag, inverted tag, a zero,
// the little-endian data size, then 1 or 0 for EOM and three zeros), followed by the data and
// whatever padding PadTo4 appends.
std::vector<uint8_t> DevDepMsgOut(uint8_t bTag, const std::string &data, bool eom) {
    // The third byte is the bitwise complement of the tag; for example bTag 0x05 gives 0xFA.
    Bytes b{usbtmc::kDevDepMsgOut, bTag, static_cast<uint8_t>(~bTag), 0};
    PutLe32(b, static_cast<uint32_t>(data.size()));
    b.insert(b.end(), {static_cast<uint8_t>(eom ? 1 : 0), 0, 0, 0});
    b.insert(b.end(), data.begin(), data.end());
    PadTo4(b);
    return b;
}

// Builds a REQUEST_DEV_DEP_MSG_IN header with no payload, asking the device for at most maxSize
// bytes.
std::vector<uint8_t> RequestDevDepMsgIn(uint8_t bTag, uint32_t maxSize, bool useTerm,
                                        uint8_t term) {
    Bytes b{usbtmc::kRequestDevDepMsgIn, bTag, static_cast<uint8_t>(~bTag), 0};
    PutLe32(b, maxSize);
    // The attribute byte is 2 when a term character is requested, and the next byte carries that
    // character; without useTerm both bytes are zero.
    b.insert(b.end(), {static_cast<uint8_t>(useTerm ? 2 : 0), useTerm ? term : uint8_t{0}, 0, 0});
    return b;
}

// ---------------------------------------------------------------------------------------------
// The bus: the testbed and a timer thread that re-examines devices whose replies are delayed.

struct FakeUsbBus::Impl {
    UMockdevTestbed *testbed = nullptr;
    std::string root;
    std::mutex devicesMutex;  // before a device's lock, before timerMutex
    std::vector<std::unique_ptr<FakeUsbtmcDevice>> devices;
    // Handed out from 2 upward, one per AddDevice; for example address 2 yields
    // "/dev/bus/usb/001/002" and the sysfs name "1-1".
    int nextAddress = 2;

    std::mutex timerMutex;
    std::condition_variable timerCv;
    // The earliest time at which the timer thread must pump the devices; empty while nothing is
    // due.
    std::optional<Clock::time_point> wakeAt;
    // Set only by the destructor, under timerMutex, to end TimerLoop.
    bool stopping = false;
    std::thread timer;

    // Called with no device lock held.
    void Schedule(Clock::time_point when) {
        std::lock_guard<std::mutex> lock(timerMutex);
        // Only an earlier time replaces wakeAt. A later time can be dropped because, when the
        // timer fires, it pumps every device and each one schedules its own next wake again.
        if (!wakeAt || when < *wakeAt) {
            wakeAt = when;
            timerCv.notify_all();
        }
    }
    void TimerLoop();
};

// ---------------------------------------------------------------------------------------------
// One device.

struct Urb {
    // The open file that submitted it (referenced): usbfs hands a URB back to that file only.
    UMockdevIoctlClient *client = nullptr;
    UMockdevIoctlData *urb = nullptr;     // the host's struct usbdevfs_urb (our reference)
    UMockdevIoctlData *buffer = nullptr;  // its buffer, nullptr when empty
    uint8_t type = 0;
    uint8_t endpoint = 0;
    // Taken from the host's URB; for control transfers it includes the 8-byte setup packet.
    int bufferLength = 0;
    Bytes out;  // what the host sent (OUT transfers and the setup + data of control transfers)
    // Set when the device has finished with it.
    int status = 0;
    Bytes in;        // IN data to hand back (control: the data stage)
    int actual = 0;  // bytes moved
};

// The usbfs side of one device: the open files, their URBs and claims, the kernel driver, and
// what the bus does to the device (hung, unplugged); the USBTMC function answers the transfers.
struct FakeUsbtmcDevice::State {
    explicit State(UsbtmcFunction f) : fn(std::move(f)) {}

    FakeUsbBus::Impl *bus = nullptr;
    // Guards every member of State. The ioctl handler, Change, the locked getters and the timer
    // thread all take it.
    mutable std::mutex m;
    UsbtmcFunction fn;

    uint16_t vid = 0, pid = 0;
    // The bus number is always 1; AddDevice assigns the address.
    int busNumber = 1, address = 0;
    std::string sysPath;
    // umockdev's ioctl handler object for the node. This State is passed as its signal data, which
    // is how the destructor disconnects it.
    UMockdevIoctlBase *handler = nullptr;
    int fifo = -1;         // our end of the device node (see SetReapable)
    std::string nodePath;  // the node's real path in the testbed
    // Whether the FIFO is currently drained (writable, so poll() reports POLLOUT). SetReapable
    // compares against it and skips work when nothing changes.
    bool fifoReadable = false;

    // A hung device finishes nothing (see TryFinish); once unplugged, ioctls fail with ENODEV
    // except reaps of results that are already complete.
    bool hung = false, unplugged = false;
    bool kernelDriver = false;
    // Counts of driver detaches and attaches made through the ioctls, read back by
    // KernelDriverDetaches and KernelDriverAttaches.
    int detaches = 0, attaches = 0;
    // The open file (usbfs client) that holds the interface, referenced; nullptr when none. As
    // usbfs does, a claim ends when its file is closed.
    UMockdevIoctlClient *claimant = nullptr;

    // URBs.
    std::deque<Urb> pending;    // submitted, not finished
    std::deque<Urb> completed;  // finished, waiting to be reaped

    // Every transfer, as the host's URBs ended.
    std::vector<Transfer> transfers;

    // Drops the references held by every URB still queued and by the claimant, and disconnects the
    // handlers that carry this State as data before the handler object is released.
    ~State() {
        for (auto *q : {&pending, &completed})
            for (Urb &u : *q) Release(u);
        if (claimant) g_object_unref(claimant);
        if (handler) {
            g_signal_handlers_disconnect_by_data(handler, this);
            g_object_unref(handler);
        }
        if (fifo >= 0) close(fifo);
    }

    // Drops a Urb's GObject references and nulls them, so releasing the same Urb a second time
    // does nothing.
    static void Release(Urb &u) {
        if (u.buffer) g_object_unref(u.buffer);
        if (u.urb) g_object_unref(u.urb);
        if (u.client) g_object_unref(u.client);
        u.buffer = u.urb = nullptr;
        u.client = nullptr;
    }

    // --- The device node as a FIFO -----------------------------------------------------------
    // libusb waits in poll() for POLLOUT on the device node, which is how usbfs says "a URB is
    // ready to be reaped". umockdev's node is a regular file, which always polls ready, so a
    // waiting read would spin. The node is therefore a FIFO that we keep full (not writable)
    // while nothing is to be reaped, and empty (writable) while a completed URB waits. Every open
    // file of the node shares it: while one file's URB waits to be reaped, another file's poll()
    // wakes too and finds nothing (a short wait, as the first file reaps at once).
    void SetReapable(bool reapable) {
        // Without a FIFO, or when it is already in the wanted state, there is nothing to do.
        if (fifo < 0 || reapable == fifoReadable) return;
        char chunk[4096];
        if (reapable) {
            // The descriptor is non-blocking, so reading stops as soon as the pipe is empty and
            // the node becomes writable.
            while (read(fifo, chunk, sizeof chunk) > 0) {
            }
        } else {
            std::memset(chunk, 0, sizeof chunk);
            // A full-chunk write fails once less than a chunk fits. The one-byte writes then fill
            // the last gap, so the pipe is completely full and poll() stops reporting it writable.
            while (write(fifo, chunk, sizeof chunk) > 0) {
            }
            while (write(fifo, chunk, 1) > 0) {
            }
        }
        fifoReadable = reapable;
    }

    // --- Open files ---------------------------------------------------------------------------
    void Claim(UMockdevIoctlClient *client) {
        // Claiming for the current holder again changes nothing, which keeps exactly one reference
        // on the claimant.
        if (client == claimant) return;
        if (claimant) g_object_unref(claimant);
        // Takes a reference on the new holder; the old holder's reference was dropped just above.
        claimant = client ? static_cast<UMockdevIoctlClient *>(g_object_ref(client)) : nullptr;
    }

    // How many files of the host have the device node open now. umockdev notices a closed file
    // a little later, on its own thread; the node's open files are known at once.
    int HostFilesOpen() const {
        // Counts this process's descriptors whose /proc link resolves to nodePath; the host's open
        // files of the node are found this way.
        int count = 0;
        DIR *dir = opendir("/proc/self/fd");
        // 2 makes HeldByAnother keep an existing claim when the count cannot be read.
        if (!dir) return 2;  // unknown: assume the other file is still open
        char target[PATH_MAX];
        while (dirent *entry = readdir(dir)) {
            // Skips "." and ".." and our own FIFO descriptor, which also points at the node.
            if (entry->d_name[0] == '.' || std::atoi(entry->d_name) == fifo) continue;
            std::string link = std::string("/proc/self/fd/") + entry->d_name;
            // One byte is kept free so the target can be NUL-terminated for the comparison.
            ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
            if (n <= 0) continue;
            target[n] = 0;
            if (nodePath == target) ++count;
        }
        closedir(dir);
        return count;
    }

    // Whether another file holds the interface. A holder whose file is closed (only the asking
    // file has the node open) has given it up, as usbfs does on close.
    bool HeldByAnother(UMockdevIoctlClient *client) {
        if (!claimant || claimant == client) return false;
        // If at most one file has the node open, it is the asking file, so the recorded holder's
        // file is already closed. The claim is dropped now instead of waiting for umockdev to
        // report the disconnect.
        if (HostFilesOpen() <= 1) {
            Claim(nullptr);
            return false;
        }
        return true;
    }

    // A file the host closed gives up its claim and its transfers, as usbfs does on close.
    void ForgetClosedFiles() {
        // Drops the claim and every queued URB of a file umockdev reports as disconnected; its
        // URBs will never be reaped.
        if (claimant && !umockdev_ioctl_client_get_connected(claimant)) Claim(nullptr);
        for (auto *q : {&pending, &completed}) {
            for (auto it = q->begin(); it != q->end();) {
                if (umockdev_ioctl_client_get_connected(it->client)) {
                    ++it;
                    continue;
                }
                Release(*it);
                it = q->erase(it);
            }
        }
        // Dropping completed URBs may leave nothing to reap, so the FIFO state is recomputed.
        SetReapable(!completed.empty());
    }

    // --- Completion -----------------------------------------------------------------------------
    void Finish(Urb &&u) {
        // Records the transfer as it ended and moves the URB to the completed queue, where Reap
        // will find it for its file.
        Transfer t;
        t.endpoint = u.endpoint;
        t.type = u.type == USBDEVFS_URB_TYPE_CONTROL     ? Transfer::Type::Control
                 : u.type == USBDEVFS_URB_TYPE_INTERRUPT ? Transfer::Type::Interrupt
                                                         : Transfer::Type::Bulk;
        t.status = u.status;
        if (t.type == Transfer::Type::Control) {
            // The setup packet is the first 8 bytes the host sent, or fewer if less was sent.
            t.setup.assign(u.out.begin(), u.out.begin() + std::min<size_t>(8, u.out.size()));
            // Bit 0x80 of bmRequestType picks the data stage: device-to-host requests record the
            // reply in `in`, the others record what follows the setup packet.
            bool dirIn = !t.setup.empty() && (t.setup[0] & 0x80);
            if (dirIn)
                t.data = u.in;
            else if (u.out.size() > 8)
                t.data.assign(u.out.begin() + 8, u.out.end());
            // The recorded buffer length excludes the setup packet and never goes below zero; for
            // example a 72-byte control buffer records 64.
            t.bufferLength = std::max(0, u.bufferLength - 8);
        } else {
            // Bit 0x80 of the endpoint address marks an IN endpoint, whose data is what the device
            // returned.
            t.data = (u.endpoint & 0x80) ? u.in : u.out;
            t.bufferLength = u.bufferLength;
        }
        transfers.push_back(std::move(t));
        completed.push_back(std::move(u));
    }

    // Finishes every pending URB the device can finish now, in order per endpoint.
    void Pump() {
        auto now = Clock::now();
        // Once a URB cannot finish, later URBs on the same endpoint wait behind it, so each
        // endpoint completes in submission order. URBs on other endpoints still run; a waiting
        // bulk-IN read does not hold back a bulk-OUT queued after it.
        std::vector<uint8_t> blocked;
        for (auto it = pending.begin(); it != pending.end();) {
            if (std::find(blocked.begin(), blocked.end(), it->endpoint) != blocked.end()) {
                ++it;
                continue;
            }
            if (TryFinish(*it, now)) {
                Urb u = std::move(*it);
                it = pending.erase(it);
                Finish(std::move(u));
            } else {
                blocked.push_back(it->endpoint);
                ++it;
            }
        }
        // The FIFO becomes writable exactly when some completed URB is waiting.
        SetReapable(!completed.empty());
    }

    // When the device next wants a look (a delayed reply for a waiting read), if any.
    std::optional<Clock::time_point> NextWake() const {
        // A hung or unplugged device finishes nothing, so a timer wake would be wasted.
        if (unplugged || hung) return std::nullopt;
        bool inWaiting = std::any_of(pending.begin(), pending.end(),
                                     [](const Urb &u) { return u.endpoint == usbtmc::kBulkIn; });
        // Only a waiting bulk-IN URB can be waiting for a delayed reply; the function reports when
        // that reply is due.
        return inWaiting ? fn.ReplyDueAt() : std::nullopt;
    }

    // Control and bulk-OUT URBs always finish at once. Bulk-IN and interrupt-IN URBs finish only
    // when the function says the data or status is ready.
    bool TryFinish(Urb &u, Clock::time_point now) {
        if (hung) return false;
        if (u.type == USBDEVFS_URB_TYPE_CONTROL) {
            // The function receives the setup and OUT data together with the data-stage capacity,
            // which is the buffer minus the setup packet.
            u.status =
                fn.Control(u.out, static_cast<size_t>(std::max(0, u.bufferLength - 8)), u.in);
            bool dirIn = u.out.size() >= 8 && (u.out[0] & 0x80);
            // Bytes moved: 0 on failure, the reply length for IN requests, and otherwise the data
            // after the setup; for example an OUT request with 4 data bytes has out.size() 12 and
            // actual 4.
            u.actual = u.status != 0 ? 0
                       : dirIn       ? static_cast<int>(u.in.size())
                                     : static_cast<int>(u.out.size()) - 8;
            return true;
        }
        if (u.endpoint == usbtmc::kBulkOut) {
            u.status = fn.BulkOut(u.out);
            u.actual = u.status == 0 ? static_cast<int>(u.out.size()) : 0;
            return true;
        }
        bool done = false;
        if (u.endpoint == usbtmc::kBulkIn) {
            done = fn.BulkIn(u.bufferLength, now, u.in, u.status);
        } else if (u.endpoint == usbtmc::kInterruptIn) {
            done = fn.InterruptIn(u.bufferLength, u.in, u.status);
        } else {
            // No such endpoint (libusb refuses it before it gets here).
            fn.protocolErrors.push_back(
                Format("transfer on endpoint 0x%02x, which the device does not have", u.endpoint));
            // Finished at once with an error, so the host is not left waiting on it.
            u.status = -ENOENT;
            return true;
        }
        u.actual = static_cast<int>(u.in.size());
        return done;
    }

    // --- ioctls ---------------------------------------------------------------------------------
    // Answers one usbfs ioctl; every path completes `client` exactly once.
    void Ioctl(UMockdevIoctlClient *client);
    void Submit(UMockdevIoctlClient *client);
    void Reap(UMockdevIoctlClient *client, bool wait);
    void Discard(UMockdevIoctlClient *client);
};

namespace {

// Resolves the ioctl argument as `size` bytes of the caller's memory (a new reference).
UMockdevIoctlData *ResolveArg(UMockdevIoctlClient *client, size_t size) {
    // On failure the reason goes to stderr and nullptr is returned; callers treat that as EFAULT
    // or simply skip the argument.
    GError *error = nullptr;
    UMockdevIoctlData *data =
        umockdev_ioctl_data_resolve(umockdev_ioctl_client_get_arg(client), 0, size, &error);
    if (error) {
        std::fprintf(stderr, "fake_usbtmc: cannot read the ioctl argument: %s\n", error->message);
        g_error_free(error);
    }
    return data;
}

// Copies sizeof(T) bytes of the caller's argument into `out`; returns false and leaves `out`
// untouched when the memory cannot be read.
template <typename T>
bool ReadArg(UMockdevIoctlClient *client, T &out) {
    UMockdevIoctlData *data = ResolveArg(client, sizeof(T));
    if (!data) return false;
    std::memcpy(&out, data->data, sizeof(T));
    g_object_unref(data);
    return true;
}

// Writes `value` back into the caller's argument memory through umockdev, which carries it over to
// the host side.
template <typename T>
bool WriteArg(UMockdevIoctlClient *client, const T &value) {
    UMockdevIoctlData *data = ResolveArg(client, sizeof(T));
    if (!data) return false;
    umockdev_ioctl_data_update(data, 0, reinterpret_cast<guint8 *>(const_cast<T *>(&value)),
                               sizeof(T));
    g_object_unref(data);
    return true;
}

// Returns TRUE because Ioctl completes the client on every path, including requests it refuses.
gboolean OnIoctl(UMockdevIoctlBase *, UMockdevIoctlClient *client, gpointer self) {
    static_cast<FakeUsbtmcDevice::State *>(self)->Ioctl(client);
    return TRUE;
}

}  // namespace

// Reads the host's usbdevfs_urb and keeps a reference to it, because Reap later writes status and
// actual_length into it. It also captures any outgoing data, enforces the interface claim for
// non-control transfers, and queues the URB. The ioctl itself completes at once; the transfer
// completes later through Pump and is collected with Reap.
void FakeUsbtmcDevice::State::Submit(UMockdevIoctlClient *client) {
    UMockdevIoctlData *urbData = ResolveArg(client, sizeof(usbdevfs_urb));
    if (!urbData) {
        umockdev_ioctl_client_complete(client, -1, EFAULT);
        return;
    }
    usbdevfs_urb urb;
    std::memcpy(&urb, urbData->data, sizeof urb);
    Urb u;
    u.urb = urbData;
    u.type = urb.type;
    u.endpoint = urb.endpoint;
    u.bufferLength = urb.buffer_length;
    if (urb.buffer_length > 0) {
        GError *error = nullptr;
        // Resolves the memory that the URB's buffer pointer refers to, buffer_length bytes of it,
        // as a child of the URB data.
        u.buffer = umockdev_ioctl_data_resolve(urbData, offsetof(usbdevfs_urb, buffer),
                                               static_cast<gsize>(urb.buffer_length), &error);
        if (error) g_error_free(error);
        if (!u.buffer) {
            Release(u);
            umockdev_ioctl_client_complete(client, -1, EFAULT);
            return;
        }
        // A control buffer begins with the setup packet even for IN requests, so it is always
        // copied; for other types only OUT endpoints carry data.
        bool outData = u.type == USBDEVFS_URB_TYPE_CONTROL || !(u.endpoint & 0x80);
        if (outData) u.out.assign(u.buffer->data, u.buffer->data + urb.buffer_length);
    }
    if (u.type == USBDEVFS_URB_TYPE_CONTROL && u.out.size() >= 8) {
        // Only the setup packet and the data stage the host announced.
        size_t wLength = static_cast<size_t>(u.out[6] | u.out[7] << 8);
        // An OUT request keeps the setup packet plus at most wLength data bytes; an IN request
        // keeps only the 8-byte setup, since the rest of the buffer is space for the reply.
        if (!(u.out[0] & 0x80))
            u.out.resize(std::min(u.out.size(), 8 + wLength));
        else
            u.out.resize(8);
    }
    if (u.type != USBDEVFS_URB_TYPE_CONTROL) {
        // Bulk and interrupt transfers need the interface: usbfs claims it on the file's behalf
        // when it is free, and refuses while a driver or another file holds it.
        if (kernelDriver || HeldByAnother(client)) {
            Release(u);
            umockdev_ioctl_client_complete(client, -1, EBUSY);
            return;
        }
        // The first bulk or interrupt transfer claims the free interface for this file implicitly.
        if (!claimant) Claim(client);
    }
    // The file's reference lets Reap hand the URB back only to this file and lets
    // ForgetClosedFiles drop it once the file closes.
    u.client = static_cast<UMockdevIoctlClient *>(g_object_ref(client));
    pending.push_back(std::move(u));
    umockdev_ioctl_client_complete(client, 0, 0);
}

// Hands back the oldest completed URB of this file only; URBs completed for other files stay
// queued for them.
void FakeUsbtmcDevice::State::Reap(UMockdevIoctlClient *client, bool wait) {
    auto mine = std::find_if(completed.begin(), completed.end(),
                             [client](const Urb &u) { return u.client == client; });
    if (mine == completed.end()) {
        // A blocking reap is not used by libusb; it is answered like the non-blocking one.
        (void)wait;
        // After an unplug with nothing left to collect, the answer is ENODEV; otherwise EAGAIN.
        umockdev_ioctl_client_complete(client, -1, unplugged ? ENODEV : EAGAIN);
        return;
    }
    // The argument is the location where the host expects the address of its reaped URB.
    UMockdevIoctlData *slot = ResolveArg(client, sizeof(void *));
    if (!slot) {
        umockdev_ioctl_client_complete(client, -1, EFAULT);
        return;
    }
    Urb u = std::move(*mine);
    completed.erase(mine);
    if (u.buffer && !u.in.empty()) {
        // For control transfers the reply goes after the 8-byte setup packet in the same buffer.
        size_t at = u.type == USBDEVFS_URB_TYPE_CONTROL ? 8 : 0;
        umockdev_ioctl_data_update(u.buffer, at, u.in.data(), static_cast<gint>(u.in.size()));
    }
    int status = u.status, actual = u.actual;
    // status and actual_length are written into the host's own struct before its address is
    // returned.
    umockdev_ioctl_data_update(u.urb, offsetof(usbdevfs_urb, status),
                               reinterpret_cast<guint8 *>(&status), sizeof status);
    umockdev_ioctl_data_update(u.urb, offsetof(usbdevfs_urb, actual_length),
                               reinterpret_cast<guint8 *>(&actual), sizeof actual);
    // The slot receives the address of the host's own struct usbdevfs_urb, not a copy.
    umockdev_ioctl_data_set_ptr(slot, 0, u.urb);
    g_object_unref(slot);
    // The references are dropped only after the URB has been handed back.
    Release(u);
    umockdev_ioctl_client_complete(client, 0, 0);
}

// The argument is the host's URB address. It is matched against the host address of each pending
// URB of the same file. The discarded URB finishes with -ENOENT and no data, and still has to be
// reaped like any other.
void FakeUsbtmcDevice::State::Discard(UMockdevIoctlClient *client) {
    gulong address = *reinterpret_cast<gulong *>(umockdev_ioctl_client_get_arg(client)->data);
    for (auto it = pending.begin(); it != pending.end(); ++it) {
        if (it->client != client || it->urb->client_addr != address) continue;
        Urb u = std::move(*it);
        pending.erase(it);
        u.status = -ENOENT;
        u.in.clear();
        u.actual = 0;
        Finish(std::move(u));
        umockdev_ioctl_client_complete(client, 0, 0);
        return;
    }
    umockdev_ioctl_client_complete(client, -1, EINVAL);  // finished already
}

void FakeUsbtmcDevice::State::Ioctl(UMockdevIoctlClient *client) {
    std::optional<Clock::time_point> wake;
    {
        std::lock_guard<std::mutex> lock(m);
        gulong request = umockdev_ioctl_client_get_request(client);
        bool reap = request == USBDEVFS_REAPURB || request == USBDEVFS_REAPURBNDELAY;
        // Closed files are forgotten first, so their claim and URBs do not influence this request.
        ForgetClosedFiles();
        bool mineCompleted = std::any_of(completed.begin(), completed.end(),
                                         [client](const Urb &u) { return u.client == client; });
        // After an unplug, only a reap by a file that has a completed URB succeeds, so the host
        // can still collect the -ESHUTDOWN results that Unplug produced.
        if (unplugged && !(reap && mineCompleted)) {
            umockdev_ioctl_client_complete(client, -1, ENODEV);
            SetReapable(false);
            return;
        }
        switch (request) {
            case USBDEVFS_GET_CAPABILITIES: {
                // Announces bulk scatter-gather, no packet size limit, and reaping after
                // disconnect.
                uint32_t caps = USBDEVFS_CAP_BULK_SCATTER_GATHER | USBDEVFS_CAP_NO_PACKET_SIZE_LIM |
                                USBDEVFS_CAP_REAP_AFTER_DISCONNECT;
                WriteArg(client, caps);
                umockdev_ioctl_client_complete(client, 0, 0);
                break;
            }
            case USBDEVFS_CLAIMINTERFACE: {
                unsigned int ifnum = 0;
                ReadArg(client, ifnum);
                // Only the interface number configured in the options exists.
                if (ifnum != fn.options.interfaceNumber)
                    umockdev_ioctl_client_complete(client, -1, ENOENT);
                else if (kernelDriver || HeldByAnother(client))
                    umockdev_ioctl_client_complete(client, -1, EBUSY);
                else {
                    Claim(client);
                    umockdev_ioctl_client_complete(client, 0, 0);
                }
                break;
            }
            case USBDEVFS_RELEASEINTERFACE: {
                unsigned int ifnum = 0;
                ReadArg(client, ifnum);
                if (ifnum != fn.options.interfaceNumber || claimant != client)
                    umockdev_ioctl_client_complete(client, -1, EINVAL);
                else {
                    Claim(nullptr);
                    umockdev_ioctl_client_complete(client, 0, 0);
                }
                break;
            }
            case USBDEVFS_GETDRIVER: {
                usbdevfs_getdriver d{};
                ReadArg(client, d);
                // Nothing is reported while neither a driver nor a file holds the interface.
                // Otherwise the name is "usbtmc" for the kernel driver and "usbfs" for a claim by
                // a file.
                if (d.interface != fn.options.interfaceNumber || (!kernelDriver && !claimant)) {
                    umockdev_ioctl_client_complete(client, -1, ENODATA);
                    break;
                }
                std::snprintf(d.driver, sizeof d.driver, "%s", kernelDriver ? "usbtmc" : "usbfs");
                WriteArg(client, d);
                umockdev_ioctl_client_complete(client, 0, 0);
                break;
            }
            case USBDEVFS_IOCTL: {
                usbdevfs_ioctl command{};
                ReadArg(client, command);
                if (command.ifno != fn.options.interfaceNumber) {
                    umockdev_ioctl_client_complete(client, -1, EINVAL);
                } else if (static_cast<unsigned long>(command.ioctl_code) == USBDEVFS_DISCONNECT) {
                    if (!kernelDriver)
                        umockdev_ioctl_client_complete(client, -1, ENODATA);
                    else {
                        kernelDriver = false;
                        ++detaches;
                        umockdev_ioctl_client_complete(client, 0, 0);
                    }
                } else if (static_cast<unsigned long>(command.ioctl_code) == USBDEVFS_CONNECT) {
                    // As the kernel answers: 1 when the driver was bound now, 0 when a
                    // driver already held the interface.
                    if (claimant) {
                        // Binding is refused while a file holds the interface.
                        umockdev_ioctl_client_complete(client, -1, EBUSY);
                    } else if (kernelDriver) {
                        umockdev_ioctl_client_complete(client, 0, 0);
                    } else {
                        kernelDriver = true;
                        ++attaches;
                        umockdev_ioctl_client_complete(client, 1, 0);
                    }
                } else {
                    umockdev_ioctl_client_complete(client, -1, ENOTTY);
                }
                break;
            }
            case USBDEVFS_DISCONNECT_CLAIM: {
                usbdevfs_disconnect_claim dc{};
                ReadArg(client, dc);
                // The driver name is forced to end within its array before it is compared.
                dc.driver[sizeof dc.driver - 1] = 0;
                if (dc.interface != fn.options.interfaceNumber) {
                    umockdev_ioctl_client_complete(client, -1, EINVAL);
                    break;
                }
                if (HeldByAnother(client)) {
                    umockdev_ioctl_client_complete(client, -1, EBUSY);
                    break;
                }
                if (kernelDriver) {
                    bool named = std::strcmp(dc.driver, "usbtmc") == 0;
                    // IF_DRIVER detaches only when the bound driver is the one named, and
                    // EXCEPT_DRIVER only when it is not. The bound driver here is always "usbtmc".
                    bool skip = ((dc.flags & USBDEVFS_DISCONNECT_CLAIM_IF_DRIVER) && !named) ||
                                ((dc.flags & USBDEVFS_DISCONNECT_CLAIM_EXCEPT_DRIVER) && named);
                    if (skip) {
                        umockdev_ioctl_client_complete(client, -1, EBUSY);
                        break;
                    }
                    kernelDriver = false;
                    ++detaches;
                }
                // The claim is taken whether or not a driver had to be detached.
                Claim(client);
                umockdev_ioctl_client_complete(client, 0, 0);
                break;
            }
            case USBDEVFS_SETCONFIGURATION: {
                int config = 0;
                ReadArg(client, config);
                // Configuration 1 and values of 0 or below are accepted; any other value gets
                // EINVAL.
                umockdev_ioctl_client_complete(client, config == 1 || config <= 0 ? 0 : -1,
                                               config == 1 || config <= 0 ? 0 : EINVAL);
                break;
            }
            case USBDEVFS_SETINTERFACE: {
                usbdevfs_setinterface si{};
                ReadArg(client, si);
                // Only alternate setting 0 of the configured interface exists.
                bool ok = si.interface == fn.options.interfaceNumber && si.altsetting == 0;
                umockdev_ioctl_client_complete(client, ok ? 0 : -1, ok ? 0 : EINVAL);
                break;
            }
            case USBDEVFS_CLEAR_HALT: {
                unsigned int ep = 0;
                ReadArg(client, ep);
                // ClearHalt returns false for an endpoint the function does not have, which
                // answers ENOENT.
                if (!fn.ClearHalt(static_cast<uint8_t>(ep))) {
                    umockdev_ioctl_client_complete(client, -1, ENOENT);
                    break;
                }
                // On the wire this is CLEAR_FEATURE(ENDPOINT_HALT): recorded as such.
                Transfer t;
                t.type = Transfer::Type::Control;
                // Recorded as the setup packet of that request, with the endpoint address in the
                // low byte of wIndex.
                t.setup = {0x02, 0x01, 0, 0, static_cast<uint8_t>(ep), 0, 0, 0};
                transfers.push_back(t);
                umockdev_ioctl_client_complete(client, 0, 0);
                break;
            }
            // Accepted without any change to the function's state.
            case USBDEVFS_RESETEP:
                umockdev_ioctl_client_complete(client, 0, 0);
                break;
            case USBDEVFS_RESET:
                // A port reset starts the device afresh: no halts, nothing half sent or received,
                // no queued replies. The configuration and the claim stay, as usbfs keeps them.
                fn.Reset();
                umockdev_ioctl_client_complete(client, 0, 0);
                break;
            case USBDEVFS_SUBMITURB:
                Submit(client);
                break;
            case USBDEVFS_REAPURB:
                Reap(client, true);
                break;
            case USBDEVFS_REAPURBNDELAY:
                Reap(client, false);
                break;
            case USBDEVFS_DISCARDURB:
                Discard(client);
                break;
            default:
                umockdev_ioctl_client_complete(client, -1, ENOTTY);
                break;
        }
        // Pumped after every request, so a newly submitted URB, a cleared halt or a reset can
        // finish work at once.
        Pump();
        wake = NextWake();
    }
    // Scheduled outside the device lock, because timerMutex comes after it in the lock order.
    if (wake) bus->Schedule(*wake);
}

// Sleeps until the earliest wake time, then pumps every device and reschedules from what each one
// reports.
void FakeUsbBus::Impl::TimerLoop() {
    std::unique_lock<std::mutex> lock(timerMutex);
    while (!stopping) {
        if (!wakeAt) {
            // Nothing is due; Schedule wakes the thread when a time is set, and the destructor
            // wakes it to stop.
            timerCv.wait(lock);
            continue;
        }
        // A wakeup before the deadline (a spurious one, or Schedule setting an earlier time) loops
        // back to read wakeAt again; only a due time falls through.
        if (timerCv.wait_until(lock, *wakeAt) != std::cv_status::timeout && Clock::now() < *wakeAt)
            continue;
        // Cleared before unlocking, so Schedule calls made while pumping set a fresh time rather
        // than being compared with the stale one.
        wakeAt.reset();
        // Released because the lock order puts devicesMutex and each device's lock before
        // timerMutex, and Schedule below takes timerMutex.
        lock.unlock();
        {
            std::lock_guard<std::mutex> all(devicesMutex);
            for (auto &d : devices) {
                FakeUsbtmcDevice::State &s = d->Internals();
                std::optional<Clock::time_point> wake;
                {
                    std::lock_guard<std::mutex> dl(s.m);
                    s.Pump();
                    wake = s.NextWake();
                }
                // Called with devicesMutex held but the device lock released, which keeps the lock
                // order.
                if (wake) Schedule(*wake);
            }
        }
        lock.lock();
    }
}

// ---------------------------------------------------------------------------------------------
// The public face.

FakeUsbtmcDevice::FakeUsbtmcDevice(FakeUsbBus &, std::unique_ptr<State> state)
    : s_(std::move(state)) {}
FakeUsbtmcDevice::~FakeUsbtmcDevice() = default;

uint16_t FakeUsbtmcDevice::VendorId() const { return s_->vid; }
uint16_t FakeUsbtmcDevice::ProductId() const { return s_->pid; }
const std::string &FakeUsbtmcDevice::Serial() const { return s_->fn.serial; }
int FakeUsbtmcDevice::BusNumber() const { return s_->busNumber; }
int FakeUsbtmcDevice::DeviceAddress() const { return s_->address; }
// For example bus 1 and address 2 give "/dev/bus/usb/001/002", the same node AddDevice registers.
std::string FakeUsbtmcDevice::DevicePath() const {
    char path[64];
    std::snprintf(path, sizeof path, "/dev/bus/usb/%03d/%03d", s_->busNumber, s_->address);
    return path;
}
sim::Instrument &FakeUsbtmcDevice::Instrument() { return *s_->fn.instrument; }
// Holds the device mutex, so a test can read or change the instrument consistently. It must be
// released before calling any member that locks the same non-recursive mutex.
std::unique_lock<std::mutex> FakeUsbtmcDevice::Lock() {
    return std::unique_lock<std::mutex>(s_->m);
}

namespace {
// Applies a change under the device lock, lets the device act on it, and wakes the timer when
// a delayed reply is to be looked at later.
template <typename F>
void Change(FakeUsbtmcDevice::State &s, FakeUsbBus::Impl &bus, F &&f) {
    std::optional<Clock::time_point> wake;
    {
        std::lock_guard<std::mutex> lock(s.m);
        f();
        s.Pump();
        wake = s.NextWake();
    }
    // The wake is scheduled outside the device lock, as the lock order requires.
    if (wake) bus.Schedule(*wake);
}
}  // namespace

// Sets the halt flag only when HaltFlag knows the endpoint. The following Pump then lets the
// function answer any pending transfer with that halt.
void FakeUsbtmcDevice::Stall(uint8_t endpoint) {
    Change(*s_, *s_->bus, [&] {
        if (bool *halt = s_->fn.HaltFlag(endpoint)) *halt = true;
    });
}
void FakeUsbtmcDevice::SetSilent(bool silent) {
    Change(*s_, *s_->bus, [&] { s_->fn.silent = silent; });
}
void FakeUsbtmcDevice::SetHung(bool hung) {
    Change(*s_, *s_->bus, [&] { s_->hung = hung; });
}
void FakeUsbtmcDevice::SetReplyDelay(std::chrono::milliseconds delay) {
    Change(*s_, *s_->bus, [&] { s_->fn.replyDelay = delay; });
}
void FakeUsbtmcDevice::SetTermCharSupported(bool supported) {
    Change(*s_, *s_->bus, [&] { s_->fn.options.termCharSupported = supported; });
}
void FakeUsbtmcDevice::SetKernelDriverBound(bool bound) {
    // Setting or clearing the binding makes later claims and bulk submissions meet EBUSY or
    // succeed.
    Change(*s_, *s_->bus, [&] { s_->kernelDriver = bound; });
}
bool FakeUsbtmcDevice::KernelDriverBound() const {
    std::lock_guard<std::mutex> lock(s_->m);
    return s_->kernelDriver;
}
int FakeUsbtmcDevice::KernelDriverDetaches() const {
    std::lock_guard<std::mutex> lock(s_->m);
    return s_->detaches;
}
int FakeUsbtmcDevice::KernelDriverAttaches() const {
    std::lock_guard<std::mutex> lock(s_->m);
    return s_->attaches;
}
// Forgets closed files first, so a claim held by a file the host already closed reads as no claim.
bool FakeUsbtmcDevice::InterfaceClaimed() const {
    std::lock_guard<std::mutex> lock(s_->m);
    s_->ForgetClosedFiles();
    return s_->claimant != nullptr;
}

void FakeUsbtmcDevice::Unplug() {
    {
        std::lock_guard<std::mutex> lock(s_->m);
        // A second unplug does nothing, so the removal uevent is sent only once.
        if (s_->unplugged) return;
        s_->unplugged = true;
        // Every pending URB finishes with -ESHUTDOWN and no data, so the host can reap each one
        // instead of waiting forever.
        while (!s_->pending.empty()) {
            Urb u = std::move(s_->pending.front());
            s_->pending.pop_front();
            u.status = -ESHUTDOWN;
            u.in.clear();
            u.actual = 0;
            s_->Finish(std::move(u));
        }
        // Any results just produced make the node writable, which wakes the host's poll() so it
        // can reap them.
        s_->SetReapable(!s_->completed.empty());
    }
    // Out of the lock: umockdev may call back into the handler meanwhile.
    umockdev_testbed_uevent(s_->bus->testbed, s_->sysPath.c_str(), "remove");
    // Removes the device from the testbed after the removal uevent has been sent.
    umockdev_testbed_remove_device(s_->bus->testbed, s_->sysPath.c_str());
}
bool FakeUsbtmcDevice::Unplugged() const {
    std::lock_guard<std::mutex> lock(s_->m);
    return s_->unplugged;
}

// Returns a copy taken under the lock, so the caller can read it while the host keeps running.
std::vector<Transfer> FakeUsbtmcDevice::Transfers() const {
    std::lock_guard<std::mutex> lock(s_->m);
    return s_->transfers;
}
// Filters a snapshot from Transfers; only that call takes the lock.
std::vector<Transfer> FakeUsbtmcDevice::ControlRequests() const {
    std::vector<Transfer> out;
    for (auto &t : Transfers())
        if (t.type == Transfer::Type::Control) out.push_back(t);
    return out;
}
std::vector<Transfer> FakeUsbtmcDevice::BulkTransfers() const {
    std::vector<Transfer> out;
    for (auto &t : Transfers())
        if (t.type == Transfer::Type::Bulk) out.push_back(t);
    return out;
}
std::vector<BulkOutMessage> FakeUsbtmcDevice::BulkOutMessages() const {
    std::lock_guard<std::mutex> lock(s_->m);
    return s_->fn.messages;
}
std::vector<std::string> FakeUsbtmcDevice::Received() const {
    std::lock_guard<std::mutex> lock(s_->m);
    return s_->fn.received;
}
std::vector<std::string> FakeUsbtmcDevice::ProtocolErrors() const {
    std::lock_guard<std::mutex> lock(s_->m);
    return s_->fn.protocolErrors;
}
// Clears only the records; queued URBs, claims and the function's own state are kept.
void FakeUsbtmcDevice::ClearRecords() {
    std::lock_guard<std::mutex> lock(s_->m);
    s_->transfers.clear();
    s_->fn.messages.clear();
    s_->fn.received.clear();
    s_->fn.protocolErrors.clear();
}

// Reports whether umockdev's preload is active in this process and, when it is not, explains how
// to run with it.
bool FakeUsbBus::Available(std::string *why) {
    UMockdevTestbed *probe = umockdev_testbed_new();
    bool ok = umockdev_in_mock_environment();
    g_object_unref(probe);
    if (!ok && why)
        *why =
            "umockdev's preload is not active (run under umockdev-wrapper, or with "
            "libumockdev-preload.so.0 in LD_PRELOAD)";
    return ok;
}

FakeUsbBus::FakeUsbBus() : impl_(std::make_unique<Impl>()) {
    impl_->testbed = umockdev_testbed_new();
    gchar *root = umockdev_testbed_get_root_dir(impl_->testbed);
    impl_->root = root;
    g_free(root);
    // libusb looks for usbfs once, at its first initialisation, and wants an entry in
    // /dev/bus/usb: the bus directory is there from the start.
    std::string dir = impl_->root + "/dev";
    // Creates dev/bus, dev/bus/usb and dev/bus/usb/001 one level at a time, since mkdir makes only
    // one level per call; a directory that already exists is left as it is.
    for (const char *part : {"/bus", "/usb", "/001"}) {
        dir += part;
        mkdir(dir.c_str(), 0755);
    }
    // The thread gets the raw Impl pointer; the destructor joins the thread before Impl goes away.
    impl_->timer = std::thread([impl = impl_.get()] { impl->TimerLoop(); });
}

// Stops and joins the timer first, so no pump runs while the devices are marked unplugged, the
// testbed is released and the devices are destroyed, in that order.
FakeUsbBus::~FakeUsbBus() {
    {
        std::lock_guard<std::mutex> lock(impl_->timerMutex);
        impl_->stopping = true;
        impl_->timerCv.notify_all();
    }
    impl_->timer.join();
    std::lock_guard<std::mutex> all(impl_->devicesMutex);
    for (auto &d : impl_->devices) {
        // No handler runs after this: umockdev's thread may still deliver a late ioctl, which is
        // then answered as for a device that is gone.
        std::lock_guard<std::mutex> lock(d->s_->m);
        d->s_->unplugged = true;
    }
    // The testbed goes before the devices, whose State destructors then disconnect and release
    // their handlers.
    g_object_unref(impl_->testbed);
    impl_->devices.clear();
}

std::string FakeUsbBus::RootDir() const { return impl_->root; }

// Builds the State, registers a udev-style device record and an interface record with the testbed,
// replaces the node with a FIFO, and attaches the ioctl handler. Returns nullptr if any step
// fails, in which case the State is destroyed and no device is kept.
FakeUsbtmcDevice *FakeUsbBus::AddDevice(uint16_t vendorId, uint16_t productId,
                                        const std::string &serial,
                                        std::unique_ptr<sim::Instrument> instrument,
                                        const DeviceOptions &options) {
    auto s = std::make_unique<FakeUsbtmcDevice::State>(
        UsbtmcFunction(std::move(instrument), vendorId, productId, serial, options));
    s->bus = impl_.get();
    // Each device takes the next address; the sysfs name and the node name both derive from it.
    s->address = impl_->nextAddress++;
    s->vid = vendorId;
    s->pid = productId;
    s->kernelDriver = options.kernelDriverBound;
    uint8_t ifnum = options.interfaceNumber;

    char bus[4], addr[4], ids[32];
    std::snprintf(bus, sizeof bus, "%03d", s->busNumber);
    std::snprintf(addr, sizeof addr, "%03d", s->address);
    // The sysfs name is "1-N" with N = address - 1; for example address 2 gives "1-1".
    s->sysPath = "/sys/devices/pci0000:00/0000:00:14.0/usb1/1-" + std::to_string(s->address - 1);
    std::string name = "1-" + std::to_string(s->address - 1);
    std::string node = std::string("bus/usb/") + bus + "/" + addr;
    // The descriptors line is the device descriptor followed by the configuration descriptor,
    // hex-encoded.
    Bytes both = s->fn.deviceDescriptor;
    both.insert(both.end(), s->fn.configDescriptor.begin(), s->fn.configDescriptor.end());
    std::snprintf(ids, sizeof ids, "%04x", vendorId);
    std::string vid = ids;
    std::snprintf(ids, sizeof ids, "%04x", productId);
    std::string pid = ids;

    // Lines of umockdev's record format: P for the sysfs path, N for the device node, E for
    // properties, A for attributes and H for binary attributes. The literal \n at the end of each
    // A value gives the attribute file its trailing newline.
    std::string description =
        "P: /devices/pci0000:00/0000:00:14.0/usb1/" + name + "\n" +  //
        "N: " + node + "\n" +                                        //
        "E: SUBSYSTEM=usb\n"
        "E: DEVTYPE=usb_device\n"
        "E: DEVNAME=/dev/" +
        node + "\n" +                                        //
        "E: BUSNUM=" + bus + "\nE: DEVNUM=" + addr + "\n" +  //
        "E: PRODUCT=" + vid + "/" + pid + "/100\n" +         //
        "A: idVendor=" + vid + "\\n\nA: idProduct=" + pid + "\\n\n" +
        "A: busnum=" + std::to_string(s->busNumber) + "\\n\n" +
        "A: devnum=" + std::to_string(s->address) + "\\n\n" + "A: serial=" + serial + "\\n\n" +  //
        "A: manufacturer=" + s->fn.options.manufacturer + "\\n\n" +
        "A: product=" + s->fn.options.product + "\\n\n" +
        "A: speed=480\\n\nA: bConfigurationValue=1\\n\nA: bNumConfigurations=1\\n\n"
        "A: bNumInterfaces= 1\\n\nA: bDeviceClass=00\\n\nA: bcdDevice=0100\\n\n"
        "H: descriptors=" +
        Hex(both) + "\n";
    // For example interface 0 gives ":1.0", so the interface sits at "1-1/1-1:1.0" under the
    // device.
    char ifname[16];
    std::snprintf(ifname, sizeof ifname, ":1.%d", ifnum);
    std::string iface =
        "P: /devices/pci0000:00/0000:00:14.0/usb1/" + name + "/" + name + ifname + "\n" +
        "E: SUBSYSTEM=usb\nE: DEVTYPE=usb_interface\nE: INTERFACE=254/3/1\n"
        "E: PRODUCT=" +
        vid + "/" + pid + "/100\n" +
        "A: bInterfaceClass=fe\\n\nA: bInterfaceSubClass=03\\n\nA: bInterfaceProtocol=01\\n\n"
        "A: bInterfaceNumber=" +
        Format("%02x", ifnum) + "\\n\nA: bNumEndpoints=03\\n\n";

    GError *error = nullptr;
    // Both records must be accepted; the second is not tried if the first is refused.
    if (!umockdev_testbed_add_from_string(impl_->testbed, description.c_str(), &error) ||
        !umockdev_testbed_add_from_string(impl_->testbed, iface.c_str(), &error)) {
        std::fprintf(stderr, "fake_usbtmc: umockdev refused the device: %s\n",
                     error ? error->message : "?");
        if (error) g_error_free(error);
        return nullptr;
    }

    // The node as a FIFO (see SetReapable), then the ioctl handler on it.
    std::string path = impl_->root + "/dev/" + node;
    s->nodePath = path;
    // The node umockdev created from the N line is removed so the FIFO can take its place.
    unlink(path.c_str());
    if (mkfifo(path.c_str(), 0666) != 0 ||
        (s->fifo = open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC)) < 0) {
        std::fprintf(stderr, "fake_usbtmc: cannot make %s a FIFO: %s\n", path.c_str(),
                     std::strerror(errno));
        return nullptr;
    }
    // Keeps the pipe small, so filling it in SetReapable takes only a few writes.
    fcntl(s->fifo, F_SETPIPE_SZ, 4096);
    // fifoReadable starts false, so SetReapable(false) alone would return early. Draining first
    // and then filling leaves the FIFO full, which is the "nothing to reap" state.
    s->SetReapable(true);
    s->SetReapable(false);

    s->handler = umockdev_ioctl_base_new();
    // The State pointer is the signal data; it keeps the same address after the unique_ptr moves
    // into the device.
    g_signal_connect(s->handler, "handle-ioctl", G_CALLBACK(OnIoctl), s.get());
    std::string devPath = "/dev/" + node;
    if (!umockdev_testbed_attach_ioctl(impl_->testbed, devPath.c_str(), s->handler, &error)) {
        std::fprintf(stderr, "fake_usbtmc: cannot attach the ioctl handler: %s\n",
                     error ? error->message : "?");
        if (error) g_error_free(error);
        return nullptr;
    }
    // Announces the new device to anything watching the testbed for udev events.
    umockdev_testbed_uevent(impl_->testbed, s->sysPath.c_str(), "add");

    auto *device = new FakeUsbtmcDevice(*this, std::move(s));
    // The device joins the list under devicesMutex, so the timer thread never sees the list while
    // it is changing.
    std::lock_guard<std::mutex> all(impl_->devicesMutex);
    impl_->devices.emplace_back(device);
    return device;
}

}  // namespace fake_usb

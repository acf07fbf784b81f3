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

namespace fake_usb {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

namespace {

void PutLe16(Bytes &b, uint16_t v) {
    b.push_back(static_cast<uint8_t>(v & 0xFF));
    b.push_back(static_cast<uint8_t>(v >> 8));
}

void PutLe32(Bytes &b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>((v >> (8 * i)) & 0xFF));
}

uint32_t GetLe32(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

void PadTo4(Bytes &b) {
    while (b.size() % 4 != 0) b.push_back(0);
}

std::string Hex(const Bytes &b) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (uint8_t v : b) {
        s.push_back(digits[v >> 4]);
        s.push_back(digits[v & 15]);
    }
    return s;
}

std::string Format(const char *fmt, int a, int b = 0, int c = 0) {
    char text[200];
    std::snprintf(text, sizeof text, fmt, a, b, c);
    return text;
}

Bytes StringDescriptor(const std::string &text) {
    Bytes d{static_cast<uint8_t>(2 + 2 * text.size()), 3};
    for (char c : text) PutLe16(d, static_cast<uint8_t>(c));  // ASCII texts: UTF-16LE
    return d;
}

}  // namespace

std::vector<uint8_t> DevDepMsgOut(uint8_t bTag, const std::string &data, bool eom) {
    Bytes b{usbtmc::kDevDepMsgOut, bTag, static_cast<uint8_t>(~bTag), 0};
    PutLe32(b, static_cast<uint32_t>(data.size()));
    b.insert(b.end(), {static_cast<uint8_t>(eom ? 1 : 0), 0, 0, 0});
    b.insert(b.end(), data.begin(), data.end());
    PadTo4(b);
    return b;
}

std::vector<uint8_t> RequestDevDepMsgIn(uint8_t bTag, uint32_t maxSize, bool useTerm,
                                        uint8_t term) {
    Bytes b{usbtmc::kRequestDevDepMsgIn, bTag, static_cast<uint8_t>(~bTag), 0};
    PutLe32(b, maxSize);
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
    int nextAddress = 2;

    std::mutex timerMutex;
    std::condition_variable timerCv;
    std::optional<Clock::time_point> wakeAt;
    bool stopping = false;
    std::thread timer;

    // Called with no device lock held.
    void Schedule(Clock::time_point when) {
        std::lock_guard<std::mutex> lock(timerMutex);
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
    int bufferLength = 0;
    Bytes out;  // what the host sent (OUT transfers and the setup + data of control transfers)
    // Set when the device has finished with it.
    int status = 0;
    Bytes in;        // IN data to hand back (control: the data stage)
    int actual = 0;  // bytes moved
};

struct FakeUsbtmcDevice::State {
    FakeUsbBus::Impl *bus = nullptr;
    mutable std::mutex m;

    uint16_t vid = 0, pid = 0;
    std::string serial;
    int busNumber = 1, address = 0;
    std::string sysPath;
    DeviceOptions options;
    std::unique_ptr<sim::Instrument> instrument;
    UMockdevIoctlBase *handler = nullptr;
    int fifo = -1;         // our end of the device node (see SetReapable)
    std::string nodePath;  // the node's real path in the testbed
    bool fifoReadable = false;

    // Descriptors.
    Bytes deviceDescriptor, configDescriptor;

    // Faults.
    bool haltOut = false, haltIn = false, haltInterrupt = false;
    bool silent = false, hung = false, unplugged = false;
    std::chrono::milliseconds replyDelay{0};
    bool kernelDriver = false;
    int detaches = 0, attaches = 0;
    // The open file (usbfs client) that holds the interface, referenced; nullptr when none. As
    // usbfs does, a claim ends when its file is closed.
    UMockdevIoctlClient *claimant = nullptr;

    // USBTMC device state.
    std::string message;  // data of an unfinished message (transfers without EOM)
    struct OutTransfer {
        bool active = false;  // a DEV_DEP_MSG_OUT whose data continues in the next transfer
        uint8_t bTag = 0;
        uint32_t remaining = 0;
        uint32_t received = 0;
        bool eom = false;
        uint32_t padding = 0;  // alignment bytes still to skip
    } outTransfer;
    uint8_t lastOutTag = 0;
    uint32_t abortOutBytes = 0;

    struct Request {
        uint8_t bTag = 0;
        uint32_t maxSize = 0;
        bool useTerm = false;
        uint8_t term = 0;
        Clock::time_point at;
    };
    std::optional<Request> request;  // a REQUEST_DEV_DEP_MSG_IN not answered yet
    uint8_t lastInTag = 0;
    std::deque<uint8_t> inFifo;        // a DEV_DEP_MSG_IN being sent
    uint32_t inTransferDataBytes = 0;  // message data bytes in the transfer in inFifo
    bool inTransferStarted = false;    // some of it has been read by the host
    bool shortPacketPending = false;   // an aborted transfer still to be ended by a short packet
    uint32_t abortInBytes = 0;
    std::deque<Bytes> interruptQueue;

    // URBs.
    std::deque<Urb> pending;    // submitted, not finished
    std::deque<Urb> completed;  // finished, waiting to be reaped

    // Records.
    std::vector<Transfer> transfers;
    std::vector<BulkOutMessage> messages;
    std::vector<std::string> received;
    std::vector<std::string> protocolErrors;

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

    static void Release(Urb &u) {
        if (u.buffer) g_object_unref(u.buffer);
        if (u.urb) g_object_unref(u.urb);
        if (u.client) g_object_unref(u.client);
        u.buffer = u.urb = nullptr;
        u.client = nullptr;
    }

    void Error(std::string text) { protocolErrors.push_back(std::move(text)); }

    // --- The device node as a FIFO -----------------------------------------------------------
    // libusb waits in poll() for POLLOUT on the device node, which is how usbfs says "a URB is
    // ready to be reaped". umockdev's node is a regular file, which always polls ready, so a
    // waiting read would spin. The node is therefore a FIFO that we keep full (not writable)
    // while nothing is to be reaped, and empty (writable) while a completed URB waits. Every open
    // file of the node shares it: while one file's URB waits to be reaped, another file's poll()
    // wakes too and finds nothing (a short wait, as the first file reaps at once).
    void SetReapable(bool reapable) {
        if (fifo < 0 || reapable == fifoReadable) return;
        char chunk[4096];
        if (reapable) {
            while (read(fifo, chunk, sizeof chunk) > 0) {
            }
        } else {
            std::memset(chunk, 0, sizeof chunk);
            while (write(fifo, chunk, sizeof chunk) > 0) {
            }
            while (write(fifo, chunk, 1) > 0) {
            }
        }
        fifoReadable = reapable;
    }

    // --- Open files ---------------------------------------------------------------------------
    void Claim(UMockdevIoctlClient *client) {
        if (client == claimant) return;
        if (claimant) g_object_unref(claimant);
        claimant = client ? static_cast<UMockdevIoctlClient *>(g_object_ref(client)) : nullptr;
    }

    // How many files of the host have the device node open now. umockdev notices a closed file
    // a little later, on its own thread; the node's open files are known at once.
    int HostFilesOpen() const {
        int count = 0;
        DIR *dir = opendir("/proc/self/fd");
        if (!dir) return 2;  // unknown: assume the other file is still open
        char target[PATH_MAX];
        while (dirent *entry = readdir(dir)) {
            if (entry->d_name[0] == '.' || std::atoi(entry->d_name) == fifo) continue;
            std::string link = std::string("/proc/self/fd/") + entry->d_name;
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
        if (HostFilesOpen() <= 1) {
            Claim(nullptr);
            return false;
        }
        return true;
    }

    // A file the host closed gives up its claim and its transfers, as usbfs does on close.
    void ForgetClosedFiles() {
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
        SetReapable(!completed.empty());
    }

    // --- Completion -----------------------------------------------------------------------------
    void Finish(Urb &&u) {
        Transfer t;
        t.endpoint = u.endpoint;
        t.type = u.type == USBDEVFS_URB_TYPE_CONTROL     ? Transfer::Type::Control
                 : u.type == USBDEVFS_URB_TYPE_INTERRUPT ? Transfer::Type::Interrupt
                                                         : Transfer::Type::Bulk;
        t.status = u.status;
        if (t.type == Transfer::Type::Control) {
            t.setup.assign(u.out.begin(), u.out.begin() + std::min<size_t>(8, u.out.size()));
            bool dirIn = !t.setup.empty() && (t.setup[0] & 0x80);
            if (dirIn)
                t.data = u.in;
            else if (u.out.size() > 8)
                t.data.assign(u.out.begin() + 8, u.out.end());
            t.bufferLength = std::max(0, u.bufferLength - 8);
        } else {
            t.data = (u.endpoint & 0x80) ? u.in : u.out;
            t.bufferLength = u.bufferLength;
        }
        transfers.push_back(std::move(t));
        completed.push_back(std::move(u));
    }

    // Finishes every pending URB the device can finish now, in order per endpoint.
    void Pump() {
        auto now = Clock::now();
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
        SetReapable(!completed.empty());
    }

    // When the device next wants a look (a delayed reply), if any.
    std::optional<Clock::time_point> NextWake() const {
        if (unplugged || silent || hung || !request || !inFifo.empty()) return std::nullopt;
        if (!instrument->HasReply()) return std::nullopt;
        bool inWaiting = std::any_of(pending.begin(), pending.end(),
                                     [](const Urb &u) { return u.endpoint == usbtmc::kBulkIn; });
        if (!inWaiting) return std::nullopt;
        return std::max(instrument->NextReplyTime(), request->at + replyDelay);
    }

    bool TryFinish(Urb &u, Clock::time_point now) {
        if (hung) return false;
        if (u.type == USBDEVFS_URB_TYPE_CONTROL) {
            Control(u);
            return true;
        }
        if (u.endpoint == usbtmc::kBulkOut) {
            if (haltOut) {
                u.status = -EPIPE;
                return true;
            }
            BulkOut(u.out);
            u.actual = static_cast<int>(u.out.size());
            if (haltOut) {
                // A header the device refuses is answered with a stall in place of its packet.
                u.status = -EPIPE;
                u.actual = 0;
            }
            return true;
        }
        if (u.endpoint == usbtmc::kBulkIn) {
            if (haltIn) {
                u.status = -EPIPE;
                return true;
            }
            return BulkIn(u, now);
        }
        if (u.endpoint == usbtmc::kInterruptIn) {
            if (haltInterrupt) {
                u.status = -EPIPE;
                return true;
            }
            if (interruptQueue.empty()) return false;
            Bytes b = interruptQueue.front();
            interruptQueue.pop_front();
            b.resize(std::min<size_t>(b.size(), static_cast<size_t>(u.bufferLength)));
            u.in = b;
            u.actual = static_cast<int>(b.size());
            return true;
        }
        u.status = -ENOENT;  // no such endpoint (libusb refuses it before it gets here)
        Error(Format("transfer on endpoint 0x%02x, which the device does not have", u.endpoint));
        return true;
    }

    // --- Bulk-OUT -------------------------------------------------------------------------------
    void DeliverIfComplete() {
        if (!outTransfer.eom) return;
        instrument->Write(message);
        received.push_back(message);
        message.clear();
    }

    void BulkOut(const Bytes &data) {
        size_t pos = 0, n = data.size();
        while (pos < n) {
            if (outTransfer.active) {
                uint32_t take =
                    static_cast<uint32_t>(std::min<size_t>(outTransfer.remaining, n - pos));
                std::string chunk(data.begin() + pos, data.begin() + pos + take);
                message += chunk;
                messages.back().data += chunk;
                outTransfer.remaining -= take;
                outTransfer.received += take;
                pos += take;
                if (outTransfer.remaining == 0) {
                    outTransfer.active = false;
                    DeliverIfComplete();
                    size_t skip = std::min<size_t>(outTransfer.padding, n - pos);
                    for (size_t i = 0; i < skip; ++i)
                        if (data[pos + i] != 0) {
                            // Alignment bytes carry no meaning; their value is not checked by
                            // devices, but a host that sends anything but zeros is worth knowing.
                            Error("non-zero alignment byte after DEV_DEP_MSG_OUT data");
                            break;
                        }
                    pos += skip;
                }
                continue;
            }
            if (n - pos < 12) {
                Error(Format("bulk-OUT transfer with %d bytes where a 12-byte header belongs",
                             static_cast<int>(n - pos)));
                haltOut = true;
                return;
            }
            const uint8_t *h = data.data() + pos;
            uint8_t msgId = h[0], tag = h[1];
            if (static_cast<uint8_t>(~tag) != h[2] || tag == 0) {
                Error(Format("bulk-OUT header with bTag %d and bTagInverse %d", tag, h[2]));
                haltOut = true;
                return;
            }
            if (h[3] != 0) Error("bulk-OUT header with a non-zero reserved byte 3");
            if (tag == lastOutTag)
                Error(Format("bulk-OUT header reuses the previous bTag %d", tag));
            lastOutTag = tag;
            uint32_t size = GetLe32(h + 4);
            BulkOutMessage msg;
            msg.msgId = msgId;
            msg.bTag = tag;
            msg.transferSize = size;
            msg.attributes = h[8];
            if (msgId == usbtmc::kDevDepMsgOut) {
                if (size == 0) {
                    Error("DEV_DEP_MSG_OUT with TransferSize 0");
                    haltOut = true;
                    return;
                }
                messages.push_back(msg);
                outTransfer = OutTransfer{};
                outTransfer.active = true;
                outTransfer.bTag = tag;
                outTransfer.remaining = size;
                outTransfer.eom = (h[8] & 1) != 0;
                outTransfer.padding = (4 - size % 4) % 4;
                pos += 12;
                continue;
            }
            if (msgId == usbtmc::kRequestDevDepMsgIn) {
                msg.termChar = h[9];
                pos += 12;
                if (size == 0) {
                    Error("REQUEST_DEV_DEP_MSG_IN with TransferSize 0");
                    haltOut = true;
                    return;
                }
                bool useTerm = (h[8] & 2) != 0;
                if (useTerm && !options.termCharSupported) {
                    Error("REQUEST_DEV_DEP_MSG_IN with TermCharEnabled to a device without one");
                    haltOut = true;
                    return;
                }
                messages.push_back(msg);
                if (request)
                    Error(Format("REQUEST_DEV_DEP_MSG_IN bTag %d while bTag %d is unanswered", tag,
                                 request->bTag));
                if (!inFifo.empty())
                    Error(
                        Format("REQUEST_DEV_DEP_MSG_IN bTag %d while %d bytes of the previous "
                               "DEV_DEP_MSG_IN are unread",
                               tag, static_cast<int>(inFifo.size())));
                request = Request{tag, size, useTerm, h[9], Clock::now()};
                lastInTag = tag;
                if (n - pos > 0)
                    Error("bytes after a REQUEST_DEV_DEP_MSG_IN header in the same transfer");
                return;
            }
            Error(
                Format("bulk-OUT header with MsgID %d, which the device does not support", msgId));
            haltOut = true;
            return;
        }
    }

    // --- Bulk-IN --------------------------------------------------------------------------------
    bool ReplyReady(Clock::time_point now) const {
        return request && !silent && instrument->ReplyReady(now) && now >= request->at + replyDelay;
    }

    void BuildReply() {
        bool end = false, hitTerm = false;
        bool useTerm = request->useTerm && options.termCharSupported;
        std::string data = instrument->TakeReplyBytes(request->maxSize, end, useTerm,
                                                      static_cast<char>(request->term), hitTerm);
        Bytes msg{usbtmc::kDevDepMsgIn, request->bTag, static_cast<uint8_t>(~request->bTag), 0};
        PutLe32(msg, static_cast<uint32_t>(data.size()));
        msg.push_back(static_cast<uint8_t>((end ? 1 : 0) | (useTerm && hitTerm ? 2 : 0)));
        msg.insert(msg.end(), {0, 0, 0});
        msg.insert(msg.end(), data.begin(), data.end());
        PadTo4(msg);
        inFifo.assign(msg.begin(), msg.end());
        inTransferDataBytes = static_cast<uint32_t>(data.size());
        inTransferStarted = false;
        request.reset();
    }

    bool BulkIn(Urb &u, Clock::time_point now) {
        if (inFifo.empty() && shortPacketPending) {
            // The end of a transfer cut short by INITIATE_ABORT_BULK_IN.
            shortPacketPending = false;
            u.actual = 0;
            return true;
        }
        if (silent) return false;
        if (inFifo.empty()) {
            if (!ReplyReady(now)) return false;
            BuildReply();
        }
        size_t want = static_cast<size_t>(u.bufferLength);
        size_t take = std::min(want, inFifo.size());
        if (inFifo.size() > want && want % usbtmc::kBulkMaxPacket != 0) {
            // The device's packets do not fit the host's buffer: babble, the rest is lost.
            u.status = -EOVERFLOW;
            Error(Format("bulk-IN buffer of %d bytes for a %d-byte DEV_DEP_MSG_IN transfer",
                         u.bufferLength, static_cast<int>(inFifo.size())));
        }
        u.in.assign(inFifo.begin(), inFifo.begin() + static_cast<std::ptrdiff_t>(take));
        inFifo.erase(inFifo.begin(), inFifo.begin() + static_cast<std::ptrdiff_t>(take));
        if (u.status == -EOVERFLOW) inFifo.clear();
        inTransferStarted = true;
        u.actual = static_cast<int>(take);
        return true;
    }

    // --- Control --------------------------------------------------------------------------------
    void ClearDeviceState() {
        message.clear();
        outTransfer = OutTransfer{};
        request.reset();
        inFifo.clear();
        shortPacketPending = false;
        instrument->ClearReplies();
    }

    // Answers one control transfer; a request the device does not know stalls.
    void Control(Urb &u) {
        if (u.out.size() < 8) {
            u.status = -EPIPE;
            return;
        }
        const uint8_t *s = u.out.data();
        uint8_t type = s[0], req = s[1];
        uint16_t value = static_cast<uint16_t>(s[2] | s[3] << 8);
        uint16_t index = static_cast<uint16_t>(s[4] | s[5] << 8);
        uint16_t length = static_cast<uint16_t>(s[6] | s[7] << 8);
        std::optional<Bytes> reply = Answer(type, req, value, index, length);
        if (!reply) {
            u.status = -EPIPE;
            return;
        }
        if (type & 0x80) {
            size_t room =
                std::min<size_t>(length, static_cast<size_t>(std::max(0, u.bufferLength - 8)));
            if (reply->size() > room) reply->resize(room);
            u.in = *reply;
            u.actual = static_cast<int>(reply->size());
        } else {
            u.actual = static_cast<int>(u.out.size() - 8);
        }
    }

    bool *HaltFlag(uint16_t endpoint) {
        switch (endpoint & 0xFF) {
            case usbtmc::kBulkOut:
                return &haltOut;
            case usbtmc::kBulkIn:
                return &haltIn;
            case usbtmc::kInterruptIn:
                return &haltInterrupt;
            default:
                return nullptr;
        }
    }

    uint8_t StatusByte() const { return instrument->HasReply() ? 0x10 : 0x00; }  // MAV

    std::optional<Bytes> Answer(uint8_t type, uint8_t req, uint16_t value, uint16_t index,
                                uint16_t length) {
        uint8_t ifnum = options.interfaceNumber;
        switch (type) {
            case 0x80:           // standard, device, IN
                if (req == 6) {  // GET_DESCRIPTOR
                    uint8_t kind = value >> 8, idx = value & 0xFF;
                    if (kind == 1) return deviceDescriptor;
                    if (kind == 2 && idx == 0) return configDescriptor;
                    if (kind == 3) {
                        if (idx == 0) return Bytes{4, 3, 0x09, 0x04};
                        if (idx == 1) return StringDescriptor(options.manufacturer);
                        if (idx == 2) return StringDescriptor(options.product);
                        if (idx == 3) return StringDescriptor(serial);
                    }
                    return std::nullopt;
                }
                if (req == 0) return Bytes{0, 0};  // GET_STATUS: bus powered, no remote wake-up
                if (req == 8) return Bytes{1};     // GET_CONFIGURATION
                return std::nullopt;
            case 0x81:  // standard, interface, IN
                if ((index & 0xFF) != ifnum) return std::nullopt;
                if (req == 0) return Bytes{0, 0};
                if (req == 10) return Bytes{0};  // GET_INTERFACE
                return std::nullopt;
            case 0x82:  // standard, endpoint, IN
                if (req == 0) {
                    bool *halt = HaltFlag(index);
                    if (!halt) return std::nullopt;
                    return Bytes{static_cast<uint8_t>(*halt ? 1 : 0), 0};
                }
                return std::nullopt;
            case 0x00:  // standard, device, OUT
                if (req == 9)
                    return value == 1 || value == 0 ? std::optional<Bytes>(Bytes{}) : std::nullopt;
                return std::nullopt;
            case 0x01:  // standard, interface, OUT
                if (req == 11 && (index & 0xFF) == ifnum && value == 0)
                    return Bytes{};  // SET_INTERFACE
                return std::nullopt;
            case 0x02:                         // standard, endpoint, OUT
                if (req == 1 && value == 0) {  // CLEAR_FEATURE(ENDPOINT_HALT)
                    bool *halt = HaltFlag(index);
                    if (!halt) return std::nullopt;
                    *halt = false;
                    return Bytes{};
                }
                return std::nullopt;
            case 0xA1:  // class, interface, IN
                if ((index & 0xFF) != ifnum) return std::nullopt;
                return InterfaceRequest(req, value, length);
            case 0xA2:  // class, endpoint, IN
                return EndpointRequest(req, value, index);
            default:
                return std::nullopt;
        }
    }

    std::optional<Bytes> InterfaceRequest(uint8_t req, uint16_t value, uint16_t length) {
        switch (req) {
            case usbtmc::kGetCapabilities: {
                Bytes b(24, 0);
                b[0] = usbtmc::kStatusSuccess;
                b[2] = 0x00, b[3] = 0x01;                        // bcdUSBTMC 1.00
                b[4] = 0x00;                                     // no pulse, talks and listens
                b[5] = options.termCharSupported ? 0x01 : 0x00;  // TermChar
                b[12] = 0x00, b[13] = 0x01;                      // bcdUSB488 1.00
                b[14] = 0x04;                                    // a 488.2 interface
                b[15] = 0x00;                                    // no SCPI claim, no SR1/RL1/DT1
                return b;
            }
            case usbtmc::kInitiateClear:
                ClearDeviceState();
                return Bytes{usbtmc::kStatusSuccess};
            case usbtmc::kCheckClearStatus:
                // The clear completes at once: nothing remains for the host to read.
                return Bytes{usbtmc::kStatusSuccess, 0};
            case usbtmc::kReadStatusByte: {
                uint8_t tag = value & 0xFF;
                if (tag < 2 || tag > 127 || length != 3) {
                    Error(Format("READ_STATUS_BYTE with bTag %d and wLength %d", tag, length));
                    return std::nullopt;
                }
                // With an interrupt-IN endpoint the status byte travels there; the control reply
                // carries 0 in its place.
                interruptQueue.push_back(Bytes{static_cast<uint8_t>(0x80 | tag), StatusByte()});
                return Bytes{usbtmc::kStatusSuccess, tag, 0};
            }
            default:
                return std::nullopt;  // INDICATOR_PULSE and REN requests: not advertised, stall
        }
    }

    std::optional<Bytes> EndpointRequest(uint8_t req, uint16_t value, uint16_t index) {
        uint8_t tag = value & 0xFF;
        switch (req) {
            case usbtmc::kInitiateAbortBulkOut: {
                if (index != usbtmc::kBulkOut) return std::nullopt;
                // A transfer is in progress while a DEV_DEP_MSG_OUT still waits for data.
                if (!outTransfer.active) return Bytes{usbtmc::kStatusFailed, lastOutTag};
                if (tag != outTransfer.bTag)
                    return Bytes{usbtmc::kStatusTransferNotInProgress, outTransfer.bTag};
                abortOutBytes = outTransfer.received;
                message.clear();
                outTransfer = OutTransfer{};
                return Bytes{usbtmc::kStatusSuccess, tag};
            }
            case usbtmc::kCheckAbortBulkOutStatus: {
                if (index != usbtmc::kBulkOut) return std::nullopt;
                Bytes b{usbtmc::kStatusSuccess, 0, 0, 0};
                PutLe32(b, abortOutBytes);
                return b;
            }
            case usbtmc::kInitiateAbortBulkIn: {
                if (index != usbtmc::kBulkIn) return std::nullopt;
                // A transfer is in progress from REQUEST_DEV_DEP_MSG_IN until the host has read the
                // whole DEV_DEP_MSG_IN; its bTag is the request's.
                if (!request && inFifo.empty()) return Bytes{usbtmc::kStatusFailed, lastInTag};
                if (tag != lastInTag) return Bytes{usbtmc::kStatusTransferNotInProgress, lastInTag};
                bool cut = !inFifo.empty() && inTransferStarted;
                abortInBytes = cut ? inTransferDataBytes : 0;
                request.reset();
                inFifo.clear();
                // A transfer cut after its first packet is ended with a short packet the host
                // reads; one that never started needs none.
                shortPacketPending = cut;
                return Bytes{usbtmc::kStatusSuccess, tag};
            }
            case usbtmc::kCheckAbortBulkInStatus: {
                if (index != usbtmc::kBulkIn) return std::nullopt;
                Bytes b{shortPacketPending ? usbtmc::kStatusPending : usbtmc::kStatusSuccess,
                        static_cast<uint8_t>(shortPacketPending ? 1 : 0), 0, 0};
                PutLe32(b, abortInBytes);
                return b;
            }
            default:
                return std::nullopt;
        }
    }

    // --- ioctls ---------------------------------------------------------------------------------
    // Answers one usbfs ioctl. Returns true when `client` was completed.
    void Ioctl(UMockdevIoctlClient *client);
    void Submit(UMockdevIoctlClient *client);
    void Reap(UMockdevIoctlClient *client, bool wait);
    void Discard(UMockdevIoctlClient *client);
};

namespace {

// Resolves the ioctl argument as `size` bytes of the caller's memory (a new reference).
UMockdevIoctlData *ResolveArg(UMockdevIoctlClient *client, size_t size) {
    GError *error = nullptr;
    UMockdevIoctlData *data =
        umockdev_ioctl_data_resolve(umockdev_ioctl_client_get_arg(client), 0, size, &error);
    if (error) {
        std::fprintf(stderr, "fake_usbtmc: cannot read the ioctl argument: %s\n", error->message);
        g_error_free(error);
    }
    return data;
}

template <typename T>
bool ReadArg(UMockdevIoctlClient *client, T &out) {
    UMockdevIoctlData *data = ResolveArg(client, sizeof(T));
    if (!data) return false;
    std::memcpy(&out, data->data, sizeof(T));
    g_object_unref(data);
    return true;
}

template <typename T>
bool WriteArg(UMockdevIoctlClient *client, const T &value) {
    UMockdevIoctlData *data = ResolveArg(client, sizeof(T));
    if (!data) return false;
    umockdev_ioctl_data_update(data, 0, reinterpret_cast<guint8 *>(const_cast<T *>(&value)),
                               sizeof(T));
    g_object_unref(data);
    return true;
}

gboolean OnIoctl(UMockdevIoctlBase *, UMockdevIoctlClient *client, gpointer self) {
    static_cast<FakeUsbtmcDevice::State *>(self)->Ioctl(client);
    return TRUE;
}

}  // namespace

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
        u.buffer = umockdev_ioctl_data_resolve(urbData, offsetof(usbdevfs_urb, buffer),
                                               static_cast<gsize>(urb.buffer_length), &error);
        if (error) g_error_free(error);
        if (!u.buffer) {
            Release(u);
            umockdev_ioctl_client_complete(client, -1, EFAULT);
            return;
        }
        bool outData = u.type == USBDEVFS_URB_TYPE_CONTROL || !(u.endpoint & 0x80);
        if (outData) u.out.assign(u.buffer->data, u.buffer->data + urb.buffer_length);
    }
    if (u.type == USBDEVFS_URB_TYPE_CONTROL && u.out.size() >= 8) {
        // Only the setup packet and the data stage the host announced.
        size_t wLength = static_cast<size_t>(u.out[6] | u.out[7] << 8);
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
        if (!claimant) Claim(client);
    }
    u.client = static_cast<UMockdevIoctlClient *>(g_object_ref(client));
    pending.push_back(std::move(u));
    umockdev_ioctl_client_complete(client, 0, 0);
}

void FakeUsbtmcDevice::State::Reap(UMockdevIoctlClient *client, bool wait) {
    auto mine = std::find_if(completed.begin(), completed.end(),
                             [client](const Urb &u) { return u.client == client; });
    if (mine == completed.end()) {
        // A blocking reap is not used by libusb; it is answered like the non-blocking one.
        (void)wait;
        umockdev_ioctl_client_complete(client, -1, unplugged ? ENODEV : EAGAIN);
        return;
    }
    UMockdevIoctlData *slot = ResolveArg(client, sizeof(void *));
    if (!slot) {
        umockdev_ioctl_client_complete(client, -1, EFAULT);
        return;
    }
    Urb u = std::move(*mine);
    completed.erase(mine);
    if (u.buffer && !u.in.empty()) {
        size_t at = u.type == USBDEVFS_URB_TYPE_CONTROL ? 8 : 0;
        umockdev_ioctl_data_update(u.buffer, at, u.in.data(), static_cast<gint>(u.in.size()));
    }
    int status = u.status, actual = u.actual;
    umockdev_ioctl_data_update(u.urb, offsetof(usbdevfs_urb, status),
                               reinterpret_cast<guint8 *>(&status), sizeof status);
    umockdev_ioctl_data_update(u.urb, offsetof(usbdevfs_urb, actual_length),
                               reinterpret_cast<guint8 *>(&actual), sizeof actual);
    umockdev_ioctl_data_set_ptr(slot, 0, u.urb);
    g_object_unref(slot);
    Release(u);
    umockdev_ioctl_client_complete(client, 0, 0);
}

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
        ForgetClosedFiles();
        bool mineCompleted = std::any_of(completed.begin(), completed.end(),
                                         [client](const Urb &u) { return u.client == client; });
        if (unplugged && !(reap && mineCompleted)) {
            umockdev_ioctl_client_complete(client, -1, ENODEV);
            SetReapable(false);
            return;
        }
        switch (request) {
            case USBDEVFS_GET_CAPABILITIES: {
                uint32_t caps = USBDEVFS_CAP_BULK_SCATTER_GATHER | USBDEVFS_CAP_NO_PACKET_SIZE_LIM |
                                USBDEVFS_CAP_REAP_AFTER_DISCONNECT;
                WriteArg(client, caps);
                umockdev_ioctl_client_complete(client, 0, 0);
                break;
            }
            case USBDEVFS_CLAIMINTERFACE: {
                unsigned int ifnum = 0;
                ReadArg(client, ifnum);
                if (ifnum != options.interfaceNumber)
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
                if (ifnum != options.interfaceNumber || claimant != client)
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
                if (d.interface != options.interfaceNumber || (!kernelDriver && !claimant)) {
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
                if (command.ifno != options.interfaceNumber) {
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
                dc.driver[sizeof dc.driver - 1] = 0;
                if (dc.interface != options.interfaceNumber) {
                    umockdev_ioctl_client_complete(client, -1, EINVAL);
                    break;
                }
                if (HeldByAnother(client)) {
                    umockdev_ioctl_client_complete(client, -1, EBUSY);
                    break;
                }
                if (kernelDriver) {
                    bool named = std::strcmp(dc.driver, "usbtmc") == 0;
                    bool skip = ((dc.flags & USBDEVFS_DISCONNECT_CLAIM_IF_DRIVER) && !named) ||
                                ((dc.flags & USBDEVFS_DISCONNECT_CLAIM_EXCEPT_DRIVER) && named);
                    if (skip) {
                        umockdev_ioctl_client_complete(client, -1, EBUSY);
                        break;
                    }
                    kernelDriver = false;
                    ++detaches;
                }
                Claim(client);
                umockdev_ioctl_client_complete(client, 0, 0);
                break;
            }
            case USBDEVFS_SETCONFIGURATION: {
                int config = 0;
                ReadArg(client, config);
                umockdev_ioctl_client_complete(client, config == 1 || config <= 0 ? 0 : -1,
                                               config == 1 || config <= 0 ? 0 : EINVAL);
                break;
            }
            case USBDEVFS_SETINTERFACE: {
                usbdevfs_setinterface si{};
                ReadArg(client, si);
                bool ok = si.interface == options.interfaceNumber && si.altsetting == 0;
                umockdev_ioctl_client_complete(client, ok ? 0 : -1, ok ? 0 : EINVAL);
                break;
            }
            case USBDEVFS_CLEAR_HALT: {
                unsigned int ep = 0;
                ReadArg(client, ep);
                bool *halt = HaltFlag(static_cast<uint16_t>(ep));
                if (!halt) {
                    umockdev_ioctl_client_complete(client, -1, ENOENT);
                    break;
                }
                *halt = false;
                // On the wire this is CLEAR_FEATURE(ENDPOINT_HALT): recorded as such.
                Transfer t;
                t.type = Transfer::Type::Control;
                t.setup = {0x02, 0x01, 0, 0, static_cast<uint8_t>(ep), 0, 0, 0};
                transfers.push_back(t);
                umockdev_ioctl_client_complete(client, 0, 0);
                break;
            }
            case USBDEVFS_RESETEP:
                umockdev_ioctl_client_complete(client, 0, 0);
                break;
            case USBDEVFS_RESET:
                // A port reset starts the device afresh: no halts, nothing half sent or received,
                // no queued replies. The configuration and the claim stay, as usbfs keeps them.
                haltOut = haltIn = haltInterrupt = false;
                ClearDeviceState();
                interruptQueue.clear();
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
        Pump();
        wake = NextWake();
    }
    if (wake) bus->Schedule(*wake);
}

void FakeUsbBus::Impl::TimerLoop() {
    std::unique_lock<std::mutex> lock(timerMutex);
    while (!stopping) {
        if (!wakeAt) {
            timerCv.wait(lock);
            continue;
        }
        if (timerCv.wait_until(lock, *wakeAt) != std::cv_status::timeout && Clock::now() < *wakeAt)
            continue;
        wakeAt.reset();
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
const std::string &FakeUsbtmcDevice::Serial() const { return s_->serial; }
int FakeUsbtmcDevice::BusNumber() const { return s_->busNumber; }
int FakeUsbtmcDevice::DeviceAddress() const { return s_->address; }
std::string FakeUsbtmcDevice::DevicePath() const {
    char path[64];
    std::snprintf(path, sizeof path, "/dev/bus/usb/%03d/%03d", s_->busNumber, s_->address);
    return path;
}
sim::Instrument &FakeUsbtmcDevice::Instrument() { return *s_->instrument; }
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
    if (wake) bus.Schedule(*wake);
}
}  // namespace

void FakeUsbtmcDevice::Stall(uint8_t endpoint) {
    Change(*s_, *s_->bus, [&] {
        if (bool *halt = s_->HaltFlag(endpoint)) *halt = true;
    });
}
void FakeUsbtmcDevice::SetSilent(bool silent) {
    Change(*s_, *s_->bus, [&] { s_->silent = silent; });
}
void FakeUsbtmcDevice::SetHung(bool hung) {
    Change(*s_, *s_->bus, [&] { s_->hung = hung; });
}
void FakeUsbtmcDevice::SetReplyDelay(std::chrono::milliseconds delay) {
    Change(*s_, *s_->bus, [&] { s_->replyDelay = delay; });
}
void FakeUsbtmcDevice::SetTermCharSupported(bool supported) {
    Change(*s_, *s_->bus, [&] { s_->options.termCharSupported = supported; });
}
void FakeUsbtmcDevice::SetKernelDriverBound(bool bound) {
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
bool FakeUsbtmcDevice::InterfaceClaimed() const {
    std::lock_guard<std::mutex> lock(s_->m);
    s_->ForgetClosedFiles();
    return s_->claimant != nullptr;
}

void FakeUsbtmcDevice::Unplug() {
    {
        std::lock_guard<std::mutex> lock(s_->m);
        if (s_->unplugged) return;
        s_->unplugged = true;
        while (!s_->pending.empty()) {
            Urb u = std::move(s_->pending.front());
            s_->pending.pop_front();
            u.status = -ESHUTDOWN;
            u.in.clear();
            u.actual = 0;
            s_->Finish(std::move(u));
        }
        s_->SetReapable(!s_->completed.empty());
    }
    // Out of the lock: umockdev may call back into the handler meanwhile.
    umockdev_testbed_uevent(s_->bus->testbed, s_->sysPath.c_str(), "remove");
    umockdev_testbed_remove_device(s_->bus->testbed, s_->sysPath.c_str());
}
bool FakeUsbtmcDevice::Unplugged() const {
    std::lock_guard<std::mutex> lock(s_->m);
    return s_->unplugged;
}

std::vector<Transfer> FakeUsbtmcDevice::Transfers() const {
    std::lock_guard<std::mutex> lock(s_->m);
    return s_->transfers;
}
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
    return s_->messages;
}
std::vector<std::string> FakeUsbtmcDevice::Received() const {
    std::lock_guard<std::mutex> lock(s_->m);
    return s_->received;
}
std::vector<std::string> FakeUsbtmcDevice::ProtocolErrors() const {
    std::lock_guard<std::mutex> lock(s_->m);
    return s_->protocolErrors;
}
void FakeUsbtmcDevice::ClearRecords() {
    std::lock_guard<std::mutex> lock(s_->m);
    s_->transfers.clear();
    s_->messages.clear();
    s_->received.clear();
    s_->protocolErrors.clear();
}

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
    for (const char *part : {"/bus", "/usb", "/001"}) {
        dir += part;
        mkdir(dir.c_str(), 0755);
    }
    impl_->timer = std::thread([impl = impl_.get()] { impl->TimerLoop(); });
}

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
    g_object_unref(impl_->testbed);
    impl_->devices.clear();
}

std::string FakeUsbBus::RootDir() const { return impl_->root; }

FakeUsbtmcDevice *FakeUsbBus::AddDevice(uint16_t vendorId, uint16_t productId,
                                        const std::string &serial,
                                        std::unique_ptr<sim::Instrument> instrument,
                                        const DeviceOptions &options) {
    auto s = std::make_unique<FakeUsbtmcDevice::State>();
    s->bus = impl_.get();
    s->vid = vendorId;
    s->pid = productId;
    s->serial = serial;
    s->address = impl_->nextAddress++;
    s->options = options;
    if (s->options.product.empty()) s->options.product = instrument->Model();
    s->instrument = std::move(instrument);
    s->kernelDriver = options.kernelDriverBound;
    uint8_t ifnum = options.interfaceNumber;

    // Device descriptor: USB 2.0, class at interface level, 64-byte control endpoint, strings
    // 1 (manufacturer), 2 (product) and 3 (serial), one configuration.
    Bytes dev{18, 1, 0x00, 0x02, 0, 0, 0, 64};
    PutLe16(dev, vendorId);
    PutLe16(dev, productId);
    dev.insert(dev.end(), {0x00, 0x01, 1, 2, 3, 1});
    // Configuration 1: one interface FE/03/01 with bulk-OUT, bulk-IN and interrupt-IN.
    Bytes cfg{9, 2, 39, 0, 1, 1, 0, 0x80, 50};
    cfg.insert(cfg.end(), {9, 4, ifnum, 0, 3, 0xFE, 0x03, 0x01, 0});
    cfg.insert(cfg.end(), {7, 5, usbtmc::kBulkOut, 2, 0x00, 0x02, 0});
    cfg.insert(cfg.end(), {7, 5, usbtmc::kBulkIn, 2, 0x00, 0x02, 0});
    cfg.insert(cfg.end(), {7, 5, usbtmc::kInterruptIn, 3, 2, 0, 8});
    s->deviceDescriptor = dev;
    s->configDescriptor = cfg;

    char bus[4], addr[4], ids[32];
    std::snprintf(bus, sizeof bus, "%03d", s->busNumber);
    std::snprintf(addr, sizeof addr, "%03d", s->address);
    s->sysPath = "/sys/devices/pci0000:00/0000:00:14.0/usb1/1-" + std::to_string(s->address - 1);
    std::string name = "1-" + std::to_string(s->address - 1);
    std::string node = std::string("bus/usb/") + bus + "/" + addr;
    Bytes both = dev;
    both.insert(both.end(), cfg.begin(), cfg.end());
    std::snprintf(ids, sizeof ids, "%04x", vendorId);
    std::string vid = ids;
    std::snprintf(ids, sizeof ids, "%04x", productId);
    std::string pid = ids;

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
        "A: manufacturer=" + s->options.manufacturer + "\\n\n" +
        "A: product=" + s->options.product + "\\n\n" +
        "A: speed=480\\n\nA: bConfigurationValue=1\\n\nA: bNumConfigurations=1\\n\n"
        "A: bNumInterfaces= 1\\n\nA: bDeviceClass=00\\n\nA: bcdDevice=0100\\n\n"
        "H: descriptors=" +
        Hex(both) + "\n";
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
    unlink(path.c_str());
    if (mkfifo(path.c_str(), 0666) != 0 ||
        (s->fifo = open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC)) < 0) {
        std::fprintf(stderr, "fake_usbtmc: cannot make %s a FIFO: %s\n", path.c_str(),
                     std::strerror(errno));
        return nullptr;
    }
    fcntl(s->fifo, F_SETPIPE_SZ, 4096);
    s->SetReapable(true);
    s->SetReapable(false);

    s->handler = umockdev_ioctl_base_new();
    g_signal_connect(s->handler, "handle-ioctl", G_CALLBACK(OnIoctl), s.get());
    std::string devPath = "/dev/" + node;
    if (!umockdev_testbed_attach_ioctl(impl_->testbed, devPath.c_str(), s->handler, &error)) {
        std::fprintf(stderr, "fake_usbtmc: cannot attach the ioctl handler: %s\n",
                     error ? error->message : "?");
        if (error) g_error_free(error);
        return nullptr;
    }
    umockdev_testbed_uevent(impl_->testbed, s->sysPath.c_str(), "add");

    auto *device = new FakeUsbtmcDevice(*this, std::move(s));
    std::lock_guard<std::mutex> all(impl_->devicesMutex);
    impl_->devices.emplace_back(device);
    return device;
}

}  // namespace fake_usb

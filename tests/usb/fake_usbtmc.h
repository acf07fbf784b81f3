// An emulated USB bus with USBTMC (USB488) instruments on it, for tests that drive libusb, or the
// library's own USBTMC transport, with no USB hardware.
//
// The bus is a umockdev testbed: each device has its sysfs entry (ids, strings, the binary
// descriptors libusb reads), an interface of class FE subclass 03 protocol 1, and a device node
// /dev/bus/usb/BBB/DDD whose usbfs ioctls are answered in this process by the device model below.
// The test program must run under umockdev's preload (libumockdev-preload.so.0 in LD_PRELOAD, after
// libasan in a sanitizer build), and the bus must exist before libusb_init() and before anything
// asks umockdev_in_mock_environment(): that answer is cached for the life of the process.
//
// The device side follows the USBTMC class protocol:
//   - bulk-OUT carries DEV_DEP_MSG_OUT (MsgID 1) and REQUEST_DEV_DEP_MSG_IN (MsgID 2) with their
//     12-byte headers; message data is gathered until a transfer with EOM and then handed whole to
//     the instrument's Write();
//   - bulk-IN answers a REQUEST_DEV_DEP_MSG_IN with one DEV_DEP_MSG_IN (same bTag, at most the
//     requested TransferSize, EOM on the reply's last byte, the term char when requested and
//     supported, padded to a multiple of 4); with no reply ready the bulk-IN transfer stays pending
//     until the host gives up and cancels it;
//   - the class requests on the control endpoint (GET_CAPABILITIES, INITIATE_CLEAR /
//     CHECK_CLEAR_STATUS, INITIATE_ABORT_BULK_OUT / CHECK_ABORT_BULK_OUT_STATUS,
//     INITIATE_ABORT_BULK_IN / CHECK_ABORT_BULK_IN_STATUS, USB488 READ_STATUS_BYTE) and the
//     standard ones (GET_DESCRIPTOR, GET_STATUS, CLEAR_FEATURE(ENDPOINT_HALT),
//     SET/GET_CONFIGURATION, SET/GET_INTERFACE).
// A header the device cannot accept (bTag and its complement that disagree, a zero bTag, an unknown
// MsgID, a zero TransferSize, a term char asked of a device without one) halts bulk-OUT, as a
// device must; every such deviation of the host is also listed in ProtocolErrors(), so a test of a
// transport can assert that it made none.
//
// Choices where the class protocol leaves room, made the way the common devices behave:
//   - A bulk-OUT transfer "in progress" is a DEV_DEP_MSG_OUT whose data has not all arrived (the
//     host split it over transfers). INITIATE_ABORT_BULK_OUT answers SUCCESS for its bTag (the
//     partial message is dropped, NBYTES_RXD counts its data bytes), TRANSFER_NOT_IN_PROGRESS with
//     the current bTag for another one, FAILED with the last bTag when nothing is in progress.
//   - A bulk-IN transfer is in progress from REQUEST_DEV_DEP_MSG_IN until the host has read the
//     whole DEV_DEP_MSG_IN. INITIATE_ABORT_BULK_IN answers SUCCESS for the request's bTag, dropping
//     the request and the unread part of the transfer (not the instrument's later replies: that is
//     what INITIATE_CLEAR is for); TRANSFER_NOT_IN_PROGRESS with the current bTag for another one;
//     FAILED when nothing is in progress. A transfer cut after its first packet is ended with a
//     zero-length packet, and CHECK_ABORT_BULK_IN_STATUS says PENDING (bmAbortBulkIn 1) until the
//     host has read it; a transfer that never started needs nothing read. A CHECK_* request with
//     no abort behind it answers SUCCESS with the last count.
//   - INITIATE_CLEAR clears at once: CHECK_CLEAR_STATUS always answers SUCCESS, bmClear 0.
//   - A bulk-IN buffer smaller than the device's transfer and not a multiple of the 512-byte packet
//     ends with -EOVERFLOW (libusb: LIBUSB_ERROR_OVERFLOW) and the rest of the transfer is lost,
//     as on a real bus; a multiple of 512 takes the transfer in pieces.
//   - GET_CAPABILITIES: USBTMC 1.00 and USB488 1.00, talks and listens, no indicator pulse, term
//     char as set, a 488.2 interface, no REN/trigger/SCPI claims. READ_STATUS_BYTE answers on the
//     interrupt endpoint with a status byte whose only bit is MAV (0x10, a reply is queued).
//   - USBDEVFS_RESET starts the device afresh (no halts, nothing half sent, no queued replies).
//
// Everything is thread-safe: umockdev answers the ioctls on a thread of its own, and the test
// thread inspects records and sets faults meanwhile.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "instrument.h"

namespace fake_usb {

// Values of the USBTMC class protocol that tests spell out in their expectations.
namespace usbtmc {
constexpr uint8_t kDevDepMsgOut = 1;
constexpr uint8_t kRequestDevDepMsgIn = 2;
constexpr uint8_t kDevDepMsgIn = 2;

constexpr uint8_t kInitiateAbortBulkOut = 1;
constexpr uint8_t kCheckAbortBulkOutStatus = 2;
constexpr uint8_t kInitiateAbortBulkIn = 3;
constexpr uint8_t kCheckAbortBulkInStatus = 4;
constexpr uint8_t kInitiateClear = 5;
constexpr uint8_t kCheckClearStatus = 6;
constexpr uint8_t kGetCapabilities = 7;
constexpr uint8_t kIndicatorPulse = 64;
constexpr uint8_t kReadStatusByte = 128;  // USB488

constexpr uint8_t kStatusSuccess = 0x01;
constexpr uint8_t kStatusPending = 0x02;
constexpr uint8_t kStatusFailed = 0x80;
constexpr uint8_t kStatusTransferNotInProgress = 0x81;

// The endpoints of every emulated device.
constexpr uint8_t kBulkOut = 0x02;
constexpr uint8_t kBulkIn = 0x81;
constexpr uint8_t kInterruptIn = 0x83;
constexpr uint16_t kBulkMaxPacket = 512;
}  // namespace usbtmc

// One transfer as the device saw it, bytes exactly as they crossed the bus.
struct Transfer {
    enum class Type { Control, Bulk, Interrupt };
    Type type = Type::Bulk;
    uint8_t endpoint = 0;        // with its direction bit (0x80 = IN)
    std::vector<uint8_t> setup;  // control transfers: the 8 setup bytes
    // OUT: the bytes the host sent; IN: the bytes the device returned (empty when cancelled).
    std::vector<uint8_t> data;
    int bufferLength = 0;  // what the host offered (IN) or sent (OUT), setup excluded
    // How the transfer ended: 0, or the negative errno the host saw in the URB: -EPIPE (stalled),
    // -ENOENT (cancelled by the host), -ESHUTDOWN (device gone), -EOVERFLOW (host buffer too small
    // for the device's transfer).
    int status = 0;
};

// One bulk-OUT message header and its data, decoded.
struct BulkOutMessage {
    uint8_t msgId = 0;
    uint8_t bTag = 0;
    uint32_t transferSize = 0;
    // bmTransferAttributes: DEV_DEP_MSG_OUT bit 0 EOM; REQUEST_DEV_DEP_MSG_IN bit 1
    // TermCharEnabled.
    uint8_t attributes = 0;
    uint8_t termChar = 0;  // REQUEST_DEV_DEP_MSG_IN only
    std::string data;      // DEV_DEP_MSG_OUT only: the message data of this transfer
};

// Per-device choices made when it is added.
struct DeviceOptions {
    std::string manufacturer = "Kelvor Test Instruments";
    std::string product;             // default: the instrument's model
    bool termCharSupported = true;   // advertised in GET_CAPABILITIES (and honoured)
    bool kernelDriverBound = false;  // the kernel's usbtmc driver holds the interface
    uint8_t interfaceNumber = 0;
};

class FakeUsbBus;

// The handle a test keeps for one emulated device: inspection and faults. Owned by the bus; valid
// until the bus is destroyed (also after Unplug()).
class FakeUsbtmcDevice {
public:
    ~FakeUsbtmcDevice();
    FakeUsbtmcDevice(const FakeUsbtmcDevice &) = delete;
    FakeUsbtmcDevice &operator=(const FakeUsbtmcDevice &) = delete;

    uint16_t VendorId() const;
    uint16_t ProductId() const;
    const std::string &Serial() const;
    int BusNumber() const;
    int DeviceAddress() const;
    std::string DevicePath() const;  // "/dev/bus/usb/BBB/DDD" as the host sees it

    // The simulated instrument behind the device. Hold Lock() while touching it from the test
    // thread when a host may be talking to the device at the same time (and call no other method
    // of the device meanwhile: the lock is the device's own).
    sim::Instrument &Instrument();
    std::unique_lock<std::mutex> Lock();

    // --- Faults ---
    // The endpoint (kBulkOut, kBulkIn or kInterruptIn) answers every transfer with a stall
    // (EPIPE, libusb: LIBUSB_ERROR_PIPE) until the host clears the halt
    // (CLEAR_FEATURE(ENDPOINT_HALT), libusb_clear_halt).
    void Stall(uint8_t endpoint);
    // Replies are withheld: bulk-IN transfers stay pending, so every read times out. Control
    // requests are still answered (so the host can abort and clear).
    void SetSilent(bool silent);
    // The device answers nothing at all: control, bulk-OUT and bulk-IN transfers stay pending until
    // the host cancels them (ioctls such as claiming the interface still work).
    void SetHung(bool hung);
    // Each DEV_DEP_MSG_IN is sent no sooner than this long after its REQUEST_DEV_DEP_MSG_IN
    // (on top of any delay of the instrument's own faults).
    void SetReplyDelay(std::chrono::milliseconds delay);
    // The device leaves the bus: pending transfers end with -ESHUTDOWN (libusb: NO_DEVICE), every
    // later ioctl fails with ENODEV, its sysfs entry and device node go away and a "remove" uevent
    // is sent, as when the cable is pulled.
    void Unplug();
    bool Unplugged() const;
    // GET_CAPABILITIES advertises (and the device honours) the term char, or not.
    void SetTermCharSupported(bool supported);
    // The kernel's usbtmc driver holds the interface: claiming it fails with EBUSY until the host
    // detaches the driver; attaching gives it back.
    void SetKernelDriverBound(bool bound);
    bool KernelDriverBound() const;
    int KernelDriverDetaches() const;  // how often a host detached it
    int KernelDriverAttaches() const;  // how often a host gave it back

    // --- Records ---
    std::vector<Transfer> Transfers() const;  // every control, bulk and interrupt transfer
    std::vector<Transfer> ControlRequests() const;
    std::vector<Transfer> BulkTransfers() const;
    std::vector<BulkOutMessage> BulkOutMessages() const;  // every header accepted on bulk-OUT
    std::vector<std::string> Received() const;            // whole messages handed to the instrument
    std::vector<std::string> ProtocolErrors() const;
    bool InterfaceClaimed() const;
    void ClearRecords();

    // The device model itself (fake_usbtmc.cpp): not for tests.
    struct State;
    State &Internals() { return *s_; }

private:
    friend class FakeUsbBus;
    FakeUsbtmcDevice(FakeUsbBus &bus, std::unique_ptr<State> state);
    std::unique_ptr<State> s_;
};

// The bus. Create it before libusb_init() (libusb looks for usbfs once) and destroy it after
// every libusb context that saw it has been closed with libusb_exit().
class FakeUsbBus {
public:
    // Whether umockdev can emulate devices in this process (the preload is active); `why` says
    // what is missing when not. Creates a testbed to ask, so call it before libusb_init().
    static bool Available(std::string *why);

    FakeUsbBus();
    ~FakeUsbBus();
    FakeUsbBus(const FakeUsbBus &) = delete;
    FakeUsbBus &operator=(const FakeUsbBus &) = delete;

    // Adds a USBTMC device on bus 1 at the next free address. The instrument answers the messages
    // (sim::MakeMatrixInstrument(model, config)). Returns nullptr, with a message on stderr, when
    // umockdev refuses the device.
    FakeUsbtmcDevice *AddDevice(uint16_t vendorId, uint16_t productId, const std::string &serial,
                                std::unique_ptr<sim::Instrument> instrument,
                                const DeviceOptions &options = {});

    std::string RootDir() const;  // the testbed's directory

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// A bulk-OUT transfer as a host writes it (header, data, alignment bytes), for tests that drive
// raw libusb.
std::vector<uint8_t> DevDepMsgOut(uint8_t bTag, const std::string &data, bool eom = true);
std::vector<uint8_t> RequestDevDepMsgIn(uint8_t bTag, uint32_t maxSize, bool useTerm = false,
                                        uint8_t term = 0);

}  // namespace fake_usb

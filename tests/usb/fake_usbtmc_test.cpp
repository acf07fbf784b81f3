// The emulated USBTMC device, proven through raw libusb: what a host sees on the bus (descriptors,
// strings, the bytes of every transfer) and what the instrument behind it receives.
//
// Runs under umockdev's preload (see CMakeLists.txt); exits with 77 where umockdev cannot run.
#include "fake_usbtmc.h"

#include <gtest/gtest.h>
#include <libusb.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "model_registry.h"

namespace {

using fake_usb::BulkOutMessage;
using fake_usb::DeviceOptions;
using fake_usb::FakeUsbBus;
using fake_usb::FakeUsbtmcDevice;
using fake_usb::Transfer;
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace tmc = fake_usb::usbtmc;

// Vendor id given to every emulated device in this file, both through Add and through direct
// AddDevice calls; the enumeration test reads it back as idVendor, and
// libusb_open_device_with_vid_pid uses it to pick the single device of a per-case bus.
constexpr uint16_t kVendor = 0x1ab1;
// Default time-out, in milliseconds, for Out, In and ControlIn. Transfers that should succeed
// finish well inside it. Tests that expect a time-out pass a shorter value (50, 200 or 300) to
// keep the run quick.
constexpr int kTimeoutMs = 1000;

// Copies each char of the text as one byte, with no terminator added, so a string can be spliced
// into an expected bulk-IN frame.
Bytes B(const std::string &text) { return Bytes(text.begin(), text.end()); }
// Takes the first vector by value so it can append to its own copy and return it; nesting two
// calls builds header, payload and alignment bytes in one expression.
Bytes Cat(Bytes a, const Bytes &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Every instrument here is built through the same factory. The tests expect the serial and
// firmware to show up in the *IDN? reply, for example "Valdmoore,QL713B,20000713,2.01\n" for
// serial 20000713 and firmware 2.01.
std::unique_ptr<sim::Instrument> Model(const std::string &model, const std::string &serial,
                                       const std::string &firmware) {
    return sim::MakeMatrixInstrument(
        model, {{"model", model}, {"serial", serial}, {"firmware", firmware}, {"name", "usb0"}});
}

// Echoes each message as its reply: replies of any length a test needs.
class EchoInstrument : public sim::Instrument {
public:
    // Gives the echo instrument its own model and name, so it is not one of the matrix models
    // built by Model.
    EchoInstrument() : sim::Instrument(sim::Json{{"model", "ECHO"}, {"name", "echo"}}) {}

protected:
    // Sends each message straight back as its reply, so the reply's length and bytes are whatever
    // the test wrote. LargeMessageTravelsWholeBothWays relies on this for 70001 bytes, and the
    // abort test relies on it for 2000.
    void Handle(std::string_view message) override {
        DiscardUnreadReplies();
        Reply(std::string(message));
    }
};

// Process-wide CPU time, counting every thread, as fractional seconds; for example tv_sec 1 and
// tv_nsec 250000000 give 1.25. Only differences between two readings are used, so the starting
// point does not matter.
double CpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// The fixture owns one emulated bus, one libusb context and every handle opened through Open.
// Tests call them in this order: add devices, then Start, then Open, then transfers. Tests that
// need other device options or a second context build their own locals instead.
class FakeUsbtmc : public ::testing::Test {
protected:
    // Each test starts on an empty bus of its own.
    void SetUp() override { bus_ = std::make_unique<FakeUsbBus>(); }

    // Handles are closed before libusb_exit, because they belong to the context. The bus is
    // destroyed last, so the devices disappear only after libusb has stopped using them.
    void TearDown() override {
        for (libusb_device_handle *h : handles_) libusb_close(h);
        if (ctx_) libusb_exit(ctx_);
        bus_.reset();
    }

    // A fresh bus, with libusb closed, for the next case of a table.
    void Restart() {
        // TearDown leaves handles_ and ctx_ pointing at freed objects. Clearing them here keeps
        // the next TearDown from closing or exiting them a second time.
        TearDown();
        handles_.clear();
        ctx_ = nullptr;
        bus_ = std::make_unique<FakeUsbBus>();
    }

    // Every device gets vendor kVendor and firmware "2.01". The pointer is used for the rest of
    // the test to inspect what the device saw, and callers treat a null result as failure.
    FakeUsbtmcDevice *Add(const std::string &model, uint16_t pid, const std::string &serial,
                          const DeviceOptions &options = {}) {
        return bus_->AddDevice(kVendor, pid, serial, Model(model, serial, "2.01"), options);
    }

    // libusb starts once the devices are on the bus.
    void Start() { ASSERT_EQ(libusb_init(&ctx_), 0); }

    // Matches on bus number and device address, which identify exactly one emulated device even
    // when several share a vendor. The caller gets a referenced device, or null, and must unref
    // it.
    libusb_device *Find(const FakeUsbtmcDevice &d) {
        libusb_device **list = nullptr;
        ssize_t n = libusb_get_device_list(ctx_, &list);
        libusb_device *found = nullptr;
        // The list is freed below with unref set to 1, which drops the list's own references; the
        // match therefore takes its own reference before that happens.
        for (ssize_t i = 0; i < n; ++i)
            if (libusb_get_bus_number(list[i]) == d.BusNumber() &&
                libusb_get_device_address(list[i]) == d.DeviceAddress())
                found = libusb_ref_device(list[i]);
        // A negative count means the listing failed and there is no list to free.
        if (n >= 0) libusb_free_device_list(list, 1);
        return found;
    }

    // Open records each handle in handles_ so TearDown closes it. It claims interface 0 unless
    // told not to; the enumeration test opens without claiming, because string descriptors travel
    // over the control endpoint.
    libusb_device_handle *Open(const FakeUsbtmcDevice &d, bool claim = true) {
        libusb_device *dev = Find(d);
        EXPECT_NE(dev, nullptr);
        if (!dev) return nullptr;
        libusb_device_handle *h = nullptr;
        int r = libusb_open(dev, &h);
        // The handle holds its own reference to the device once libusb_open succeeds, so the one
        // taken by Find can go right away.
        libusb_unref_device(dev);
        EXPECT_EQ(r, 0) << libusb_error_name(r);
        if (r != 0) return nullptr;
        handles_.push_back(h);
        if (claim) {
            EXPECT_EQ(libusb_claim_interface(h, 0), 0);
        }
        return h;
    }

    // Bytes are taken by value so a temporary frame from DevDepMsgOut stays alive through the
    // transfer. Only libusb's result code comes back, since tests check 0 or a specific error such
    // as LIBUSB_ERROR_PIPE. The moved count is dropped.
    static int Out(libusb_device_handle *h, Bytes bytes, int timeoutMs = kTimeoutMs) {
        int moved = 0;
        return libusb_bulk_transfer(h, tmc::kBulkOut, bytes.data(), static_cast<int>(bytes.size()),
                                    &moved, static_cast<unsigned>(timeoutMs));
    }

    static int In(libusb_device_handle *h, Bytes &got, int length = 1024,
                  int timeoutMs = kTimeoutMs, uint8_t endpoint = tmc::kBulkIn) {
        // The buffer is sized to the requested length, then cut to the bytes actually moved. A
        // timed-out read with nothing moved therefore leaves got empty, which several tests check.
        got.assign(static_cast<size_t>(length), 0xEE);
        int moved = 0;
        // The interrupt-IN endpoint needs an interrupt transfer; any other endpoint passed here is
        // read as bulk.
        int r = endpoint == tmc::kInterruptIn
                    ? libusb_interrupt_transfer(h, endpoint, got.data(), length, &moved,
                                                static_cast<unsigned>(timeoutMs))
                    : libusb_bulk_transfer(h, endpoint, got.data(), length, &moved,
                                           static_cast<unsigned>(timeoutMs));
        got.resize(static_cast<size_t>(moved));
        return r;
    }

    // A class or standard request with an IN data stage; returns the bytes or the libusb error.
    static int ControlIn(libusb_device_handle *h, uint8_t type, uint8_t request, uint16_t value,
                         uint16_t index, uint16_t length, Bytes &got, int timeoutMs = kTimeoutMs) {
        // The buffer length is the setup packet's wLength. libusb returns the number of data bytes
        // or a negative error, so got holds the reply or is empty on error. The bmRequestType
        // values used are 0xA1 (class, interface), 0xA2 (class, endpoint) and 0x82 (standard,
        // endpoint), all device-to-host.
        got.assign(length, 0xEE);
        int r = libusb_control_transfer(h, type, request, value, index, got.data(), length,
                                        static_cast<unsigned>(timeoutMs));
        got.resize(r >= 0 ? static_cast<size_t>(r) : 0);
        return r;
    }

    // A whole text query the way a host does it: message, request, reply data.
    static std::string Query(libusb_device_handle *h, uint8_t tag, const std::string &text) {
        EXPECT_EQ(Out(h, fake_usb::DevDepMsgOut(tag, text)), 0);
        EXPECT_EQ(Out(h, fake_usb::RequestDevDepMsgIn(static_cast<uint8_t>(tag + 1), 1000)), 0);
        Bytes got;
        EXPECT_EQ(In(h, got, 1024 + 12), 0);
        // A failed or header-less read returns an empty string, which the callers' comparisons
        // then report.
        if (got.size() < 12) return {};
        // The payload length is taken from header byte 4 alone, the low byte of TransferSize;
        // every reply read through Query here is shorter than 256 bytes.
        return std::string(got.begin() + 12, got.begin() + 12 + got[4]);
    }

    // Owns every emulated device added through Add or through bus_->AddDevice. Device pointers
    // held by tests are only used while it lives.
    std::unique_ptr<FakeUsbBus> bus_;
    // Null until Start. TearDown calls libusb_exit only when it is set.
    libusb_context *ctx_ = nullptr;
    // Every handle from Open, in opening order. A test that closes one itself must erase it here
    // first.
    std::vector<libusb_device_handle *> handles_;
};

// Joins protocol errors with "; " for a failure message; an empty list gives an empty string.
std::string Describe(const std::vector<std::string> &errors) {
    std::string all;
    for (const auto &e : errors) all += e + "; ";
    return all;
}

// --- Enumeration ---------------------------------------------------------------------------------

TEST_F(FakeUsbtmc, EnumerationShowsIdsStringsAndTheUsbtmcInterfaceOfEachDevice) {
    // Two models on one bus, each of which must enumerate with its own ids and strings.
    FakeUsbtmcDevice *ql713b = Add("QL713B", 0x0713, "20000713");
    FakeUsbtmcDevice *ql710 = Add("QL710", 0x0710, "10000710");
    ASSERT_TRUE(ql713b && ql710);
    Start();
    struct Expected {
        FakeUsbtmcDevice *device;
        uint16_t pid;
        const char *serial;
        const char *product;
    } expected[] = {{ql713b, 0x0713, "20000713", "QL713B"}, {ql710, 0x0710, "10000710", "QL710"}};
    for (const Expected &e : expected) {
        SCOPED_TRACE(e.product);
        libusb_device *dev = Find(*e.device);
        ASSERT_NE(dev, nullptr);
        // The device descriptor comes from the listing itself, without opening the device.
        libusb_device_descriptor dd{};
        ASSERT_EQ(libusb_get_device_descriptor(dev, &dd), 0);
        EXPECT_EQ(dd.idVendor, kVendor);
        EXPECT_EQ(dd.idProduct, e.pid);
        EXPECT_EQ(dd.bNumConfigurations, 1);

        libusb_config_descriptor *config = nullptr;
        ASSERT_EQ(libusb_get_active_config_descriptor(dev, &config), 0);
        ASSERT_EQ(config->bNumInterfaces, 1);
        const libusb_interface_descriptor &intf = config->interface[0].altsetting[0];
        // Application-specific class 0xFE, subclass 0x03 for test and measurement, protocol 0x01
        // for the USB488 interface.
        EXPECT_EQ(intf.bInterfaceClass, 0xFE);
        EXPECT_EQ(intf.bInterfaceSubClass, 0x03);
        EXPECT_EQ(intf.bInterfaceProtocol, 0x01);
        ASSERT_EQ(intf.bNumEndpoints, 3);
        // The low two bits of bmAttributes hold the transfer type.
        std::vector<std::pair<int, int>> endpoints;  // address, transfer type
        for (int i = 0; i < 3; ++i)
            endpoints.emplace_back(intf.endpoint[i].bEndpointAddress,
                                   intf.endpoint[i].bmAttributes & 3);
        // The endpoints must come in this order: bulk-OUT 0x02, bulk-IN 0x81, interrupt-IN 0x83.
        EXPECT_EQ(endpoints,
                  (std::vector<std::pair<int, int>>{{0x02, LIBUSB_TRANSFER_TYPE_BULK},
                                                    {0x81, LIBUSB_TRANSFER_TYPE_BULK},
                                                    {0x83, LIBUSB_TRANSFER_TYPE_INTERRUPT}}));
        libusb_free_config_descriptor(config);
        libusb_unref_device(dev);

        // The strings come from the device over the control endpoint.
        libusb_device_handle *h = Open(*e.device, false);
        ASSERT_NE(h, nullptr);
        // The ascii helper returns a positive length on success and writes a terminated string,
        // which EXPECT_STREQ compares.
        unsigned char text[128];
        ASSERT_GT(libusb_get_string_descriptor_ascii(h, dd.iSerialNumber, text, sizeof text), 0);
        EXPECT_STREQ(reinterpret_cast<char *>(text), e.serial);
        ASSERT_GT(libusb_get_string_descriptor_ascii(h, dd.iProduct, text, sizeof text), 0);
        EXPECT_STREQ(reinterpret_cast<char *>(text), e.product);
        ASSERT_GT(libusb_get_string_descriptor_ascii(h, dd.iManufacturer, text, sizeof text), 0);
        EXPECT_STREQ(reinterpret_cast<char *>(text), "Kelvor Test Instruments");
        // GET_DESCRIPTOR(STRING, serial) as it went over the wire.
        const std::vector<Transfer> control = e.device->ControlRequests();
        ASSERT_FALSE(control.empty());
        // The setup bytes are bmRequestType 0x80, GET_DESCRIPTOR 6, wValue 0x0300 (string type 3,
        // index 0), wIndex 0 and wLength 4. The data is length 4, type 3 and language id 0x0409,
        // stored little endian.
        EXPECT_EQ(control[0].setup, (Bytes{0x80, 0x06, 0x00, 0x03, 0x00, 0x00, 0x04, 0x00}));
        EXPECT_EQ(control[0].data, (Bytes{4, 3, 0x09, 0x04}));  // the language ids first
    }
}

TEST_F(FakeUsbtmc, DeviceAddedWhileLibusbRunsIsFoundByTheNextListing) {
    FakeUsbtmcDevice *first = Add("QL713B", 0x0713, "20000713");
    ASSERT_TRUE(first);
    Start();
    // This device is added after libusb_init, so it can only be seen through a later device
    // listing.
    FakeUsbtmcDevice *later = Add("QL710", 0x0710, "10000710");
    ASSERT_TRUE(later);
    libusb_device *dev = nullptr;
    // Polls up to 100 times with 20 ms between tries, about two seconds, for the new device to
    // reach libusb's list.
    for (int i = 0; i < 100 && !dev; ++i) {
        dev = Find(*later);
        if (!dev) std::this_thread::sleep_for(20ms);
    }
    ASSERT_NE(dev, nullptr);
    libusb_unref_device(dev);
    libusb_device_handle *h = Open(*later);
    ASSERT_NE(h, nullptr);
    // The length argument keeps the embedded NUL bytes, which a C string would end at.
    std::string frame("\x0B\x00\x00\x00", 4);
    ASSERT_EQ(Out(h, fake_usb::DevDepMsgOut(1, frame)), 0);
    // Received lists the messages handed to each instrument. Only the device that was written to
    // has one.
    EXPECT_EQ(later->Received(), std::vector<std::string>{frame});
    EXPECT_TRUE(first->Received().empty());
}

// --- Exchanges -----------------------------------------------------------------------------------

TEST_F(FakeUsbtmc, IdnQueryToAQl713bCarriesExactHeadersPayloadAndPadding) {
    FakeUsbtmcDevice *d = Add("QL713B", 0x0713, "20000713");
    ASSERT_TRUE(d);
    Start();
    libusb_device_handle *h = Open(*d);
    ASSERT_NE(h, nullptr);

    // Spelled out by hand: MsgID 1, bTag 1, ~bTag, 0, TransferSize 6, EOM, 3 reserved, data, 2
    // alignment bytes.
    const Bytes message = {0x01, 0x01, 0xFE, 0x00, 0x06, 0x00, 0x00, 0x00, 0x01, 0x00,
                           0x00, 0x00, '*',  'I',  'D',  'N',  '?',  '\n', 0x00, 0x00};
    // The helper must build exactly the hand-spelled frame. The 6 data bytes are padded with two
    // zeros to reach a multiple of four, 20 bytes in all.
    EXPECT_EQ(fake_usb::DevDepMsgOut(1, "*IDN?\n"), message);
    ASSERT_EQ(Out(h, message), 0);
    // MsgID 2, bTag 2 with its inverse 0xFD, and TransferSize 1024 as 0x00 0x04 0x00 0x00 little
    // endian. No TermChar bit is set and the frame has no alignment bytes.
    const Bytes request = {0x02, 0x02, 0xFD, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    EXPECT_EQ(fake_usb::RequestDevDepMsgIn(2, 1024), request);
    ASSERT_EQ(Out(h, request), 0);
    Bytes got;
    // Room for a full 1024-byte payload, the 12-byte header and up to 3 alignment bytes.
    ASSERT_EQ(In(h, got, 1024 + 12 + 3), 0);

    const std::string idn = "Valdmoore,QL713B,20000713,2.01\n";  // 31 bytes: one alignment byte
    // The reply header echoes MsgID 2 and the request's bTag 2, gives TransferSize 31 and sets
    // bmTransferAttributes to 1 for EOM. Header plus 31 bytes makes 43, padded to 44.
    const Bytes expected =
        Cat(Cat({0x02, 0x02, 0xFD, 0x00, 31, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00}, B(idn)),
            {0x00});
    EXPECT_EQ(got, expected);

    // BulkTransfers records both OUT transfers and the IN transfer in bus order. The IN record
    // also keeps the buffer length the host offered.
    const std::vector<Transfer> bulk = d->BulkTransfers();
    ASSERT_EQ(bulk.size(), 3u);
    EXPECT_EQ(bulk[0].endpoint, tmc::kBulkOut);
    EXPECT_EQ(bulk[0].data, message);
    EXPECT_EQ(bulk[1].data, request);
    EXPECT_EQ(bulk[2].endpoint, tmc::kBulkIn);
    EXPECT_EQ(bulk[2].data, expected);
    EXPECT_EQ(bulk[2].bufferLength, 1024 + 12 + 3);
    EXPECT_EQ(d->Received(), std::vector<std::string>{"*IDN?\n"});
    // BulkOutMessages holds one parsed header for each bulk-OUT message, with the data stripped of
    // alignment bytes.
    const std::vector<BulkOutMessage> headers = d->BulkOutMessages();
    ASSERT_EQ(headers.size(), 2u);
    EXPECT_EQ(headers[0].msgId, tmc::kDevDepMsgOut);
    EXPECT_EQ(headers[0].data, "*IDN?\n");
    EXPECT_EQ(headers[1].msgId, tmc::kRequestDevDepMsgIn);
    EXPECT_EQ(headers[1].transferSize, 1024u);
    EXPECT_TRUE(d->ProtocolErrors().empty()) << Describe(d->ProtocolErrors());
}

TEST_F(FakeUsbtmc, BinaryFrameToAQl710IsAnsweredWithItsReplyMessageAndEom) {
    FakeUsbtmcDevice *d = Add("QL710", 0x0710, "10000710");
    ASSERT_TRUE(d);
    Start();
    libusb_device_handle *h = Open(*d);
    ASSERT_NE(h, nullptr);

    // The version frame; the reply is its own frame, no line end, ended by EOM.
    const std::string frame("\x0B\x00\x00\x00", 4);
    // A separate instrument, not on the bus, gives the expected reply to the same frame, so the
    // test does not spell out the reply's bytes.
    auto reference = Model("QL710", "10000710", "2.01");
    reference->Write(frame);
    const std::string reply = reference->TakeReply();
    ASSERT_FALSE(reply.empty());
    // The binary reply has no line end, so only the EOM bit can mark its end.
    ASSERT_NE(reply.back(), '\n');

    ASSERT_EQ(Out(h, fake_usb::DevDepMsgOut(7, frame)), 0);
    ASSERT_EQ(Out(h, fake_usb::RequestDevDepMsgIn(8, 256)), 0);
    Bytes got;
    ASSERT_EQ(In(h, got, 512), 0);
    ASSERT_GE(got.size(), 12u);
    // MsgID 2, the request's bTag 8 and its inverse 0xF7.
    EXPECT_EQ(Bytes(got.begin(), got.begin() + 4), (Bytes{0x02, 0x08, 0xF7, 0x00}));
    EXPECT_EQ(got[4], reply.size());
    EXPECT_EQ(got[8], 0x01);  // EOM
    EXPECT_EQ(std::string(got.begin() + 12, got.begin() + 12 + static_cast<long>(reply.size())),
              reply);
    EXPECT_EQ(got.size() % 4, 0u);
    // The frame is rounded up to a multiple of four; for example a 5-byte reply gives (12 + 5 + 3)
    // / 4 * 4 = 20 bytes.
    EXPECT_EQ(got.size(), (12 + reply.size() + 3) / 4 * 4);
    EXPECT_EQ(d->Received(), std::vector<std::string>{frame});
}

TEST_F(FakeUsbtmc, ReplyLongerThanTheTransferSizeComesInPiecesWithEomOnlyOnTheLast) {
    // The extended device information of a QL710 with firmware 3.06: 76 bytes.
    const std::string frame("\x08\x00\x00\x00", 4);
    auto reference = Model("QL710", "10000710", "3.06");
    reference->Write(frame);
    const std::string reply = reference->TakeReply();
    ASSERT_EQ(reply.size(), 76u);

    // Built with firmware 3.06 rather than Add's 2.01, so the device's reply matches the 76 bytes
    // of the reference.
    FakeUsbtmcDevice *d =
        bus_->AddDevice(kVendor, 0x0710, "10000710", Model("QL710", "10000710", "3.06"));
    ASSERT_TRUE(d);
    Start();
    libusb_device_handle *h = Open(*d);
    ASSERT_NE(h, nullptr);

    // Each request allows at most transferSize bytes. The 76-byte reply comes whole for sizes 1000
    // and 76, as 30 + 30 + 16 for size 30, and as 25 + 25 + 25 + 1 for size 25.
    struct Case {
        uint32_t transferSize;
        std::vector<size_t> pieces;
    } cases[] = {{1000, {76}}, {76, {76}}, {30, {30, 30, 16}}, {25, {25, 25, 25, 1}}};
    // Every transfer takes a new tag, 13 in all, so none reuses the bTag of the header just before
    // it.
    uint8_t tag = 1;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.transferSize);
        ASSERT_EQ(Out(h, fake_usb::DevDepMsgOut(tag++, frame)), 0);
        std::string assembled;
        for (size_t i = 0; i < c.pieces.size(); ++i) {
            uint8_t requestTag = tag++;
            ASSERT_EQ(Out(h, fake_usb::RequestDevDepMsgIn(requestTag, c.transferSize)), 0);
            Bytes got;
            ASSERT_EQ(In(h, got, 1024), 0);
            ASSERT_GE(got.size(), 12u);
            // Each piece echoes the bTag of the request that asked for it, not that of the
            // message.
            EXPECT_EQ(got[1], requestTag);
            EXPECT_EQ(got[2], static_cast<uint8_t>(~requestTag));
            EXPECT_EQ(got[4], c.pieces[i]);
            // EOM is set only on the last piece; earlier pieces leave the reply pending for the
            // next request.
            EXPECT_EQ(got[8], i + 1 == c.pieces.size() ? 0x01 : 0x00) << "piece " << i;
            // Each piece is padded on its own; the last 1-byte piece of the size-25 case makes (12
            // + 1 + 3) / 4 * 4 = 16 bytes.
            EXPECT_EQ(got.size(), (12 + c.pieces[i] + 3) / 4 * 4);
            assembled.append(got.begin() + 12, got.begin() + 12 + static_cast<long>(c.pieces[i]));
        }
        EXPECT_EQ(assembled, reply);
    }
    EXPECT_TRUE(d->ProtocolErrors().empty()) << Describe(d->ProtocolErrors());
}

TEST_F(FakeUsbtmc, MessageIsGatheredUntilEomAndHandedOverWhole) {
    FakeUsbtmcDevice *d = Add("QL713B", 0x0713, "20000713");
    ASSERT_TRUE(d);
    Start();
    libusb_device_handle *h = Open(*d);
    ASSERT_NE(h, nullptr);
    // The last argument clears EOM, so the device holds the data until a message with EOM arrives.
    ASSERT_EQ(Out(h, fake_usb::DevDepMsgOut(1, "*ID", false)), 0);
    ASSERT_EQ(Out(h, fake_usb::DevDepMsgOut(2, "N", false)), 0);
    EXPECT_TRUE(d->Received().empty());
    ASSERT_EQ(Out(h, fake_usb::DevDepMsgOut(3, "?\n", true)), 0);
    EXPECT_EQ(d->Received(), std::vector<std::string>{"*IDN?\n"});
    // A message whose data spans two transfers (header in the first).
    Bytes whole = fake_usb::DevDepMsgOut(4, "*IDN?\n");
    ASSERT_EQ(Out(h, Bytes(whole.begin(), whole.begin() + 14)), 0);
    EXPECT_EQ(d->Received().size(), 1u);
    ASSERT_EQ(Out(h, Bytes(whole.begin() + 14, whole.end())), 0);
    EXPECT_EQ(d->Received(), (std::vector<std::string>{"*IDN?\n", "*IDN?\n"}));
    // Tags 1 to 4 are used above, so the query starts at 5.
    EXPECT_EQ(Query(h, 5, "*IDN?\n"), "Valdmoore,QL713B,20000713,2.01\n");
    EXPECT_TRUE(d->ProtocolErrors().empty()) << Describe(d->ProtocolErrors());
}

TEST_F(FakeUsbtmc, LargeMessageTravelsWholeBothWays) {
    FakeUsbtmcDevice *d =
        bus_->AddDevice(kVendor, 0x0001, "E1", std::make_unique<EchoInstrument>());
    ASSERT_TRUE(d);
    Start();
    libusb_device_handle *h = Open(*d);
    ASSERT_NE(h, nullptr);
    // The value i * 7 + i / 251 runs through every byte value, NUL included, without a short
    // repeating pattern. A dropped, moved or truncated byte therefore changes the comparison.
    std::string text(70001, '\0');
    for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>(i * 7 + i / 251);
    ASSERT_EQ(Out(h, fake_usb::DevDepMsgOut(1, text)), 0);
    ASSERT_EQ(d->Received().size(), 1u);
    EXPECT_EQ(d->Received()[0], text);
    // The TransferSize of 100000 exceeds the 70001-byte reply, so a single frame carries it all.
    ASSERT_EQ(Out(h, fake_usb::RequestDevDepMsgIn(2, 100000)), 0);
    Bytes got;
    ASSERT_EQ(In(h, got, 100000 + 12), 0);
    // 12 + 70001 = 70013 bytes, padded to 70016.
    ASSERT_EQ(got.size(), 12u + 70004);  // three alignment bytes
    // Bytes 4 to 7 hold TransferSize 70001, which is 0x00011171 little endian, and byte 8 holds
    // EOM.
    EXPECT_EQ(Bytes(got.begin() + 4, got.begin() + 9), (Bytes{0x71, 0x11, 0x01, 0x00, 0x01}));
    EXPECT_EQ(std::string(got.begin() + 12, got.begin() + 12 + 70001), text);
    EXPECT_EQ(Bytes(got.end() - 3, got.end()), (Bytes{0, 0, 0}));
}

TEST_F(FakeUsbtmc, TermCharIsAdvertisedAndHonouredOrRefused) {
    struct Case {
        const char *name;
        bool supported;
        bool enabled;
        std::string firstPiece;  // empty: bulk-OUT stalls on the request
        uint8_t attributes;
    } cases[] = {
        {"supported, enabled", true, true, "Valdmoore,", 0x02},
        {"supported, not enabled", true, false, "Valdmoore,QL713B,20000713,2.01\n", 0x01},
        {"not supported, enabled", false, true, "", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case builds its own bus and libusb context, because TermChar support is fixed when
        // the device is added.
        FakeUsbBus bus;
        DeviceOptions options;
        options.termCharSupported = c.supported;
        FakeUsbtmcDevice *d =
            bus.AddDevice(kVendor, 0x0713, "T1", Model("QL713B", "20000713", "2.01"), options);
        ASSERT_TRUE(d);
        libusb_context *ctx = nullptr;
        ASSERT_EQ(libusb_init(&ctx), 0);
        // Opening by ids is unambiguous here, because this bus holds one device.
        libusb_device_handle *h = libusb_open_device_with_vid_pid(ctx, kVendor, 0x0713);
        ASSERT_NE(h, nullptr);
        ASSERT_EQ(libusb_claim_interface(h, 0), 0);

        Bytes caps;
        // GET_CAPABILITIES returns 24 bytes. Only byte 5, whose bit 0 gives TermChar support,
        // changes from case to case; the rest holds the USBTMC and USB488 version and capability
        // fields.
        ASSERT_EQ(ControlIn(h, 0xA1, tmc::kGetCapabilities, 0, 0, 0x18, caps), 0x18);
        EXPECT_EQ(caps, (Bytes{0x01, 0x00, 0x00, 0x01, 0x00, static_cast<uint8_t>(c.supported),
                               0,    0,    0,    0,    0,    0,
                               0x00, 0x01, 0x04, 0x00, 0,    0,
                               0,    0,    0,    0,    0,    0}));

        ASSERT_EQ(Out(h, fake_usb::DevDepMsgOut(1, "*IDN?\n")), 0);
        // The request turns TermChar on with ',' as the character to stop at.
        int r = Out(h, fake_usb::RequestDevDepMsgIn(2, 1000, c.enabled, ','));
        // A device without TermChar support halts bulk-OUT on such a request and lists exactly one
        // protocol error. The halt is cleared before the handle is closed.
        if (c.firstPiece.empty()) {
            EXPECT_EQ(r, LIBUSB_ERROR_PIPE);
            EXPECT_EQ(d->ProtocolErrors().size(), 1u);
            EXPECT_EQ(libusb_clear_halt(h, tmc::kBulkOut), 0);
        } else {
            EXPECT_EQ(r, 0);
            Bytes got;
            ASSERT_EQ(In(h, got, 1024), 0);
            ASSERT_GE(got.size(), 12u);
            EXPECT_EQ(got[8], c.attributes);
            EXPECT_EQ(std::string(got.begin() + 12, got.begin() + 12 + got[4]), c.firstPiece);
            EXPECT_TRUE(d->ProtocolErrors().empty()) << Describe(d->ProtocolErrors());
        }
        // The per-case handle and context are freed in the reverse order of their creation, since
        // the fixture does not track them.
        libusb_release_interface(h, 0);
        libusb_close(h);
        libusb_exit(ctx);
    }
}

// --- Recovery ------------------------------------------------------------------------------------

TEST_F(FakeUsbtmc, ReadWithNoReplyTimesOutAndAbortBulkInRecovers) {
    FakeUsbtmcDevice *d = Add("QL713B", 0x0713, "20000713");
    ASSERT_TRUE(d);
    Start();
    libusb_device_handle *h = Open(*d);
    ASSERT_NE(h, nullptr);

    // A command with no answer, then a read: the bulk-IN transfer stays pending until the host's
    // time-out, within its deadline.
    ASSERT_EQ(Out(h, fake_usb::DevDepMsgOut(1, "*CLS\n")), 0);
    ASSERT_EQ(Out(h, fake_usb::RequestDevDepMsgIn(2, 1000)), 0);
    Bytes got;
    auto start = Clock::now();
    // Two seconds of slack on top of the time-out allow for scheduling delays, while still
    // catching a read that hangs.
    EXPECT_EQ(In(h, got, 1024, 200), LIBUSB_ERROR_TIMEOUT);
    EXPECT_LT(Clock::now() - start, 200ms + 2s);
    EXPECT_TRUE(got.empty());
    std::vector<Transfer> bulk = d->BulkTransfers();
    ASSERT_EQ(bulk.size(), 3u);
    // -ENOENT is the status recorded for a transfer the host cancelled.
    EXPECT_EQ(bulk[2].status, -ENOENT);  // cancelled by the host

    // The abort names the request's bTag; another one is refused with the current one.
    Bytes reply;
    // wValue names the bTag to abort and wIndex the endpoint. A wrong tag, 9, is refused with
    // TRANSFER_NOT_IN_PROGRESS and the tag that is actually current, 2.
    ASSERT_EQ(ControlIn(h, 0xA2, tmc::kInitiateAbortBulkIn, 9, tmc::kBulkIn, 2, reply), 2);
    EXPECT_EQ(reply, (Bytes{tmc::kStatusTransferNotInProgress, 2}));
    ASSERT_EQ(ControlIn(h, 0xA2, tmc::kInitiateAbortBulkIn, 2, tmc::kBulkIn, 2, reply), 2);
    EXPECT_EQ(reply, (Bytes{tmc::kStatusSuccess, 2}));
    // No data was sent, so the status reports success and a zero byte count.
    ASSERT_EQ(ControlIn(h, 0xA2, tmc::kCheckAbortBulkInStatus, 0, tmc::kBulkIn, 8, reply), 8);
    EXPECT_EQ(reply, (Bytes{tmc::kStatusSuccess, 0, 0, 0, 0, 0, 0, 0}));
    // Nothing in progress any more.
    ASSERT_EQ(ControlIn(h, 0xA2, tmc::kInitiateAbortBulkIn, 2, tmc::kBulkIn, 2, reply), 2);
    EXPECT_EQ(reply, (Bytes{tmc::kStatusFailed, 2}));
    const std::vector<Transfer> control = d->ControlRequests();
    ASSERT_GE(control.size(), 2u);
    // The refused abort is control[0], so the accepted one, tag 2 on endpoint 0x81, is control[1].
    EXPECT_EQ(control[1].setup, (Bytes{0xA2, 0x03, 0x02, 0x00, 0x81, 0x00, 0x02, 0x00}));

    // The next query gets its own answer.
    EXPECT_EQ(Query(h, 3, "*IDN?\n"), "Valdmoore,QL713B,20000713,2.01\n");
    EXPECT_TRUE(d->ProtocolErrors().empty()) << Describe(d->ProtocolErrors());
}

TEST_F(FakeUsbtmc, AbortOfATransferCutMidwayEndsWithAShortPacket) {
    FakeUsbtmcDevice *d =
        bus_->AddDevice(kVendor, 0x0001, "E1", std::make_unique<EchoInstrument>());
    ASSERT_TRUE(d);
    Start();
    libusb_device_handle *h = Open(*d);
    ASSERT_NE(h, nullptr);
    const std::string text(2000, 'x');
    ASSERT_EQ(Out(h, fake_usb::DevDepMsgOut(1, text)), 0);
    ASSERT_EQ(Out(h, fake_usb::RequestDevDepMsgIn(2, 4096)), 0);
    Bytes got;
    // Only 512 bytes are read, the 12-byte header and 500 of the 2000 data bytes, which leaves the
    // IN transfer cut midway.
    ASSERT_EQ(In(h, got, 512), 0);  // the first packet only
    EXPECT_EQ(got.size(), 512u);

    Bytes reply;
    ASSERT_EQ(ControlIn(h, 0xA2, tmc::kInitiateAbortBulkIn, 2, tmc::kBulkIn, 2, reply), 2);
    EXPECT_EQ(reply, (Bytes{tmc::kStatusSuccess, 2}));
    // Pending until the host has read the short packet that ends the transfer.
    ASSERT_EQ(ControlIn(h, 0xA2, tmc::kCheckAbortBulkInStatus, 0, tmc::kBulkIn, 8, reply), 8);
    // Byte 1 set to 1 asks the host to read again before the abort is finished. Bytes 4 to 7 hold
    // 0x07D0, which is 2000, little endian.
    EXPECT_EQ(reply, (Bytes{tmc::kStatusPending, 1, 0, 0, 0xD0, 0x07, 0, 0}));
    // The extra read gets the zero-length packet that ends the cut transfer.
    ASSERT_EQ(In(h, got, 512), 0);
    EXPECT_TRUE(got.empty());
    ASSERT_EQ(ControlIn(h, 0xA2, tmc::kCheckAbortBulkInStatus, 0, tmc::kBulkIn, 8, reply), 8);
    EXPECT_EQ(reply, (Bytes{tmc::kStatusSuccess, 0, 0, 0, 0xD0, 0x07, 0, 0}));
    // The echo device answers normally after the abort.
    EXPECT_EQ(Query(h, 3, "again"), "again");
}

TEST_F(FakeUsbtmc, InitiateClearDropsAQueuedReply) {
    FakeUsbtmcDevice *d = Add("QL713B", 0x0713, "20000713");
    ASSERT_TRUE(d);
    Start();
    libusb_device_handle *h = Open(*d);
    ASSERT_NE(h, nullptr);
    // The *IDN? reply is queued and never read before the clear.
    ASSERT_EQ(Out(h, fake_usb::DevDepMsgOut(1, "*IDN?\n")), 0);

    Bytes reply;
    // INITIATE_CLEAR answers with a single status byte.
    ASSERT_EQ(ControlIn(h, 0xA1, tmc::kInitiateClear, 0, 0, 1, reply), 1);
    EXPECT_EQ(reply, Bytes{tmc::kStatusSuccess});
    // CHECK_CLEAR_STATUS returns the status and a second byte of 0, meaning the host has nothing
    // to read before the clear ends.
    ASSERT_EQ(ControlIn(h, 0xA1, tmc::kCheckClearStatus, 0, 0, 2, reply), 2);
    EXPECT_EQ(reply, (Bytes{tmc::kStatusSuccess, 0}));
    // Clearing the bulk-OUT halt is the last step of the clear sequence. It travels as the
    // standard CLEAR_FEATURE(ENDPOINT_HALT) request to endpoint 0x02, recorded as control[2].
    ASSERT_EQ(libusb_clear_halt(h, tmc::kBulkOut), 0);
    const std::vector<Transfer> control = d->ControlRequests();
    ASSERT_EQ(control.size(), 3u);
    EXPECT_EQ(control[0].setup, (Bytes{0xA1, 0x05, 0, 0, 0, 0, 1, 0}));
    EXPECT_EQ(control[1].setup, (Bytes{0xA1, 0x06, 0, 0, 0, 0, 2, 0}));
    EXPECT_EQ(control[2].setup, (Bytes{0x02, 0x01, 0, 0, 0x02, 0, 0, 0}));

    // The answer to *IDN? is gone: the request finds nothing to send.
    ASSERT_EQ(Out(h, fake_usb::RequestDevDepMsgIn(2, 1000)), 0);
    Bytes got;
    EXPECT_EQ(In(h, got, 1024, 200), LIBUSB_ERROR_TIMEOUT);
    ASSERT_EQ(ControlIn(h, 0xA2, tmc::kInitiateAbortBulkIn, 2, tmc::kBulkIn, 2, reply), 2);
    EXPECT_EQ(reply, (Bytes{tmc::kStatusSuccess, 2}));
    EXPECT_EQ(Query(h, 3, "*IDN?\n"), "Valdmoore,QL713B,20000713,2.01\n");
}

TEST_F(FakeUsbtmc, AbortBulkOutDropsAMessageCutShort) {
    FakeUsbtmcDevice *d = Add("QL713B", 0x0713, "20000713");
    ASSERT_TRUE(d);
    Start();
    libusb_device_handle *h = Open(*d);
    ASSERT_NE(h, nullptr);
    Bytes reply;
    // Nothing in progress.
    ASSERT_EQ(ControlIn(h, 0xA2, tmc::kInitiateAbortBulkOut, 1, tmc::kBulkOut, 2, reply), 2);
    EXPECT_EQ(reply[0], tmc::kStatusFailed);

    // A header announcing 6 bytes, and only 4 of them.
    Bytes whole = fake_usb::DevDepMsgOut(5, "*RST\n\n");
    ASSERT_EQ(Out(h, Bytes(whole.begin(), whole.begin() + 16)), 0);
    // The abort must name the bTag of the message cut short. Tag 4 is refused with the current
    // tag, 5.
    ASSERT_EQ(ControlIn(h, 0xA2, tmc::kInitiateAbortBulkOut, 4, tmc::kBulkOut, 2, reply), 2);
    EXPECT_EQ(reply, (Bytes{tmc::kStatusTransferNotInProgress, 5}));
    ASSERT_EQ(ControlIn(h, 0xA2, tmc::kInitiateAbortBulkOut, 5, tmc::kBulkOut, 2, reply), 2);
    EXPECT_EQ(reply, (Bytes{tmc::kStatusSuccess, 5}));
    ASSERT_EQ(ControlIn(h, 0xA2, tmc::kCheckAbortBulkOutStatus, 0, tmc::kBulkOut, 8, reply), 8);
    // Bytes 4 to 7 give NBYTES_RXD as 4, the data bytes that arrived before the abort.
    EXPECT_EQ(reply, (Bytes{tmc::kStatusSuccess, 0, 0, 0, 4, 0, 0, 0}));  // NBYTES_RXD
    ASSERT_EQ(libusb_clear_halt(h, tmc::kBulkOut), 0);
    // The partial message is never handed to the instrument.
    EXPECT_TRUE(d->Received().empty());
    EXPECT_EQ(Query(h, 6, "*IDN?\n"), "Valdmoore,QL713B,20000713,2.01\n");
    EXPECT_EQ(d->Received(), std::vector<std::string>{"*IDN?\n"});
}

// --- Faults --------------------------------------------------------------------------------------

TEST_F(FakeUsbtmc, StalledEndpointFailsWithPipeUntilTheHaltIsCleared) {
    FakeUsbtmcDevice *d = Add("QL713B", 0x0713, "20000713");
    ASSERT_TRUE(d);
    Start();
    libusb_device_handle *h = Open(*d);
    ASSERT_NE(h, nullptr);
    for (uint8_t endpoint : {tmc::kBulkOut, tmc::kBulkIn}) {
        SCOPED_TRACE(static_cast<int>(endpoint));
        // The device halts the endpoint itself, without any host request.
        d->Stall(endpoint);
        Bytes got, status;
        int r = endpoint == tmc::kBulkOut ? Out(h, fake_usb::DevDepMsgOut(1, "*IDN?\n"))
                                          : In(h, got, 1024);
        EXPECT_EQ(r, LIBUSB_ERROR_PIPE);
        // Standard GET_STATUS to an endpoint returns two bytes; bit 0 of the first is the halt
        // flag.
        ASSERT_EQ(ControlIn(h, 0x82, 0 /* GET_STATUS */, 0, endpoint, 2, status), 2);
        EXPECT_EQ(status, (Bytes{1, 0}));  // halted
        // A halt stays until the host clears it; one failed transfer does not lift it.
        r = endpoint == tmc::kBulkOut ? Out(h, fake_usb::DevDepMsgOut(1, "*IDN?\n"))
                                      : In(h, got, 1024);
        EXPECT_EQ(r, LIBUSB_ERROR_PIPE);  // until cleared

        ASSERT_EQ(libusb_clear_halt(h, endpoint), 0);
        ASSERT_EQ(ControlIn(h, 0x82, 0, 0, endpoint, 2, status), 2);
        EXPECT_EQ(status, (Bytes{0, 0}));
        d->ClearRecords();
        EXPECT_EQ(Query(h, 2, "*IDN?\n"), "Valdmoore,QL713B,20000713,2.01\n");
    }
    EXPECT_TRUE(d->ProtocolErrors().empty()) << Describe(d->ProtocolErrors());
}

TEST_F(FakeUsbtmc, HeaderTheDeviceCannotAcceptHaltsBulkOut) {
    FakeUsbtmcDevice *d = Add("QL713B", 0x0713, "20000713");
    ASSERT_TRUE(d);
    Start();
    libusb_device_handle *h = Open(*d);
    ASSERT_NE(h, nullptr);
    // A correct message, sent after each bad header to show that the halt blocks everything, not
    // only the bad frame.
    Bytes good = fake_usb::DevDepMsgOut(3, "*IDN?\n");
    struct Case {
        const char *name;
        Bytes bytes;
    } cases[] = {
        {"bTagInverse wrong",
         {0x01, 0x03, 0xFB, 0x00, 6, 0, 0, 0, 1, 0, 0, 0, '*', 'I', 'D', 'N', '?', '\n', 0, 0}},
        {"bTag zero",
         {0x01, 0x00, 0xFF, 0x00, 6, 0, 0, 0, 1, 0, 0, 0, '*', 'I', 'D', 'N', '?', '\n', 0, 0}},
        {"unknown MsgID",
         {0x7E, 0x03, 0xFC, 0x00, 6, 0, 0, 0, 1, 0, 0, 0, '*', 'I', 'D', 'N', '?', '\n', 0, 0}},
        {"TransferSize zero", {0x01, 0x03, 0xFC, 0x00, 0, 0, 0, 0, 1, 0, 0, 0}},
        {"short header", {0x01, 0x03, 0xFC, 0x00}},
    };
    // Tags start at 10 and step by two, since each Query uses two, so no case reuses a tag from
    // the previous one.
    uint8_t tag = 10;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The exact count checked below needs each case to start with no protocol errors recorded.
        d->ClearRecords();
        EXPECT_EQ(Out(h, c.bytes), LIBUSB_ERROR_PIPE);
        EXPECT_EQ(Out(h, good), LIBUSB_ERROR_PIPE);  // halted
        EXPECT_EQ(d->ProtocolErrors().size(), 1u) << Describe(d->ProtocolErrors());
        EXPECT_TRUE(d->Received().empty());
        ASSERT_EQ(libusb_clear_halt(h, tmc::kBulkOut), 0);
        EXPECT_EQ(Query(h, tag, "*IDN?\n"), "Valdmoore,QL713B,20000713,2.01\n");
        tag = static_cast<uint8_t>(tag + 2);
    }
}

TEST_F(FakeUsbtmc, SilentOrHungDeviceTimesOutWithinTheDeadline) {
    struct Case {
        const char *name;
        bool hung;
        bool controlAnswered;
    } cases[] = {{"silent", false, true}, {"hung", true, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FakeUsbBus bus;
        FakeUsbtmcDevice *d =
            bus.AddDevice(kVendor, 0x0713, "S1", Model("QL713B", "20000713", "2.01"));
        ASSERT_TRUE(d);
        libusb_context *ctx = nullptr;
        ASSERT_EQ(libusb_init(&ctx), 0);
        libusb_device_handle *h = libusb_open_device_with_vid_pid(ctx, kVendor, 0x0713);
        ASSERT_NE(h, nullptr);
        ASSERT_EQ(libusb_claim_interface(h, 0), 0);
        ASSERT_EQ(Out(h, fake_usb::DevDepMsgOut(1, "*IDN?\n")), 0);
        ASSERT_EQ(Out(h, fake_usb::RequestDevDepMsgIn(2, 1000)), 0);
        // The device turns silent or hung only after it has taken the message and the request, so
        // the reply is what gets held back.
        if (c.hung)
            d->SetHung(true);
        else
            d->SetSilent(true);

        Bytes got;
        auto start = Clock::now();
        EXPECT_EQ(In(h, got, 1024, 300), LIBUSB_ERROR_TIMEOUT);
        EXPECT_LT(Clock::now() - start, 300ms + 2s);
        start = Clock::now();
        // The abort must return within its own 300 ms deadline whether or not the device answers.
        int r = ControlIn(h, 0xA2, tmc::kInitiateAbortBulkIn, 2, tmc::kBulkIn, 2, got, 300);
        EXPECT_LT(Clock::now() - start, 300ms + 2s);
        if (c.controlAnswered) {
            EXPECT_EQ(r, 2);
            EXPECT_EQ(got, (Bytes{tmc::kStatusSuccess, 2}));
        } else {
            EXPECT_EQ(r, LIBUSB_ERROR_TIMEOUT);
            // A hung device does not take bulk-OUT data either, so the write times out as well.
            EXPECT_EQ(Out(h, fake_usb::DevDepMsgOut(3, "*IDN?\n"), 300), LIBUSB_ERROR_TIMEOUT);
        }
        // Back to life: the device answers again.
        d->SetHung(false);
        d->SetSilent(false);
        Bytes clear;
        // The clear drops the request left pending above, so the query's request is the only one.
        ASSERT_EQ(ControlIn(h, 0xA1, tmc::kInitiateClear, 0, 0, 1, clear), 1);
        EXPECT_EQ(Query(h, 4, "*IDN?\n"), "Valdmoore,QL713B,20000713,2.01\n");
        libusb_release_interface(h, 0);
        libusb_close(h);
        libusb_exit(ctx);
    }
}

TEST_F(FakeUsbtmc, DelayedReplyArrivesLateAndAShorterReadTimesOut) {
    FakeUsbtmcDevice *d = Add("QL713B", 0x0713, "20000713");
    ASSERT_TRUE(d);
    // The delay is set before libusb starts, so it covers the first reply.
    d->SetReplyDelay(300ms);
    Start();
    libusb_device_handle *h = Open(*d);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(Out(h, fake_usb::DevDepMsgOut(1, "*IDN?\n")), 0);
    ASSERT_EQ(Out(h, fake_usb::RequestDevDepMsgIn(2, 1000)), 0);
    Bytes got;
    // 50 ms is well short of the 300 ms delay, so this read must time out without losing the
    // reply.
    EXPECT_EQ(In(h, got, 1024, 50), LIBUSB_ERROR_TIMEOUT);
    // Still pending: a longer read gets the answer once the delay is over.
    auto start = Clock::now();
    ASSERT_EQ(In(h, got, 1024, 3000), 0);
    // Part of the delay has already passed during the first read, so the lower bound is kept under
    // 300 ms.
    EXPECT_GE(Clock::now() - start, 200ms);
    ASSERT_GE(got.size(), 12u);
    // The late reply still carries the bTag of request 2.
    EXPECT_EQ(got[1], 2);
    EXPECT_EQ(std::string(got.begin() + 12, got.begin() + 12 + got[4]),
              "Valdmoore,QL713B,20000713,2.01\n");
}

TEST_F(FakeUsbtmc, WaitingReadDoesNotSpinTheProcessor) {
    FakeUsbtmcDevice *d = Add("QL713B", 0x0713, "20000713");
    ASSERT_TRUE(d);
    Start();
    libusb_device_handle *h = Open(*d);
    ASSERT_NE(h, nullptr);
    // A request with no message before it gets no reply, so the read below waits its full second.
    ASSERT_EQ(Out(h, fake_usb::RequestDevDepMsgIn(1, 1000)), 0);
    Bytes got;
    double cpu = CpuSeconds();
    auto start = Clock::now();
    EXPECT_EQ(In(h, got, 1024, 1000), LIBUSB_ERROR_TIMEOUT);
    double wall = std::chrono::duration<double>(Clock::now() - start).count();
    // A spinning poll() costs the whole second; a waiting one almost nothing.
    EXPECT_LT(CpuSeconds() - cpu, 0.3 * wall);
}

TEST_F(FakeUsbtmc, UnplugMidReadEndsTheReadAndEveryLaterRequestWithNoDevice) {
    FakeUsbtmcDevice *d = Add("QL713B", 0x0713, "20000713");
    ASSERT_TRUE(d);
    Start();
    libusb_device_handle *h = Open(*d);
    ASSERT_NE(h, nullptr);
    // *CLS has no reply, so the read below can only end through the unplug.
    ASSERT_EQ(Out(h, fake_usb::DevDepMsgOut(1, "*CLS\n")), 0);
    ASSERT_EQ(Out(h, fake_usb::RequestDevDepMsgIn(2, 1000)), 0);
    libusb_device *listed = Find(*d);  // kept across the unplug
    ASSERT_NE(listed, nullptr);

    int result = 0;
    auto start = Clock::now();
    // The read blocks for up to 10 s in its own thread while the main thread unplugs the device
    // 200 ms later. result is only read after join.
    std::thread reader([&] {
        Bytes got;
        result = In(h, got, 1024, 10000);
    });
    std::this_thread::sleep_for(200ms);
    d->Unplug();
    reader.join();
    EXPECT_EQ(result, LIBUSB_ERROR_NO_DEVICE);
    EXPECT_LT(Clock::now() - start, 5s);  // not the read's 10 s time-out
    EXPECT_TRUE(d->Unplugged());

    EXPECT_EQ(Out(h, fake_usb::DevDepMsgOut(3, "*IDN?\n")), LIBUSB_ERROR_NO_DEVICE);
    libusb_device_handle *again = nullptr;
    // The device reference kept from before the unplug cannot be opened again.
    EXPECT_EQ(libusb_open(listed, &again), LIBUSB_ERROR_NO_DEVICE);
    if (again) libusb_close(again);
    libusb_unref_device(listed);
    Bytes got;
    EXPECT_EQ(ControlIn(h, 0xA1, tmc::kGetCapabilities, 0, 0, 0x18, got), LIBUSB_ERROR_NO_DEVICE);
    // The device leaves libusb's list once the removal is seen.
    libusb_device *still = nullptr;
    // Polls up to 100 times with 20 ms between tries. The previous match is unreferenced each
    // round, so no reference leaks while libusb catches up with the removal.
    for (int i = 0; i < 100; ++i) {
        if (still) libusb_unref_device(still);
        still = Find(*d);
        if (!still) break;
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(still, nullptr);
    if (still) libusb_unref_device(still);
    const std::vector<Transfer> bulk = d->BulkTransfers();
    ASSERT_FALSE(bulk.empty());
    // The last recorded bulk transfer, the read pending at unplug time, ends with -ESHUTDOWN.
    EXPECT_EQ(bulk.back().status, -ESHUTDOWN);
}

TEST_F(FakeUsbtmc, KernelDriverIsDetachedAndGivenBack) {
    struct Case {
        const char *name;
        bool automatic;  // libusb_set_auto_detach_kernel_driver
    } cases[] = {{"by hand", false}, {"automatically", true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FakeUsbBus bus;
        DeviceOptions options;
        // A kernel driver holds interface 0 from the start, so the host must detach it before
        // claiming.
        options.kernelDriverBound = true;
        FakeUsbtmcDevice *d =
            bus.AddDevice(kVendor, 0x0713, "K1", Model("QL713B", "20000713", "2.01"), options);
        ASSERT_TRUE(d);
        libusb_context *ctx = nullptr;
        ASSERT_EQ(libusb_init(&ctx), 0);
        libusb_device_handle *h = libusb_open_device_with_vid_pid(ctx, kVendor, 0x0713);
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(libusb_kernel_driver_active(h, 0), 1);
        // The claim fails while the kernel driver still holds the interface.
        EXPECT_EQ(libusb_claim_interface(h, 0), LIBUSB_ERROR_BUSY);
        if (c.automatic) {
            // With automatic detach set, libusb detaches on claim and reattaches on release, so
            // the manual calls in the other branch are not needed.
            ASSERT_EQ(libusb_set_auto_detach_kernel_driver(h, 1), 0);
        } else {
            ASSERT_EQ(libusb_detach_kernel_driver(h, 0), 0);
            EXPECT_FALSE(d->KernelDriverBound());
        }
        ASSERT_EQ(libusb_claim_interface(h, 0), 0);
        EXPECT_FALSE(d->KernelDriverBound());
        // Either way the driver is detached exactly once.
        EXPECT_EQ(d->KernelDriverDetaches(), 1);
        EXPECT_EQ(libusb_kernel_driver_active(h, 0), 0);
        ASSERT_EQ(Out(h, fake_usb::DevDepMsgOut(1, "*IDN?\n")), 0);

        ASSERT_EQ(libusb_release_interface(h, 0), 0);
        // Only the manual case reattaches by hand; in the automatic case libusb_release_interface
        // has already done it.
        if (!c.automatic) {
            ASSERT_EQ(libusb_attach_kernel_driver(h, 0), 0);
        }
        EXPECT_TRUE(d->KernelDriverBound());
        EXPECT_EQ(d->KernelDriverAttaches(), 1);
        EXPECT_EQ(libusb_kernel_driver_active(h, 0), 1);
        libusb_close(h);
        libusb_exit(ctx);
    }
}

TEST_F(FakeUsbtmc, HostDeviationsThatDoNotHaltAreListed) {
    struct Case {
        const char *name;
        std::vector<Bytes> transfers;
        std::string error;  // a part of the one message expected
    } cases[] = {
        {"bTag of the previous header again",
         {fake_usb::DevDepMsgOut(1, "*CLS\n"), fake_usb::DevDepMsgOut(1, "*CLS\n")},
         "reuses the previous bTag 1"},
        {"a second request while the first is unanswered",
         {fake_usb::RequestDevDepMsgIn(1, 100), fake_usb::RequestDevDepMsgIn(2, 100)},
         "bTag 2 while bTag 1 is unanswered"},
        {"non-zero alignment bytes",
         {{0x01, 0x01, 0xFE, 0x00, 5, 0, 0, 0, 1, 0, 0, 0, '*', 'C', 'L', 'S', '\n', 0x55, 0, 0}},
         "non-zero alignment byte"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a fresh bus, context and device, so the errors and tag history of an
        // earlier case cannot leak into its count.
        Restart();
        FakeUsbtmcDevice *d = Add("QL713B", 0x0713, "20000713");
        ASSERT_TRUE(d);
        Start();
        libusb_device_handle *h = Open(*d);
        ASSERT_NE(h, nullptr);
        // Every transfer must still succeed: these deviations are listed but do not halt the
        // endpoint.
        for (const Bytes &t : c.transfers) EXPECT_EQ(Out(h, t), 0);
        const std::vector<std::string> errors = d->ProtocolErrors();
        ASSERT_EQ(errors.size(), 1u) << Describe(errors);
        // Only part of the message is matched, so its wording may grow without breaking the test.
        EXPECT_NE(errors[0].find(c.error), std::string::npos) << errors[0];
    }
}

TEST_F(FakeUsbtmc, PortResetStartsTheDeviceAfresh) {
    FakeUsbtmcDevice *d = Add("QL713B", 0x0713, "20000713");
    ASSERT_TRUE(d);
    Start();
    libusb_device_handle *h = Open(*d);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(Out(h, fake_usb::DevDepMsgOut(1, "*IDN?\n")), 0);
    // A reply is queued and bulk-IN is halted before the reset, so the test can show that both are
    // gone afterwards.
    d->Stall(tmc::kBulkIn);
    // The interface claimed through this handle is still held after the reset.
    ASSERT_EQ(libusb_reset_device(h), 0);
    EXPECT_TRUE(d->InterfaceClaimed());
    // No halt any more, and the answer to the query before the reset is gone.
    ASSERT_EQ(Out(h, fake_usb::RequestDevDepMsgIn(2, 1000)), 0);
    Bytes got;
    // A time-out rather than LIBUSB_ERROR_PIPE shows that the halt is gone, and the empty read
    // shows that the reply is gone.
    EXPECT_EQ(In(h, got, 1024, 200), LIBUSB_ERROR_TIMEOUT);
    Bytes reply;
    // The clear drops the request left pending by the time-out before the next query.
    ASSERT_EQ(ControlIn(h, 0xA1, tmc::kInitiateClear, 0, 0, 1, reply), 1);
    EXPECT_EQ(Query(h, 3, "*IDN?\n"), "Valdmoore,QL713B,20000713,2.01\n");
}

TEST_F(FakeUsbtmc, TwoOpenHandlesKeepTheirOwnTransfersAndTheClaimEndsWithItsHandle) {
    FakeUsbtmcDevice *d = Add("QL713B", 0x0713, "20000713");
    ASSERT_TRUE(d);
    Start();
    libusb_device_handle *a = Open(*d);
    ASSERT_NE(a, nullptr);
    // The second handle in a libusb context of its own, so that each context reaps for its own
    // handle only.
    libusb_context *other = nullptr;
    ASSERT_EQ(libusb_init(&other), 0);
    libusb_device_handle *b = libusb_open_device_with_vid_pid(other, kVendor, 0x0713);
    ASSERT_NE(b, nullptr);
    // Handle a holds the interface, so b cannot claim it.
    EXPECT_EQ(libusb_claim_interface(b, 0), LIBUSB_ERROR_BUSY);
    EXPECT_EQ(Out(b, fake_usb::DevDepMsgOut(9, "*RST\n")), LIBUSB_ERROR_IO);  // EBUSY from usbfs

    // A read on the first handle completes while nobody reaps for it...
    ASSERT_EQ(Out(a, fake_usb::DevDepMsgOut(1, "*IDN?\n")), 0);
    ASSERT_EQ(Out(a, fake_usb::RequestDevDepMsgIn(2, 1000)), 0);
    Bytes buffer(1024, 0xEE);
    int done = 0;
    // The read is submitted without waiting, so its completion sits in ctx_ until something
    // handles events there. The callback sets done through user_data.
    libusb_transfer *read = libusb_alloc_transfer(0);
    ASSERT_NE(read, nullptr);
    libusb_fill_bulk_transfer(
        read, a, tmc::kBulkIn, buffer.data(), static_cast<int>(buffer.size()),
        [](libusb_transfer *t) { *static_cast<int *>(t->user_data) = 1; }, &done, 3000);
    ASSERT_EQ(libusb_submit_transfer(read), 0);
    // Waits up to about one second for the device to record the IN transfer as its third bulk
    // transfer.
    for (int i = 0; i < 100 && d->BulkTransfers().size() < 3; ++i)
        std::this_thread::sleep_for(10ms);
    ASSERT_EQ(d->BulkTransfers().size(), 3u);  // finished by the device, not reaped yet

    // ...and the second handle, reaping meanwhile, gets its own transfers only.
    Bytes caps;
    // Events handled by b's context during these control requests must not complete a's transfer,
    // which is why done is still 0 afterwards.
    EXPECT_EQ(ControlIn(b, 0xA1, tmc::kGetCapabilities, 0, 0, 0x18, caps), 0x18);
    EXPECT_EQ(ControlIn(b, 0xA1, tmc::kGetCapabilities, 0, 0, 0x18, caps), 0x18);
    EXPECT_EQ(done, 0);
    // Handles ctx_'s events in 100 ms steps for up to three seconds, returning as soon as the
    // callback sets done.
    timeval tick{0, 100000};
    for (int i = 0; i < 30 && !done; ++i)
        libusb_handle_events_timeout_completed(ctx_, &tick, &done);
    ASSERT_EQ(done, 1);
    EXPECT_EQ(read->status, LIBUSB_TRANSFER_COMPLETED);
    // 12 header bytes, 31 reply bytes and 1 alignment byte.
    ASSERT_EQ(read->actual_length, 44);
    EXPECT_EQ(buffer[1], 2);
    EXPECT_EQ(std::string(buffer.begin() + 12, buffer.begin() + 43),
              "Valdmoore,QL713B,20000713,2.01\n");
    libusb_free_transfer(read);

    // Closing the first handle without releasing the interface ends its claim.
    libusb_close(a);
    // a was the only handle in handles_, so removing the first entry keeps TearDown from closing
    // it again.
    handles_.erase(handles_.begin());
    // Closing a without releasing the interface freed the claim, so b can now take it.
    EXPECT_EQ(libusb_claim_interface(b, 0), 0);
    EXPECT_EQ(Query(b, 3, "*IDN?\n"), "Valdmoore,QL713B,20000713,2.01\n");
    libusb_release_interface(b, 0);
    libusb_close(b);
    libusb_exit(other);
}

TEST_F(FakeUsbtmc, ReadStatusByteAnswersOnTheInterruptEndpoint) {
    FakeUsbtmcDevice *d = Add("QL713B", 0x0713, "20000713");
    ASSERT_TRUE(d);
    Start();
    libusb_device_handle *h = Open(*d);
    ASSERT_NE(h, nullptr);
    struct Case {
        const char *name;
        bool replyQueued;
        uint8_t statusByte;
    } cases[] = {{"nothing queued", false, 0x00}, {"reply queued", true, 0x10}};
    uint8_t tag = 2;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.replyQueued) {
            ASSERT_EQ(Out(h, fake_usb::DevDepMsgOut(1, "*IDN?\n")), 0);
        }
        Bytes reply;
        // wValue carries the bTag. The control reply holds the status, the same tag and a 0,
        // because the status byte itself is sent on the interrupt endpoint.
        ASSERT_EQ(ControlIn(h, 0xA1, tmc::kReadStatusByte, tag, 0, 3, reply), 3);
        EXPECT_EQ(reply, (Bytes{tmc::kStatusSuccess, tag, 0}));
        Bytes got;
        ASSERT_EQ(In(h, got, 2, kTimeoutMs, tmc::kInterruptIn), 0);
        // The interrupt packet is 0x80 ORed with the bTag, then the status byte; tag 2 gives 0x82.
        EXPECT_EQ(got, (Bytes{static_cast<uint8_t>(0x80 | tag), c.statusByte}));
        ++tag;
    }
}

}  // namespace

int main(int argc, char **argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();  // listing needs no umockdev
    std::string why;
    // Checked after InitGoogleTest has taken its own flags, and before any test runs, so no
    // fixture builds a bus that cannot work here.
    if (!FakeUsbBus::Available(&why)) {
        std::printf("SKIPPED: USB devices cannot be emulated here: %s\n", why.c_str());
        return 77;
    }
    return RUN_ALL_TESTS();
}

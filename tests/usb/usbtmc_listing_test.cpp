// Listing USBTMC interfaces and searching them, on a USB bus emulated by umockdev (sysfs and
// device nodes only: the devices answer no transfers, so their serial numbers come from sysfs,
// as they do for a device this account may not open). A program of its own, run under
// umockdev-wrapper: the testbed must exist before libusb starts, and under the preload every
// ioctl of the process goes to umockdev.
#include <gtest/gtest.h>
#include <umockdev.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "visa/builtin/resource_name.h"
#include "visa/builtin/usbtmc_link.h"
#include "visa/visa_binding.h"

namespace {

using namespace kelvor::visa;

std::string gTracePath;  // the trace of this process (KELVOR_TRACE, set before first use)

std::string TraceText() {
    std::string text;
    if (FILE *f = std::fopen(gTracePath.c_str(), "r")) {
        char buffer[4096];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, n);
        std::fclose(f);
    }
    return text;
}
using Bytes = std::vector<uint8_t>;

struct Interface {
    uint8_t number, cls, subclass, protocol;
};

// Device and configuration descriptors, as the kernel shows them in sysfs: each interface with
// a bulk-IN and a bulk-OUT endpoint of 512 bytes.
Bytes Descriptors(uint16_t vendor, uint16_t product, bool serial,
                  const std::vector<Interface> &interfaces) {
    Bytes d = {18,
               1,
               0x00,
               0x02,
               0,
               0,
               0,
               64,
               static_cast<uint8_t>(vendor),
               static_cast<uint8_t>(vendor >> 8),
               static_cast<uint8_t>(product),
               static_cast<uint8_t>(product >> 8),
               0x00,
               0x01,
               1,
               2,
               static_cast<uint8_t>(serial ? 3 : 0),
               1};
    size_t total = 9 + interfaces.size() * (9 + 7 + 7);
    Bytes c = {9,
               2,
               static_cast<uint8_t>(total),
               static_cast<uint8_t>(total >> 8),
               static_cast<uint8_t>(interfaces.size()),
               1,
               0,
               0x80,
               50};
    uint8_t endpoint = 1;
    for (const Interface &i : interfaces) {
        Bytes iface = {9, 4, i.number, 0, 2, i.cls, i.subclass, i.protocol, 0};
        Bytes in = {7, 5, static_cast<uint8_t>(0x80 | endpoint), 2, 0x00, 0x02, 0};
        Bytes out = {7, 5, static_cast<uint8_t>(endpoint + 1), 2, 0x00, 0x02, 0};
        endpoint = static_cast<uint8_t>(endpoint + 2);
        c.insert(c.end(), iface.begin(), iface.end());
        c.insert(c.end(), in.begin(), in.end());
        c.insert(c.end(), out.begin(), out.end());
    }
    d.insert(d.end(), c.begin(), c.end());
    return d;
}

std::string DeviceText(int port, int devnum, uint16_t vendor, uint16_t product, const char *serial,
                       const std::vector<Interface> &interfaces) {
    char head[512];
    std::snprintf(head, sizeof head,
                  "P: /devices/pci0000:00/0000:00:14.0/usb1/1-%d\n"
                  "N: bus/usb/001/%03d\n"
                  "E: SUBSYSTEM=usb\n"
                  "E: DEVTYPE=usb_device\n"
                  "E: DEVNAME=/dev/bus/usb/001/%03d\n"
                  "E: BUSNUM=001\n"
                  "E: DEVNUM=%03d\n"
                  "A: idVendor=%04x\\n\n"
                  "A: idProduct=%04x\\n\n"
                  "A: busnum=1\\n\n"
                  "A: devnum=%d\\n\n"
                  "A: bConfigurationValue=1\\n\n"
                  "A: speed=480\\n\n",
                  port, devnum, devnum, devnum, vendor, product, devnum);
    std::string text = head;
    if (serial != nullptr) text += std::string("A: serial=") + serial + "\\n\n";
    text += "H: descriptors=";
    for (uint8_t b : Descriptors(vendor, product, serial != nullptr, interfaces)) {
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02X", b);
        text += hex;
    }
    return text + "\n";
}

constexpr Interface kUsbtmc{0, 0xFE, 0x03, 0x01};

class Bus : public ::testing::Environment {
public:
    void SetUp() override {
        testbed_ = umockdev_testbed_new();
        const std::string devices[] = {
            DeviceText(1, 2, 0x1AB1, 0x0E11, "QB1", {kUsbtmc}),
            // A HID interface first, then two USBTMC interfaces.
            DeviceText(2, 3, 0x1234, 0x0710, "QL710-7",
                       {{0, 0x03, 0x00, 0x00}, {1, 0xFE, 0x03, 0x01}, {2, 0xFE, 0x03, 0x00}}),
            // Class FE, subclass 01 (firmware upgrade): not USBTMC.
            DeviceText(3, 4, 0x1234, 0x9999, "D1", {{0, 0xFE, 0x01, 0x02}}),
            // USBTMC without any serial number.
            DeviceText(4, 5, 0x1234, 0x0001, nullptr, {kUsbtmc}),
        };
        for (const std::string &d : devices) {
            GError *error = nullptr;
            ASSERT_TRUE(umockdev_testbed_add_from_string(testbed_, d.c_str(), &error))
                << (error != nullptr ? error->message : "") << "\n"
                << d;
        }
    }
    void TearDown() override { g_object_unref(testbed_); }

private:
    UMockdevTestbed *testbed_ = nullptr;
};

std::vector<std::string> Sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

TEST(UsbtmcListing, EveryUsbtmcInterfaceAsVisaNamesIt) {
    char names[8][256];
    int n = UsbtmcList(names, 8);
    std::vector<std::string> listed(names, names + n);
    EXPECT_EQ(Sorted(listed),
              Sorted({"USB0::0x1AB1::0x0E11::QB1::INSTR", "USB0::0x1234::0x0710::QL710-7::INSTR",
                      "USB0::0x1234::0x0710::QL710-7::2::INSTR"}));
    // Bounded by the caller's room.
    EXPECT_EQ(UsbtmcList(names, 1), 1);
    // The device without a serial number is left out, and the trace says which and why.
    EXPECT_NE(TraceText().find("USBTMC device 1234:0001 at /dev/bus/usb/001/005 left out of the "
                               "search: it has no serial number"),
              std::string::npos)
        << TraceText();
}

std::vector<std::string> Search(const char *expression) {
    const Functions &f = BuiltInFunctions();
    ViSession rm = 0;
    EXPECT_EQ(f.openDefaultRM(&rm), 0);
    ViFindList list = 0;
    ViUInt32 count = 0;
    char desc[256] = {};
    std::vector<std::string> names;
    if (f.findRsrc(rm, expression, &list, &count, desc) >= 0) {
        names.push_back(desc);
        while (f.findNext(list, desc) >= 0) names.push_back(desc);
    }
    EXPECT_EQ(names.size(), count);
    f.close(rm);
    return Sorted(names);
}

TEST(UsbtmcListing, SearchesMatchThemLikeTheOtherBuses) {
    EXPECT_EQ(Search("USB?*INSTR"),
              Sorted({"USB0::0x1AB1::0x0E11::QB1::INSTR", "USB0::0x1234::0x0710::QL710-7::INSTR",
                      "USB0::0x1234::0x0710::QL710-7::2::INSTR"}));
    EXPECT_EQ(Search("(GPIB|USB|ASRL|TCPIP)?*INSTR"),
              Sorted({"USB0::0x1AB1::0x0E11::QB1::INSTR", "USB0::0x1234::0x0710::QL710-7::INSTR",
                      "USB0::0x1234::0x0710::QL710-7::2::INSTR"}));
    EXPECT_EQ(Search("usb0::0x1234?*"), Sorted({"USB0::0x1234::0x0710::QL710-7::INSTR",
                                                "USB0::0x1234::0x0710::QL710-7::2::INSTR"}));
    EXPECT_EQ(Search("?*::2::INSTR"),
              (std::vector<std::string>{"USB0::0x1234::0x0710::QL710-7::2::INSTR"}));
    EXPECT_TRUE(Search("USB?*::RAW").empty());
}

TEST(UsbtmcListing, KelvorVisaUsbOffLeavesUsbOut) {
    setenv("KELVOR_VISA_USB", "off", 1);
    std::vector<std::string> listed = Search("USB?*INSTR");
    unsetenv("KELVOR_VISA_USB");
    EXPECT_TRUE(listed.empty());
    // A literal name is listed as written all the same: opening it decides.
    EXPECT_EQ(Search("USB0::0x1AB1::0x0E11::QB1::INSTR"),
              (std::vector<std::string>{"USB0::0x1AB1::0x0E11::QB1::INSTR"}));
}

TEST(UsbtmcListing, OpenOfWhatIsNotThereIsResourceNotFound) {
    for (const char *name : {"USB0::0x1234::0x0710::QL710-7::5::INSTR",  // no such interface
                             "USB0::0x1234::0x0710::QL710-7::0::INSTR",  // HID, not USBTMC
                             "USB0::0x1AB1::0x0E11::QB2::INSTR",         // another serial number
                             "USB0::0x1234::0x9999::D1::INSTR",          // not USBTMC
                             "USB1::0x1AB1::0x0E11::QB1::INSTR"}) {      // no board 1
        ResourceName parsed;
        ASSERT_TRUE(ParseResourceName(name, parsed)) << name;
        UsbtmcLink *link = nullptr;
        EXPECT_EQ(UsbtmcOpen(parsed, 1000, &link), kErrorResourceNotFound) << name;
        EXPECT_EQ(link, nullptr) << name;
    }
    EXPECT_NE(TraceText().find("USB0::0x1AB1::0x0E11::QB2: no such USBTMC device"),
              std::string::npos)
        << TraceText();
}

}  // namespace

int main(int argc, char **argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // Asked of the environment, not of umockdev: its own answer is fixed the first time it is
    // asked, which must come after the testbed exists.
    const char *preload = std::getenv("LD_PRELOAD");
    if (preload == nullptr || std::string(preload).find("umockdev-preload") == std::string::npos) {
        std::fprintf(stderr,
                     "not under umockdev-wrapper (LD_PRELOAD=libumockdev-preload.so.0): "
                     "skipped\n");
        return 77;
    }
    gTracePath = "/tmp/kelvor-usbtmc-listing-" + std::to_string(getpid()) + ".trace";
    std::remove(gTracePath.c_str());
    setenv("KELVOR_TRACE", gTracePath.c_str(), 1);
    setenv("KELVOR_VISA_SERIAL", "off", 1);
    setenv("KELVOR_VISA_DISCOVERY", "off", 1);
    ::testing::AddGlobalTestEnvironment(new Bus);
    int failed = RUN_ALL_TESTS();
    std::remove(gTracePath.c_str());
    return failed;
}

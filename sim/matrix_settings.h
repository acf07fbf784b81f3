// Reading the settings of a simulated matrix instrument from its bench entry (or from a run-time
// "configure" command). Every reader throws std::invalid_argument with a readable message when a
// value has the wrong form, so a bad bench file stops kelvor-sim at start-up.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "instrument.h"

namespace sim {

// A serial number given as a number or as a text of digits.
uint32_t ReadSerialNumber(const Json &value, const char *key);
// A serial number kept as text (SCPI instruments store what they are told).
std::string ReadSerialText(const Json &value, const char *key);
// A hardware version: 23, "23" or "2.3" all mean version 2.3; as the one decimal-coded byte the
// binary instruments keep, or as the text the SCPI instruments keep ("2.3").
uint8_t ReadHardwareByte(const Json &value, const char *key);
std::string ReadHardwareText(const Json &value, const char *key);
// A firmware version text "M.mm" as the two bytes the version reply carries: each part read as
// hexadecimal digits, so "3.06" gives 03 06 and "1.10" gives 01 10.
std::pair<uint8_t, uint8_t> ReadFirmwareBytes(const std::string &text, const char *key);
std::string FirmwareText(uint8_t major, uint8_t minor);
// A dotted IPv4 address "a.b.c.d".
std::array<uint8_t, 4> ReadIpAddress(const Json &value, const char *key);
std::string IpText(const std::array<uint8_t, 4> &address);
// LAN addressing mode: "manual"/"auto" or 0/1.
int ReadLanMode(const Json &value, const char *key);
bool ReadFlag(const Json &value, const char *key);
long ReadInteger(const Json &value, const char *key, long low, long high);

// One card slot of an instrument.
struct SlotSettings {
    bool fitted = true;
    bool loopBack = true;  // the slot's SPI loop-back test passes
    Json serial;           // as given; each family keeps it in its own form
    Json hardware;
};

// Reads the "slots" key: an array whose entry i describes slot i + 1 with any of "fitted",
// "loopBack", "serial", "hardware"; missing entries and keys keep what `slots` held. A
// "fittedSlots" key (1-based slot numbers) sets fitted for all slots at once.
void ReadSlots(const Json &settings, std::vector<SlotSettings> &slots);

// ReadSlots for a family's own slot records (members fitted, loopBack, serial, hardware):
// `readSerial` and `readHardware` turn what was given into the family's own form.
template <typename Slot, typename ReadSerial, typename ReadHardware>
void ApplySlots(const Json &settings, std::vector<Slot> &slots, ReadSerial readSerial,
                ReadHardware readHardware) {
    std::vector<SlotSettings> given(slots.size());
    for (size_t i = 0; i < slots.size(); ++i) {
        given[i].fitted = slots[i].fitted;
        given[i].loopBack = slots[i].loopBack;
        given[i].serial = slots[i].serial;
        given[i].hardware = slots[i].hardware;
    }
    ReadSlots(settings, given);
    for (size_t i = 0; i < slots.size(); ++i) {
        slots[i].fitted = given[i].fitted;
        slots[i].loopBack = given[i].loopBack;
        slots[i].serial = readSerial(given[i].serial, "slots.serial");
        slots[i].hardware = readHardware(given[i].hardware, "slots.hardware");
    }
}

// The bench entry as the common instrument part reads it: serial and firmware as texts.
Json BaseConfig(const Json &config);

// Closed crosspoints as [row, column] pairs, 1-based, sorted.
Json PointList(const std::vector<std::pair<int, int>> &points);

}  // namespace sim

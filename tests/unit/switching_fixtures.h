// Fixture for the switching tests: an instrument of one model in the table, its card opened
// through the exported card open with scripted replies, and helpers that build the bytes the
// instrument should receive.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures.h"
#include "kelvor.h"
#include "session/instrument_table.h"

namespace switching_test {

inline constexpr char kRes[] = "USB0::0x1AB1::0x0E11::SW1::INSTR";
inline constexpr char kRouteHead[] = ":ROUTe:CLOSe:RELAystate:Reset\n:ROUTe:CLOSe (@";
inline constexpr char kOpenAll[] = ":ROUTe:CLOSe:RELAystate:Reset\n:ROUTe:OPEN:ALL\n";
inline constexpr char kRouteSuffix[] = "*OPC?\n:SYSTem:ERRor:COUNt?\n";
inline constexpr char kBoardPresenceQuery[] = ":DIAGnostic:TEST:CARD:BIP?\n";

inline const std::string kReadBoards = testing_support::Bytes({0x0A, 0, 0, 0});

// A relay-state frame: code, payload length, and `payloadWords` words that are 0 except those
// given in `set` (payload word index -> value).
inline std::string RelayFrame(uint16_t code, int payloadWords,
                              const std::map<int, uint16_t> &set = {}) {
    std::string bytes(4 + 2 * payloadWords, '\0');
    bytes[0] = static_cast<char>(code & 0xFF);
    bytes[1] = static_cast<char>(code >> 8);
    bytes[2] = static_cast<char>((2 * payloadWords) & 0xFF);
    bytes[3] = static_cast<char>((2 * payloadWords) >> 8);
    for (const auto &[index, value] : set) {
        bytes[4 + 2 * index] = static_cast<char>(value & 0xFF);
        bytes[5 + 2 * index] = static_cast<char>(value >> 8);
    }
    return bytes;
}

// Sets crosspoint (0-based row, 0-based column over the whole row) in a pattern.
inline void Close(std::vector<uint32_t> &pattern, int row, int column, int columnsPerRow) {
    int p = row * columnsPerRow + column;
    pattern.at(p / 32) |= 1u << (p % 32);
}

class SwitchingTest : public testing_support::InstrumentTest {
protected:
    // Puts an instrument of `model` alone in the table (cards reset, as after Connect).
    kelvor::InstrumentRecord &Add(const std::string &model) {
        kelvor::ResetInstrumentTableForTesting();
        kelvor::InstrumentRecord &r = Install(kRes, model);
        session = r.session;
        record = &r;
        return r;
    }

    // Opens card 0 with scripted replies: the slot mask for the frame models, the board flags
    // for the text models; `firmwareMajor` is stored first (Init would have read it). The
    // recorded calls are cleared afterwards.
    kelvor::InstrumentRecord &Open(const std::string &model, uint32_t slotMask = 0x1FFFFF,
                                   uint16_t firmwareMajor = 3) {
        kelvor::InstrumentRecord &r = Add(model);
        r.firmwareMajor = firmwareMajor;
        if (kelvor::IsScpiModel(r.modelCode)) {
            visa.OnWrite(kRes, kBoardPresenceQuery, "1,1,1,1\n", 1);
        } else {
            visa.OnWrite(kRes, kReadBoards,
                         testing_support::Bytes({0x0A, 0, int(slotMask & 0xFF),
                                                 int((slotMask >> 8) & 0xFF),
                                                 int((slotMask >> 16) & 0xFF)}),
                         1);
        }
        int32_t opened = -1;
        EXPECT_EQ(KELVOR_OpenSpecifiedCard(session, 0, &opened), 0) << model;
        EXPECT_EQ(opened, 0);
        visa.ClearCalls();
        return r;
    }

    // Every frame write is answered with a short acknowledgement.
    void AcknowledgeFrames() { visa.OnWritePrefix(kRes, "", testing_support::Bytes({0x13, 0})); }

    // Route writes are answered "*OPC?" = 1 and error count `errors`.
    void AnswerRoutes(int errors = 0) {
        visa.OnWritePrefix(kRes, ":ROUTe:", "1\n" + std::to_string(errors) + "\n");
    }

    std::vector<std::string> Writes() { return visa.Writes(kRes); }

    uint32_t session = 0;
    kelvor::InstrumentRecord *record = nullptr;
};

}  // namespace switching_test

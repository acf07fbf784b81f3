// The SCPI matrix instruments (QL711, QL713B, QL713H). Commands are text lines; one written
// message may hold several, separated by line ends or ';', and the answers to all queries of one
// message travel back in one reply, each answer ending in a line end ("1\n0\n"). Unknown commands
// and bad arguments go to the error queue with a code and a quoted message (-113,"Undefined
// header"); a query that fails sends no answer. Firmware blocks arrive as binary frames (a message
// whose first byte is a control character), and the QL711 also takes its control-mode and
// baud-rate settings as binary frames.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "firmware_receiver.h"
#include "instrument.h"
#include "matrix_settings.h"
#include "relay_bank.h"
#include "scpi_parser.h"

namespace sim {

// What sets one SCPI family apart.
struct ScpiModel {
    const char *name;
    uint16_t modelCode;
    int slots;  // card slots; each slot holds one board of `rows` x `columns`
    int rows;
    int columns;        // per slot
    int switchCount;    // auxiliary switch channels, addressed as "n!0"
    int relaysPerSlot;  // relays of one slot, crosspoint relays first
    bool ql711;         // per-slot answers, binary control-mode and baud-rate frames, control mode
                        // gating, the slot relay query and the per-slot counter reset
    bool gpibQueryCommunicate;  // the GPIB address query is spelled ":SYSTem:COMMunicate:..."
};

class ScpiInstrument : public Instrument {
public:
    ScpiInstrument(const ScpiModel &model, const Json &config);

    Json State() const override;
    void Configure(const Json &settings) override;

protected:
    void Handle(std::string_view message) override;

private:
    struct Slot {
        bool fitted = true;
        bool loopBack = true;
        std::string serial;
        std::string hardware;
    };

    void ApplySettings(const Json &settings);
    void RefreshIdentity();
    void HandleFrame(std::string_view frame);
    void ReplyFrame(uint16_t code, std::vector<uint8_t> data);
    // Runs one command; appends the answer of a query to `answers`.
    void Execute(const ScpiCommand &command, std::string &answers);
    bool ExecuteRoute(const ScpiCommand &command, std::string &answers);
    bool ExecuteSystem(const ScpiCommand &command, std::string &answers);
    bool ExecuteDiagnostic(const ScpiCommand &command, std::string &answers);
    bool ExecuteLifetime(const ScpiCommand &command, std::string &answers);
    // Opens or closes the listed channels, all or none.
    void Switch(const ScpiCommand &command, bool close);
    bool MayRoute();
    void UpdateRelays();
    int TotalColumns() const { return model_.slots * model_.columns; }
    int RelayCount() const { return model_.slots * model_.relaysPerSlot; }
    std::vector<uint32_t> PointWords() const;
    std::string SelfTestText() const;

    const ScpiModel model_;
    bool fixedIdentity_ = false;
    std::string manufacturer_;
    std::string serial_;
    std::string hardware_;
    std::string firmware_;
    std::vector<Slot> slots_;
    int controlMode_ = 0;
    uint32_t baudRate_ = 115200;
    int gpibAddress_ = 10;
    int lanMode_ = 0;
    std::array<uint8_t, 4> ip_{192, 168, 1, 20};

    std::vector<bool> points_;  // row-major over all columns of all slots
    std::vector<bool> switches_;
    RelayBank relays_;
    ErrorQueue errors_;
    int unknownFrames_ = 0;
    FirmwareReceiver loader_;
};

}  // namespace sim

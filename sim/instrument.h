// A simulated instrument: it consumes the messages a controller writes and produces the replies
// the controller reads, keeping the state a real instrument keeps. Transports (VXI-11, serial,
// raw sockets, in-process tests) only move messages in and replies out.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace sim {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// Faults a test can inject, from the bench file or at run time.
struct Faults {
    bool noReply = false;        // replies are swallowed: the controller times out
    bool ffReply = false;        // binary replies become FF FF FF FF
    int refuseBlock = -1;        // firmware block number (0-based) that is refused
    std::string scpiErrorAfter;  // a command (prefix) after which an SCPI error is queued
    bool dropConnection = false; // the transport drops the link on the next write
    int delayMs = 0;             // each reply becomes readable only after this delay
};

// Reads and writes the faults as JSON: {"noReply":true,"delayMs":500,...}; "clear" resets.
void ApplyFaults(Faults &faults, const Json &settings);
Json FaultsToJson(const Faults &faults);

class Instrument {
public:
    explicit Instrument(const Json &config);
    virtual ~Instrument() = default;

    // One message as written by the controller (a whole VXI-11 write, a serial burst, ...).
    void Write(std::string_view message);

    // The next reply, when one is ready by `now`. Replies are whole messages.
    bool HasReply() const { return !outbox_.empty(); }
    // Whether the next reply is a binary frame rather than text (byte-stream transports frame
    // the two differently).
    bool NextReplyBinary() const { return !outbox_.empty() && outbox_.front().binary; }
    bool ReplyReady(Clock::time_point now) const;
    Clock::time_point NextReplyTime() const;
    std::string TakeReply();
    // Removes up to `count` bytes from the front of the next reply; `end` tells whether that
    // was the reply's last byte.
    std::string TakeReplyBytes(size_t count, bool &end);
    // As above, also stopping after `term` when `useTerm` (then `hitTerm` is set).
    std::string TakeReplyBytes(size_t count, bool &end, bool useTerm, char term, bool &hitTerm);
    void ClearReplies() { outbox_.clear(); }

    const std::string &Name() const { return name_; }  // device name on the bus, e.g. inst0
    const std::string &Model() const { return model_; }
    Faults &faults() { return faults_; }

    // Everything a test may want to check, as JSON.
    virtual Json State() const;
    // Changes settings at run time (same keys as the bench file).
    virtual void Configure(const Json &settings);

protected:
    // Model-specific handling of one written message.
    virtual void Handle(std::string_view message) = 0;
    // Queues a reply (applying the reply faults).
    void Reply(std::string bytes, bool binary = false);

    std::string name_;
    std::string model_;
    std::string identity_;  // the "*IDN?" reply without its line end
    Faults faults_;

private:
    struct Pending {
        std::string bytes;
        Clock::time_point readyAt;
        bool binary;
    };
    std::deque<Pending> outbox_;
};

// Builds the instrument a bench entry describes: {"model":"QL712", "name":"inst1", ...}.
std::unique_ptr<Instrument> MakeInstrument(const Json &config);

}  // namespace sim

// A simulated instrument: it consumes the messages a controller writes and produces the replies
// the controller reads, keeping the state a real instrument keeps. Transports (VXI-11, serial,
// raw sockets, in-process tests) only move messages in and replies out.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace sim {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// Faults a test can inject, from the bench file or at run time.
struct Faults {
    bool noReply = false;         // replies are swallowed: the controller times out
    bool ffReply = false;         // binary replies become FF FF FF FF
    int refuseBlock = -1;         // firmware block number (0-based) that is refused
    std::string scpiErrorAfter;   // a command (prefix) after which an SCPI error is queued
    bool dropConnection = false;  // the transport drops the link on the next write
    // Each reply becomes readable only this long after the message that caused it. A reply
    // still unread when the next message arrives is discarded with the other unread replies, so
    // a controller that gave up never sees it.
    int delayMs = 0;
    // Each reply is produced this long after the message that caused it and then stays queued
    // until it is read, whatever the controller writes meanwhile: on VXI-11 a device_read that
    // times out leaves it for the next device_read (device_clear drops it); on a byte stream the
    // bytes are sent when they are ready. A controller that gave up on a query takes this answer
    // for the next one's unless it clears the instrument or drains the line. With delayMs set
    // too, the two delays add up.
    int lateMs = 0;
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
    // Drops every queued reply, late ones too (a device clear).
    void ClearReplies() { outbox_.clear(); }

    // VXI-11 links open to this instrument (kept by the VXI-11 server, shown in State()).
    void LinkOpened() { ++links_; }
    void LinkClosed() { --links_; }
    int Links() const { return links_; }

    // The VXI-11 lock (kept by the VXI-11 server, shown in State()): the id of the link that
    // holds it, 0 when none does. Only the VXI-11 server honours it; serial lines and raw ports
    // have no lock.
    int LockHolder() const { return lockHolder_; }
    void SetLockHolder(int lid) { lockHolder_ = lid; }
    // A call from another link that ended with "device locked by another link".
    void LockRefused() { ++lockRefusals_; }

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
    // What a new command does to replies nobody read: drops them, except those the lateMs fault
    // keeps queued until read.
    void DiscardUnreadReplies();

    std::string name_;
    std::string model_;
    std::string identity_;  // the "*IDN?" reply without its line end
    Faults faults_;

private:
    struct Pending {
        std::string bytes;
        Clock::time_point readyAt;
        bool binary;
        bool late;  // queued under the lateMs fault: stays until read or cleared
    };
    std::deque<Pending> outbox_;
    int links_ = 0;
    int lockHolder_ = 0;
    int lockRefusals_ = 0;
};

// Builds the instrument a bench entry describes: {"model":"QL712", "name":"inst1", ...}.
std::unique_ptr<Instrument> MakeInstrument(const Json &config);

}  // namespace sim

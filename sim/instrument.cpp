/*
 * Holds what every instrument model shares: faults read from and written to JSON, an identity
 * built from the bench entry, and a reply queue. Write hands each message to the model's Handle.
 * Reply queues replies with a ready time taken from the delay faults. Transports check ReplyReady
 * or NextReplyTime and drain the queue with TakeReply, or with TakeReplyBytes when they need a
 * reply in pieces.
 */
#include "instrument.h"

#include <stdexcept>

namespace sim {

void ApplyFaults(Faults &f, const Json &s) {
    if (s.is_string() && s.get<std::string>() == "clear") {
        f = Faults{};
        return;
    }
    // Other non-object values are ignored, absent keys keep their value, and a value of the wrong
    // type throws from get.
    if (!s.is_object()) return;
    if (s.contains("noReply")) f.noReply = s["noReply"].get<bool>();
    if (s.contains("ffReply")) f.ffReply = s["ffReply"].get<bool>();
    if (s.contains("refuseBlock")) f.refuseBlock = s["refuseBlock"].get<int>();
    if (s.contains("scpiErrorAfter")) f.scpiErrorAfter = s["scpiErrorAfter"].get<std::string>();
    if (s.contains("dropConnection")) f.dropConnection = s["dropConnection"].get<bool>();
    if (s.contains("delayMs")) f.delayMs = s["delayMs"].get<int>();
    if (s.contains("lateMs")) f.lateMs = s["lateMs"].get<int>();
}

Json FaultsToJson(const Faults &f) {
    return Json{{"noReply", f.noReply},
                {"ffReply", f.ffReply},
                {"refuseBlock", f.refuseBlock},
                {"scpiErrorAfter", f.scpiErrorAfter},
                {"dropConnection", f.dropConnection},
                {"delayMs", f.delayMs},
                {"lateMs", f.lateMs}};
}

namespace {

// A setting written as text or as a number in the bench file, as text.
std::string TextSetting(const Json &config, const char *key, const char *fallback) {
    // A number such as 12345678 becomes the text "12345678" via dump; a missing key gives the
    // fallback.
    if (!config.contains(key)) return fallback;
    const Json &value = config[key];
    return value.is_string() ? value.get<std::string>() : value.dump();
}

}  // namespace

Instrument::Instrument(const Json &config) {
    model_ = config.value("model", "");
    name_ = config.value("name", "inst0");
    std::string serial = TextSetting(config, "serial", "00000001");
    std::string firmware = TextSetting(config, "firmware", "1.00");
    // An "identity" key wins; otherwise the defaults give "Valdmoore,<model>,00000001,1.00".
    identity_ = config.value("identity", config.value("manufacturer", "Valdmoore") + "," + model_ +
                                             "," + serial + "," + firmware);
    if (config.contains("faults")) ApplyFaults(faults_, config["faults"]);
}

void Instrument::Write(std::string_view message) { Handle(message); }

void Instrument::Reply(std::string bytes, bool binary) {
    if (faults_.noReply) return;
    // Only binary replies are replaced; text replies pass unchanged.
    if (binary && faults_.ffReply) bytes = std::string(4, '\xFF');
    // The two delays add, so delayMs 200 with lateMs 300 makes a reply ready after 500 ms; only
    // lateMs > 0 marks it late.
    const auto delay = std::chrono::milliseconds(faults_.delayMs + faults_.lateMs);
    outbox_.push_back({std::move(bytes), Clock::now() + delay, binary, faults_.lateMs > 0});
}

void Instrument::DiscardUnreadReplies() {
    std::erase_if(outbox_, [](const Pending &pending) { return !pending.late; });
}

bool Instrument::ReplyReady(Clock::time_point now) const {
    // Only the front is checked, so replies come out in queue order.
    return !outbox_.empty() && outbox_.front().readyAt <= now;
}

Clock::time_point Instrument::NextReplyTime() const {
    // An empty queue gives max(), a deadline that never comes.
    return outbox_.empty() ? Clock::time_point::max() : outbox_.front().readyAt;
}

std::string Instrument::TakeReply() {
    if (outbox_.empty()) return {};
    std::string r = std::move(outbox_.front().bytes);
    outbox_.pop_front();
    return r;
}

std::string Instrument::TakeReplyBytes(size_t count, bool &end) {
    end = false;
    if (outbox_.empty()) return {};
    std::string &front = outbox_.front().bytes;
    // For a 10-byte reply, count 4 returns 4 bytes and leaves 6; a following count of 6 or more
    // returns the rest and sets end.
    if (count >= front.size()) {
        end = true;
        return TakeReply();
    }
    std::string part = front.substr(0, count);
    front.erase(0, count);
    return part;
}

std::string Instrument::TakeReplyBytes(size_t count, bool &end, bool useTerm, char term,
                                       bool &hitTerm) {
    hitTerm = false;
    if (useTerm && !outbox_.empty()) {
        size_t at = outbox_.front().bytes.find(term);
        // The terminator counts only within count: "1.5\n" with count 10 shrinks count to 4, which
        // also ends the reply.
        if (at != std::string::npos && at + 1 <= count) {
            count = at + 1;
            hitTerm = true;
        }
    }
    return TakeReplyBytes(count, end);
}

Json Instrument::State() const {
    return Json{{"name", name_},
                {"model", model_},
                {"identity", identity_},
                {"faults", FaultsToJson(faults_)},
                {"pendingReplies", outbox_.size()},
                {"links", links_},
                {"locked", lockHolder_ != 0},
                {"lockLink", lockHolder_},
                {"lockRefusals", lockRefusals_}};
}

void Instrument::Configure(const Json &settings) {
    if (settings.contains("faults")) ApplyFaults(faults_, settings["faults"]);
    if (settings.contains("identity")) identity_ = settings["identity"].get<std::string>();
}

}  // namespace sim

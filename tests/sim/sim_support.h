// Helpers for driving simulated instruments in-process: build one from a bench entry, write a
// message, take the reply.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "instrument.h"

namespace sim_test {

inline std::unique_ptr<sim::Instrument> Make(const std::string &model,
                                             sim::Json settings = sim::Json::object()) {
    settings["model"] = model;
    return sim::MakeInstrument(settings);
}

// Writes `message` and takes the reply ("" when there is none).
inline std::string Ask(sim::Instrument &instrument, const std::string &message) {
    instrument.Write(message);
    return instrument.TakeReply();
}

inline std::string Bytes(std::initializer_list<int> values) {
    std::string out;
    for (int v : values) out.push_back(static_cast<char>(v));
    return out;
}

// A frame of 16-bit little-endian words.
inline std::string Words(const std::vector<uint16_t> &words) {
    std::string out;
    for (uint16_t w : words) {
        out.push_back(static_cast<char>(w & 0xFF));
        out.push_back(static_cast<char>(w >> 8));
    }
    return out;
}

// A relay-state frame: `code`, the payload length, then for each of `boards` blocks the driver
// words from the last to the first. `set` gives the non-zero driver words as
// {board, word} -> value.
inline std::string RelayFrame(int boards, int wordsPerBoard,
                              const std::map<std::pair<int, int>, uint16_t> &set,
                              uint16_t code = 0x0013) {
    std::vector<uint16_t> words{code, static_cast<uint16_t>(boards * wordsPerBoard * 2)};
    for (int board = 0; board < boards; ++board)
        for (int word = wordsPerBoard - 1; word >= 0; --word) {
            auto it = set.find({board, word});
            words.push_back(it == set.end() ? 0 : it->second);
        }
    return Words(words);
}

// Byte `index` of a reply as a number.
inline int At(const std::string &reply, size_t index) {
    return index < reply.size() ? static_cast<unsigned char>(reply[index]) : -1;
}

}  // namespace sim_test

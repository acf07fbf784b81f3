// Shared pieces of the fuzz targets: guarded caller buffers, the reply script taken from the
// fuzz input, and instruments installed in the table without a search, as the unit-test
// fixtures do.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "scripted_visa.h"
#include "session/instrument_table.h"

namespace fuzz_support {

// Replies in an input are separated by these two bytes (ASCII RS, US).
inline constexpr std::string_view kSeparator = "\x1E\x1F";
inline constexpr size_t kMaxReplies = 64;

inline constexpr char kResource[] = "USB0::0x1AB1::0x0E11::FUZZ::INSTR";

inline constexpr const char *kModels[] = {"QL710", "QL710B", "QL711", "QL712",
                                          "QL713", "QL713B", "QL713H"};
inline constexpr size_t kModelCount = sizeof kModels / sizeof kModels[0];

// Consumes an input from the front.
class Input {
public:
    Input(const uint8_t *data, size_t size) : data_(reinterpret_cast<const char *>(data)), size_(size) {}
    uint8_t Byte() {
        if (size_ == 0) return 0;
        --size_;
        return static_cast<uint8_t>(*data_++);
    }
    std::string_view Rest() const { return {data_, size_}; }

private:
    const char *data_;
    size_t size_;
};

// The replies of an input: split at kSeparator, at most kMaxReplies (the last takes the rest).
std::vector<std::string> SplitReplies(std::string_view data);

// `count` elements of T between 64 guard bytes on each side. Check() aborts, naming `what`,
// when a guard byte changed: something wrote outside the buffer the caller stated.
template <typename T>
class Guarded {
public:
    static constexpr size_t kGuard = 64;
    static constexpr uint8_t kGuardByte = 0xA5;

    explicit Guarded(size_t count)
        : count_(count), bytes_(2 * kGuard + count * sizeof(T), kGuardByte) {}
    T *get() { return reinterpret_cast<T *>(bytes_.data() + kGuard); }
    size_t count() const { return count_; }

    void Check(const char *what) const {
        const size_t end = kGuard + count_ * sizeof(T);
        for (size_t i = 0; i < bytes_.size(); ++i) {
            if (i >= kGuard && i < end) continue;
            if (bytes_[i] != kGuardByte) {
                std::fprintf(stderr, "%s: byte written %s its buffer of %zu bytes (guard byte %zu)\n",
                             what, i < kGuard ? "before" : "after", count_ * sizeof(T), i);
                std::abort();
            }
        }
    }

    // The buffer holds a NUL within its first `limit` bytes.
    bool Terminated(size_t limit) const {
        const uint8_t *p = bytes_.data() + kGuard;
        for (size_t i = 0; i < limit && i < count_ * sizeof(T); ++i)
            if (p[i] == 0) return true;
        return false;
    }

private:
    size_t count_;
    std::vector<uint8_t> bytes_;
};

// Aborts with `what` when `condition` is false.
inline void Require(bool condition, const char *what) {
    if (!condition) {
        std::fprintf(stderr, "property violated: %s\n", what);
        std::abort();
    }
}

// Once per process: the library is pointed at the scripted VISA and the pause of
// identification no longer sleeps.
void InitializeOnce();

// A clean bus and instrument table.
void ResetAll();

// An instrument of `model` in record `index` with an open scripted session on `resource`,
// cards reset as by the first Connect, and the given firmware version.
kelvor::InstrumentRecord &Install(const char *model, uint16_t firmwareMajor = 3,
                                  uint16_t firmwareMinor = 6, const char *resource = kResource,
                                  int index = 0);

// Opens card 0 of the installed instrument with a well-formed reply (every slot fitted), so the
// card has its geometry; the script is empty afterwards.
void OpenCardNormally(uint32_t session, const char *model);

// Throws away whatever replies wait for `resource` and every recorded call, then queues
// `replies` in order: the next reads are answered by them, one reply per read.
void Script(const std::vector<std::string> &replies, const char *resource = kResource);

// No write the library made to `resource` since the last Script() is longer than `limit`.
void RequireWritesWithin(size_t limit, const char *resource = kResource);

bool IsScpi(const char *model);
int SlotsOf(const char *model);

scripted::ScriptedVisa &Visa();

}  // namespace fuzz_support

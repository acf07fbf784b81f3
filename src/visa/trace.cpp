#include "visa/trace.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include "session/bounded.h"

namespace kelvor::visa {
namespace {

FILE *gTraceFile = nullptr;
bool gTraceOn = false;
std::once_flag gTraceChosen;
std::mutex gTraceWrite;

void ChooseTrace() {
    const char *where = std::getenv("KELVOR_TRACE");
    if (where == nullptr || where[0] == '\0') return;
    if (std::strcmp(where, "stderr") == 0) {
        gTraceFile = stderr;
    } else {
        gTraceFile = std::fopen(where, "a");
        if (gTraceFile == nullptr) return;
    }
    gTraceOn = true;
}

bool LooksLikeText(const unsigned char *bytes, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) {
        unsigned char c = bytes[i];
        if (c == '\n' || c == '\r' || c == '\t') continue;
        if (c < 0x20 || c >= 0x7F) return false;
    }
    return true;
}

}  // namespace

bool TraceEnabled() {
    std::call_once(gTraceChosen, ChooseTrace);
    return gTraceOn;
}

void FormatTraceBytes(const unsigned char *bytes, uint32_t count, char *out, size_t size) {
    TextBuilder text(out, size);
    if (bytes == nullptr || count == 0) return;
    constexpr uint32_t kShown = 512;
    uint32_t shown = count < kShown ? count : kShown;
    if (LooksLikeText(bytes, shown)) {
        text.Append("\"");
        for (uint32_t i = 0; i < shown; ++i) {
            unsigned char c = bytes[i];
            switch (c) {
                case '\n': text.Append("\\n"); break;
                case '\r': text.Append("\\r"); break;
                case '\t': text.Append("\\t"); break;
                case '"': text.Append("\\\""); break;
                case '\\': text.Append("\\\\"); break;
                default: text.Append(std::string_view(reinterpret_cast<const char *>(&c), 1));
            }
        }
        text.Append("\"");
    } else {
        for (uint32_t i = 0; i < shown; ++i) text.Format(i == 0 ? "%02X" : " %02X", bytes[i]);
    }
    if (shown < count) text.Format(" ... (%u bytes)", count);
}

void TraceCall(const char *call, uint32_t object, ViStatus status, const unsigned char *bytes,
               uint32_t count, const char *detail) {
    if (!TraceEnabled()) return;
    char data[2200];
    FormatTraceBytes(bytes, count, data, sizeof data);
    auto now = std::chrono::system_clock::now();
    std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    long micros = static_cast<long>(
        std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() %
        1000000);
    std::tm local{};
    localtime_r(&seconds, &local);
    std::lock_guard<std::mutex> guard(gTraceWrite);
    std::fprintf(gTraceFile, "%02d:%02d:%02d.%06ld %-15s 0x%08X status=%d%s%s%s%s\n",
                 local.tm_hour, local.tm_min, local.tm_sec, micros, call, object, status,
                 detail ? " " : "", detail ? detail : "", count ? " " : "", count ? data : "");
    // Each line reaches the file at once, so a trace is complete up to a crash. (Line
    // buffering would do on POSIX, but the Windows C library buffers such a stream fully.)
    std::fflush(gTraceFile);
}

}  // namespace kelvor::visa

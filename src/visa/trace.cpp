#include "visa/trace.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include "base/bounded.h"

#if !defined(_WIN32)
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "visa/no_sigpipe.h"
#endif

namespace kelvor::visa {
namespace {

// Longer lines are cut; together with the note on dropped lines a write stays below PIPE_BUF
// (4096 bytes on Linux), so a pipe takes it whole or not at all.
constexpr size_t kMaxLine = 3584;

std::atomic<bool> gTraceOn{false};
std::once_flag gTraceChosen;
std::mutex gTraceWrite;      // one line at a time; guards the counters below
uint64_t gDroppedTotal = 0;  // lines lost since the start

#if !defined(_WIN32)

int gTraceFd = -1;
uint64_t gDroppedUnsaid = 0;  // lines lost since the trace last said so
bool gPollFirst = false;      // stderr: its blocking mode is the program's, so ask before writing

enum class Outcome { Written, WouldBlock, Failed };

// Writes `text` whole if that can be done without waiting.
Outcome WriteAtOnce(int fd, const char *text, size_t size, bool pollFirst) {
    [[maybe_unused]] NoSigpipe quiet;
    if (pollFirst) {
        pollfd ready{fd, POLLOUT, 0};
        int polled;
        do {
            polled = poll(&ready, 1, 0);
        } while (polled < 0 && errno == EINTR);
        if (polled < 0 || (ready.revents & (POLLERR | POLLNVAL)) != 0) return Outcome::Failed;
        if (polled == 0 || (ready.revents & POLLOUT) == 0) return Outcome::WouldBlock;
    }
    size_t done = 0;
    while (done < size) {
        ssize_t wrote = write(fd, text + done, size - done);
        if (wrote > 0) {
            done += static_cast<size_t>(wrote);
        } else if (wrote < 0 && errno == EINTR) {
            continue;
        } else if (wrote < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return Outcome::WouldBlock;  // a line cut short counts as dropped
        } else {
            return Outcome::Failed;
        }
    }
    return Outcome::Written;
}

void ChooseTrace() {
    const char *where = std::getenv("KELVOR_TRACE");
    if (where == nullptr || where[0] == '\0') return;
    if (std::strcmp(where, "stderr") == 0) {
        gTraceFd = STDERR_FILENO;
        gPollFirst = true;
    } else {
        // O_NONBLOCK: a FIFO with no reader is refused (ENXIO) instead of waited for, and writes
        // to a FIFO whose reader stalls fail with EAGAIN instead of waiting.
        gTraceFd =
            open(where, O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0644);
        if (gTraceFd < 0) {
            char said[600];
            TextBuilder(said).Format("kelvor: no trace: cannot open KELVOR_TRACE=%.400s (%s)\n",
                                     where, std::strerror(errno));
            WriteAtOnce(STDERR_FILENO, said, std::strlen(said), true);
            return;
        }
    }
    gTraceOn = true;
}

// Writes one line (under gTraceWrite), first saying how many were dropped before it.
void Emit(const char *stamp, const char *line, size_t size) {
    char out[kMaxLine + 128];
    TextBuilder text(out);
    if (gDroppedUnsaid != 0)
        text.Format("%s trace: %llu lines dropped (the reader was not keeping up)\n", stamp,
                    static_cast<unsigned long long>(gDroppedUnsaid));
    text.Append(std::string_view(line, size));
    switch (WriteAtOnce(gTraceFd, out, std::strlen(out), gPollFirst)) {
        case Outcome::Written:
            gDroppedUnsaid = 0;
            return;
        case Outcome::WouldBlock:
            break;
        case Outcome::Failed:
            gTraceOn = false;
            break;  // the reader is gone: trace no more
    }
    ++gDroppedTotal;
    ++gDroppedUnsaid;
}

#else

FILE *gTraceFile = nullptr;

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

void Emit(const char *, const char *line, size_t size) {
    // Each line reaches the file at once, so a trace is complete up to a crash (the Windows C
    // library buffers such a stream fully).
    if (std::fwrite(line, 1, size, gTraceFile) != size || std::fflush(gTraceFile) != 0) {
        ++gDroppedTotal;
        std::clearerr(gTraceFile);
    }
}

#endif

// "HH:MM:SS.uuuuuu", local time.
void Stamp(char (&out)[24]) {
    auto now = std::chrono::system_clock::now();
    std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    long micros = static_cast<long>(
        std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() %
        1000000);
    std::tm local{};
    localtime_r(&seconds, &local);
    TextBuilder(out).Format("%02d:%02d:%02d.%06ld", local.tm_hour, local.tm_min, local.tm_sec,
                            micros);
}

// Ends a line that was cut at the buffer's end.
size_t EndLine(char *line, size_t capacity) {
    size_t size = std::strlen(line);
    if (size == 0 || line[size - 1] != '\n') {
        if (size + 1 >= capacity) size = capacity - 2;
        line[size++] = '\n';
        line[size] = '\0';
    }
    return size;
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

uint64_t TraceDroppedLines() {
    std::lock_guard<std::mutex> guard(gTraceWrite);
    return gDroppedTotal;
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
                case '\n':
                    text.Append("\\n");
                    break;
                case '\r':
                    text.Append("\\r");
                    break;
                case '\t':
                    text.Append("\\t");
                    break;
                case '"':
                    text.Append("\\\"");
                    break;
                case '\\':
                    text.Append("\\\\");
                    break;
                default:
                    text.Append(std::string_view(reinterpret_cast<const char *>(&c), 1));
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
    const int savedErrno = errno;  // the traced call's errno is the caller's business
    char data[2200];
    FormatTraceBytes(bytes, count, data, sizeof data);
    char stamp[24];
    Stamp(stamp);
    char line[kMaxLine];
    TextBuilder(line).Format("%s %-15s 0x%08X status=%d%s%.700s%s%s\n", stamp, call, object, status,
                             detail ? " " : "", detail ? detail : "", count ? " " : "",
                             count ? data : "");
    size_t size = EndLine(line, sizeof line);
    {
        std::lock_guard<std::mutex> guard(gTraceWrite);
        if (gTraceOn) Emit(stamp, line, size);
    }
    errno = savedErrno;
}

void TraceNote(const char *text) {
    if (!TraceEnabled() || text == nullptr) return;
    const int savedErrno = errno;
    char stamp[24];
    Stamp(stamp);
    char line[kMaxLine];
    TextBuilder(line).Format("%s %.3000s\n", stamp, text);
    size_t size = EndLine(line, sizeof line);
    {
        std::lock_guard<std::mutex> guard(gTraceWrite);
        if (gTraceOn) Emit(stamp, line, size);
    }
    errno = savedErrno;
}

}  // namespace kelvor::visa

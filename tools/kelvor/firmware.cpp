// Firmware: update, with its progress bar and Ctrl-C cancellation between blocks.
#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include <csignal>
#include <cstdio>
#include <memory>

#include "commands.h"

namespace kelvor_cli {
namespace {

// The SIGINT handler sets this flag and the progress callback reads it. It is volatile
// sig_atomic_t because that is the type a signal handler may write.
volatile std::sig_atomic_t gInterrupted = 0;
extern "C" void OnInterrupt(int) { gInterrupted = 1; }

bool StderrIsTerminal() {
#ifdef _WIN32
    return _isatty(_fileno(stderr)) != 0;
#else
    return ::isatty(STDERR_FILENO) != 0;
#endif
}

// lastPercent of -1 means nothing has been drawn yet, so the first report always draws; reports
// counts every callback and is printed as "blocks".
struct ProgressView {
    bool draw = false;
    int lastPercent = -1;
    uint64_t reports = 0;
};

int32_t ReportProgress(uint64_t sent, uint64_t total, void *user) {
    auto *view = static_cast<ProgressView *>(user);
    ++view->reports;
    if (view->draw) {
        // A total of 0 counts as 100 percent, which avoids dividing by zero. For example, 512 of
        // 2048 bytes gives 25 percent, and 10 of the 40 bar cells are filled.
        int percent = total ? static_cast<int>(sent * 100 / total) : 100;
        if (percent != view->lastPercent) {
            view->lastPercent = percent;
            constexpr int kWidth = 40;
            int filled = percent * kWidth / 100;
            // The field %.*s takes the first `filled` characters of the 40 '=' signs, and %*s pads
            // the rest of the bar with spaces.
            std::fprintf(stderr, "\r[%.*s%*s] %3d%% %llu/%llu bytes", filled,
                         "========================================", kWidth - filled, "", percent,
                         static_cast<unsigned long long>(sent),
                         static_cast<unsigned long long>(total));
            std::fflush(stderr);
        }
    }
    // The callback returns 1 once Ctrl-C has been seen and 0 otherwise.
    return gInterrupted ? 1 : 0;
}

}  // namespace

Runner DefineUpdate(CLI::App &sub, Options &) {
    struct Given {
        std::string image;
        bool forceProgress = false, noProgress = false;
    };
    auto given = std::make_shared<Given>();
    sub.add_option("image", given->image, "firmware image file")->required();
    sub.add_flag("--progress", given->forceProgress,
                 "draw the progress bar even when stderr is no terminal");
    sub.add_flag("--no-progress", given->noProgress, "draw no progress bar");
    return [given](const Options &o, const Instrument &inst) {
        ProgressView view;
        // --no-progress wins over --progress; with neither flag, the bar is drawn only when stderr
        // is a terminal.
        view.draw = !given->noProgress && (given->forceProgress || StderrIsTerminal());
        std::signal(SIGINT, OnInterrupt);
        int32_t status =
            KELVOR_OnlineUpdateProgress(inst.session, given->image.c_str(), ReportProgress, &view);
        std::signal(SIGINT, SIG_DFL);
        // This ends the bar's line, but only when a bar was actually drawn.
        if (view.draw && view.lastPercent >= 0) std::fputc('\n', stderr);
        // A failure counts as a cancel only when Ctrl-C was also seen. Any other status goes to
        // Check, which throws only for negative values.
        if (status != 0 && gInterrupted)
            throw Failure{status, "update", "cancelled: the instrument holds a partial image"};
        Check(status, "update", inst.session);
        Print(o,
              Object()
                  .Bool("ok", true)
                  .Text("operation", "update")
                  .Number("blocks", static_cast<long long>(view.reports))
                  .str(),
              "firmware image loaded");
    };
}

}  // namespace kelvor_cli

/*
 * Keeps what is known of the run in one `view` and draws it when it has changed. Notices, captions
 * and the summary only update `view` and set `changed`; drawStatus later turns it into lines and
 * clears the flag. Once `ended` is set, the end text is drawn instead of the running lines, until
 * resetStatus starts afresh.
 */
#include "ui/status_view.h"

#include <SDL.h>

#include <vector>

#include "base/debug_log.h"
#include "base/program_dir.h"
#include "ui/status_line.h"
#include "ui/status_text.h"
#include "ui/window.h"

namespace {

constexpr Uint32 kRedrawMilliseconds = 250;
// The rate is measured over the bytes since this long ago, at the least, so that it says what the
// link moves now rather than since the start.
constexpr Uint32 kRateWindowMilliseconds = 3000;

struct View {
    RunningStatus running;
    bool ended = false;
    std::string endText;
    // Where the rate was last measured from.
    Uint32 sampleTicks = 0;
    // Work done at sampleTicks; the rate comes from the difference.
    std::int64_t sampleDone = 0;
    bool changed = false;
    Uint32 drawnTicks = 0;
};

View view;

// With a sample of 0 bytes at 1000 ms and 3,000,000 done at 2500 ms, the rate is 3,000,000 * 1000
// / 1500 = 2,000,000 bytes a second.
void measureRate() {
    Uint32 now = SDL_GetTicks();
    std::int64_t done = view.running.done;
    // Zero means no sample yet: the first call only sets the starting point.
    if (view.sampleTicks == 0) {
        view.sampleTicks = now;
        view.sampleDone = done;
        return;
    }
    Uint32 elapsed = now - view.sampleTicks;
    // Under a second the previous rate stands. This also keeps `elapsed` from being 0 in the
    // division.
    if (elapsed < kRateWindowMilliseconds / 3) return;
    double rate = static_cast<double>(done - view.sampleDone) * 1000.0 / elapsed;
    view.running.bytesPerSecond = rate > 0 ? rate : 0;
    if (elapsed >= kRateWindowMilliseconds) {
        view.sampleTicks = now;
        view.sampleDone = done;
    }
}

}  // namespace

void resetStatus() {
    view = View{};
    view.changed = true;
}

void showStopped() {
    view = View{};
    view.ended = true;
    view.endText = kStoppedText;
    view.changed = true;
}

void statusCaption(const std::string& text) {
    if (view.ended) return;
    view.running.caption = text;
    view.changed = true;
}

void statusNotice(int code, std::int64_t value, std::int64_t done, std::int64_t total) {
    // Stored before the switch because measureRate reads running.done.
    view.running.done = done;
    view.running.total = total;
    switch (code) {
    case PROGRESS_TOTAL:
        // The byte count restarts with a new total, so the old sample can't be compared with it.
        view.sampleTicks = 0;
        break;
    case FILES_PLANNED:
        view.running.files = static_cast<int>(value);
        break;
    case FILE_STARTED:
        view.running.fileNumber += 1;
        break;
    case PROGRESS_BYTES:
        measureRate();
        break;
    default:
        // Other codes, such as PROGRESS_STEP, update the amounts without asking for a redraw.
        return;
    }
    view.changed = true;
}

void statusSummary(const RunSummary& summary) {
    // What the disk lacked: the work not done yet, which is at least the bytes still to come.
    const RunningStatus& run = view.running;
    // Stays at 0 when the total is unknown or already passed.
    std::int64_t left = run.total > run.done ? run.total - run.done : 0;
    view.ended = true;
    const std::string logPath = programDir + LOG_FILE_NAME;
    const std::string logProblem = logFileProblem();
    view.endText = endText(summary, left, logPath, logProblem.empty() ? "" : logPath + " cannot be created: " + logProblem);
    view.changed = true;
}

void drawStatus(bool now) {
    if (!view.changed || !statusFontOpen()) return;
    Uint32 ticks = SDL_GetTicks();
    // Returns with `changed` still set, so a later call draws what was held back.
    if (!now && ticks - view.drawnTicks < kRedrawMilliseconds) return;
    view.changed = false;
    view.drawnTicks = ticks;
    std::vector<std::string> lines;
    if (view.ended) {
        // The end text is one paragraph and is wrapped here; running lines already have a row
        // each, and drawStatusLines cuts them.
        lines = wrapToWidth(view.endText, kStatusBand.w, kStatusLines, statusTextWidth);
    } else {
        lines = runningLines(view.running);
    }
    drawStatusLines(screen, bgImage, lines);
}

/*
 * Keeps the latest caption and a running count, and draws both over one terminal line. Notices and
 * captions update the state first and then go through show(), which limits how often the line is
 * redrawn.
 */
#include "app/console_progress.h"

namespace {
// A terminal redrawn for every block of a fast transfer would cost more than the transfer.
constexpr std::chrono::milliseconds kRedrawEvery{100};
}  // namespace

// A total starts a new count, while byte notices are increments added to it.
void ConsoleProgress::notice(int code, std::int64_t value) {
    if (code == PROGRESS_TOTAL) {
        total_ = value;
        done_ = 0;
    } else if (code == PROGRESS_BYTES) {
        done_ += value;
    } else {
        return;
    }
    show(false);
}

void ConsoleProgress::caption(const std::string& text) {
    caption_ = text;
    if (!terminal_) {
        std::fprintf(out_, "%s\n", text.c_str());
        std::fflush(out_);
        return;
    }
    // Forced, so a new caption is not lost to the redraw interval.
    show(true);
}

std::string ConsoleProgress::line() const {
    if (total_ <= 0) return caption_;
    std::int64_t done = done_ < total_ ? done_ : total_;
    // Computed in double so that the product cannot overflow; the cast truncates, so 999 of 1000
    // shows 99%.
    int percent = static_cast<int>(static_cast<double>(done) * 100.0 / static_cast<double>(total_));
    return caption_ + "  " + std::to_string(percent) + "%";
}

void ConsoleProgress::show(bool force) {
    if (!terminal_) return;
    auto now = std::chrono::steady_clock::now();
    // A skipped redraw loses no bytes, as the next one draws from the full count.
    if (!force && now - shownAt_ < kRedrawEvery) return;
    shownAt_ = now;
    std::string text = line();
    // Spaces rather than an escape sequence, which not every Windows console knows.
    std::string padded = text;
    // After 25 characters, a line of 20 gets 5 spaces.
    if (padded.size() < shownLength_) padded.append(shownLength_ - padded.size(), ' ');
    std::fprintf(out_, "\r%s", padded.c_str());
    std::fflush(out_);
    shownLength_ = text.size();
}

void ConsoleProgress::finish(const std::string& text) {
    if (terminal_ && shownLength_ > 0) {
        // The second carriage return lets the closing text start at the left edge.
        std::fprintf(out_, "\r%s\r", std::string(shownLength_, ' ').c_str());
        shownLength_ = 0;
    }
    if (!text.empty()) std::fprintf(out_, "%s\n", text.c_str());
    std::fflush(out_);
}

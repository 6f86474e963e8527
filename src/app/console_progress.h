// The windowless modes' progress, on a stream (stderr): on a terminal one line rewritten in place,
// the caption and how far the work has come; elsewhere (a pipe, a file) a plain line per caption,
// so that a log of the run reads as one. Update thread (the main thread in these modes).
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

#include "update/update_channel.h"

class ConsoleProgress : public UpdateChannel {
public:
    ConsoleProgress(std::FILE* out, bool terminal) : out_(out), terminal_(terminal) {}
    void notice(int code, std::int64_t value) override;
    void caption(const std::string& text) override;

    // Ends the progress: the line blanked on a terminal, then `text` (if any) on a line of its own.
    void finish(const std::string& text);

    // The line shown now: the caption, and the share of the work done once the total is known
    // ("Downloading data.pak  42%").
    std::string line() const;

private:
    void show(bool force);

    std::FILE* out_;
    bool terminal_;
    std::string caption_;
    std::int64_t total_ = 0;
    std::int64_t done_ = 0;
    std::size_t shownLength_ = 0;  // of the line on the terminal now, to blank what a shorter one leaves
    std::chrono::steady_clock::time_point shownAt_{};
};

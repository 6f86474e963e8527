// What the status line shows now, kept by the main thread from the notices, captions and the
// summary that reach the window, and drawn into the band. Main thread only.
#pragma once

#include <cstdint>
#include <string>

#include "update/update_channel.h"

// A new run: nothing known yet; the line is drawn empty.
void resetStatus();
// After a Stop: "Stopped".
void showStopped();
// The caption's words, as they are set.
void statusCaption(const std::string& text);
// A notice the bar has been told of too (PROGRESS_TOTAL, FILES_PLANNED, FILE_STARTED...), with the
// bar's work units done and its total once it has been.
void statusNotice(int code, std::int64_t value, std::int64_t done, std::int64_t total);
// The run's end, its summary.
void statusSummary(const RunSummary& summary);

// Draws the line again when what it says changed; while bytes come, at most about four times a
// second, unless `now` is true.
void drawStatus(bool now = false);

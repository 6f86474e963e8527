// The progress bar along the bottom of the window. Main thread only.
#pragma once

#include <SDL.h>
#include <cstdint>

class QueuedWindowChannel;

// The bar width that the byte formula reaches when the work is done.
inline constexpr int BAR_LENGTH = 239;

struct ProgressState {
    std::int64_t steps = 0;     // PROGRESS_STEP notices since the last reset
    std::int64_t received = 0;  // PROGRESS_BYTES values since the last reset or PROGRESS_TOTAL
    std::int64_t total = 0;     // the last PROGRESS_TOTAL, 0 until one arrives
};

extern ProgressState progress;

void resetProgress();

// Applies one notice to `progress`. Returns the bar width to draw, or -1 when the notice draws
// nothing (PROGRESS_TOTAL, unknown codes).
int applyProgressNotice(const SDL_UserEvent& notice);

// The width for PROGRESS_BYTES: steps + received * (BAR_LENGTH - steps) / total in double
// precision, truncated toward zero; 0 while total is 0.
std::uint16_t byteBarWidth(const ProgressState& state);

// Draws the bar `width` pixels wide with the two separators on top and refreshes the strip only.
void drawProgressBar(int width);

// Handles a user event the loop has taken from the queue, a progress notice or a caption notice,
// together with every user event already queued behind it, and then draws the bar once: a fast
// transfer queues notices far faster than the window could redraw for each of them. Drawing never
// erases, so the widest bar of the batch is what each drawing in turn would have left. `channel`
// is the one the worker queues through: each event taken makes room in it, and a caption notice
// sets its queued captions. Without one (events posted by hand) caption notices set nothing.
void handleProgressNotice(const SDL_Event& event, QueuedWindowChannel* channel = nullptr);

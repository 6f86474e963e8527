/*
 * Applies queued user events to the shared `progress` counters and turns a whole batch of them
 * into a single redraw. handleProgressNotice takes events off SDL's queue, has each counter notice
 * update `progress` and yield a width, and passes the new counters on to the status line. Captions
 * and the summary go through the channel instead. The bar is drawn after the last event of the
 * batch, then the status line.
 */
#include "ui/progress.h"

#include <algorithm>
#include <cstdint>

#include "ui/status_view.h"
#include "ui/window.h"
#include "ui/window_channel.h"
#include "update/update_channel.h"

namespace {
// Bounded, so that clicks queued behind a flood of notices are served soon.
constexpr int kBatchLimit = 1024;
}  // namespace

ProgressState progress;

void resetProgress() {
    progress = ProgressState{};
}

// With 9 steps, 50 of 100 bytes received gives 9 + 50 * 230 / 100 = 124. Steps take their pixels
// first and the bytes share what is left of BAR_LENGTH.
std::uint16_t byteBarWidth(const ProgressState& state) {
    if (state.total == 0) return 0;
    double x = static_cast<double>(state.steps) +
               static_cast<double>(state.received) * static_cast<double>(BAR_LENGTH - state.steps) /
                   static_cast<double>(state.total);
    // Out of the 32-bit range (or not a number) draws nothing rather than wrapping.
    if (!(x > -2147483649.0 && x < 2147483648.0)) return 0;
    auto truncated = static_cast<std::int32_t>(x);
    return static_cast<std::uint16_t>(truncated);
}

int applyProgressNotice(const SDL_UserEvent& notice) {
    auto value = static_cast<std::int64_t>(reinterpret_cast<std::intptr_t>(notice.data1));
    switch (notice.code) {
    case PROGRESS_BYTES:
        progress.received += value;
        return byteBarWidth(progress);
    case PROGRESS_TOTAL:
        progress.total = value;
        // Bytes are counted against the new total only; the steps already made keep their pixels.
        progress.received = 0;
        return -1;
    case PROGRESS_STEP:
        progress.steps += 1;
        return static_cast<std::uint16_t>(progress.steps);
    default:
        return -1;
    }
}

void drawProgressBar(int width) {
    if (screen == nullptr) return;
    // SDL clips both rectangles: a width past the image draws the whole image and nothing
    // lands beyond the window's edge.
    SDL_Rect barSource{0, 0, static_cast<Uint16>(width), 27};
    SDL_Rect barPlace{15, 268, 0, 0};
    // The separators must be blitted after this, since the bar passes under both of them.
    if (barImage != nullptr && width > 0) SDL_BlitSurface(barImage, &barSource, screen, &barPlace);
    if (sepImage != nullptr) {
        SDL_Rect leftSource{0, 0, 5, 35};
        SDL_Rect leftPlace{52, 263, 0, 0};
        SDL_BlitSurface(sepImage, &leftSource, screen, &leftPlace);
        SDL_Rect rightSource{7, 0, 5, 35};
        SDL_Rect rightPlace{212, 263, 0, 0};
        SDL_BlitSurface(sepImage, &rightSource, screen, &rightPlace);
    }
    SDL_UpdateRect(screen, 0, 265, 270, 32);
}

void handleProgressNotice(const SDL_Event& first, QueuedWindowChannel* channel) {
    // Stays -1 when no notice asks for drawing. A width of 0 still draws, but only the separators.
    int widest = -1;
    bool ended = false;
    SDL_Event event = first;
    for (int handled = 0;;) {
        if (channel != nullptr) channel->noticeTaken();
        if (event.user.code == CAPTION_NOTICE) {
            if (channel != nullptr) channel->applyQueuedCaptions();
        } else if (event.user.code == SUMMARY_NOTICE) {
            if (channel != nullptr) channel->applyQueuedSummary();
            ended = true;
        } else {
            widest = std::max(widest, applyProgressNotice(event.user));
            // Must follow applyProgressNotice, so that the status line gets counters which include
            // this notice.
            statusNotice(event.user.code, static_cast<std::int64_t>(reinterpret_cast<std::intptr_t>(event.user.data1)),
                         progress.received, progress.total);
        }
        // Tested before the next event is fetched: fetching removes it from the queue, so stopping
        // afterwards would lose it.
        if (++handled == kBatchLimit) break;
        // The mask takes user events only, so clicks and close requests stay queued for the event
        // loop.
        if (SDL_PeepEvents(&event, 1, SDL_GETEVENT, SDL_EVENTMASK(SDL_USEREVENT)) <= 0) break;
    }
    if (widest >= 0) drawProgressBar(widest);
    drawStatus(ended);
}

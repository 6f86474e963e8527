#include "ui/event_loop.h"

#include <algorithm>

#include "platform/platform.h"
#include "shell/app_state.h"
#include "shell/debug_log.h"
#include "shell/post_install.h"
#include "ui/buttons.h"
#include "ui/progress.h"
#include "ui/window_channel.h"
#include "update/worker.h"

namespace {

constexpr int kBatchLimit = 1024;

void redrawBackground() {
    if (screen == nullptr) return;
    SDL_BlitSurface(bgImage, nullptr, screen, nullptr);
    SDL_Flip(screen);
}

void pressUpdate() {
    logLine("Update Pressed");
    resetProgress();
    redrawBackground();
    stopWorker();
    // Only now: a worker walking the tree moves the current directory until it has ended.
    platform::changeDir(programDir);
    startWorker();
}

void pressStop() {
    logLine("Stop Pressed");
    resetProgress();
    redrawBackground();
    stopWorker();
    platform::changeDir(programDir);
}

// Applies this notice and every user event queued behind it, then draws the bar once: a fast
// transfer queues notices far faster than the window could redraw for each of them. Drawing
// never erases, so the widest bar of the batch is what each drawing in turn would have left.
void handleUserEvents(const SDL_Event& first) {
    int widest = -1;
    SDL_Event event = first;
    // Bounded, so that clicks queued behind a flood of notices are served soon.
    for (int handled = 0;;) {
        noticeTaken();
        if (event.user.code == CAPTION_NOTICE)
            applyQueuedCaptions();
        else
            widest = std::max(widest, applyProgressNotice(event.user));
        if (++handled == kBatchLimit) break;
        if (SDL_PeepEvents(&event, 1, SDL_GETEVENT, SDL_EVENTMASK(SDL_USEREVENT)) <= 0) break;
    }
    if (widest >= 0) drawProgressBar(widest);
}

}  // namespace

bool dispatchEvent(const SDL_Event& event) {
    switch (event.type) {
    case SDL_MOUSEBUTTONUP:
        switch (hitTest(event.button.x, event.button.y)) {
        case Button::Update:
            pressUpdate();
            return true;
        case Button::Stop:
            pressStop();
            return true;
        case Button::Exit:
            logLine("Exit Pressed");
            return runPostInstall() != 0;
        case Button::None:
            return true;
        }
        return true;
    case SDL_QUIT:
        return runPostInstall() != 0;
    case SDL_USEREVENT:
        handleUserEvents(event);
        return true;
    default:
        return true;
    }
}

void runEventLoop() {
    bool keepRunning = true;
    while (keepRunning) {
        SDL_Event event;
        if (SDL_WaitEvent(&event) == 0) {
            // Nothing more will ever arrive: end the way a close request does.
            logLine(std::string("runEventLoop: waiting for events failed: ") + SDL_GetError());
            runPostInstall();
            return;
        }
        keepRunning = dispatchEvent(event);
    }
}

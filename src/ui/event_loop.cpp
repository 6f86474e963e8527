/*
 * Turns SDL events on the main thread into worker commands and redraws. runEventLoop blocks for an
 * event and hands it to dispatchEvent, whose false return ends the loop. Button releases are
 * resolved by hitTest, and user events go to handleProgressNotice with the channel. Both ways out,
 * Exit and a close request, pass through leave.
 */
#include "ui/event_loop.h"

#include <string>

#include "base/debug_log.h"
#include "base/log_texts.h"
#include "ui/buttons.h"
#include "ui/progress.h"
#include "ui/status_view.h"
#include "ui/window.h"
#include "update/worker.h"

namespace {

void pressUpdate(Worker* worker) {
    logLine(LOG_UPDATE_PRESSED);
    resetProgress();
    redrawBackground();
    resetStatus();
    if (worker != nullptr) {
        // Stopping first means a press during a run starts over instead of adding a second run.
        worker->stop();
        worker->start();
    }
}

// The V key: the files checked against the release installed, the bar counting the bytes read.
// A key rather than a fourth button, so that the window stays as it is drawn.
void pressVerify(Worker* worker) {
    logLine(LOG_VERIFY_PRESSED);
    resetProgress();
    redrawBackground();
    resetStatus();
    if (worker != nullptr) {
        worker->stop();
        worker->startVerify();
    }
}

void pressStop(Worker* worker) {
    logLine(LOG_STOP_PRESSED);
    resetProgress();
    redrawBackground();
    if (worker != nullptr) worker->stop();
    showStopped();
    drawStatus(true);
}

// True keeps the loop running: an onExit result of 1 refuses the exit, 0 allows it. An empty
// onExit is tested first, since calling it would throw, and gives false.
bool leave(const LoopParts& parts) {
    return parts.onExit && parts.onExit() != 0;
}

}  // namespace

bool dispatchEvent(const SDL_Event& event, const LoopParts& parts) {
    switch (event.type) {
    case SDL_MOUSEBUTTONUP:
        // The mouse button is not checked, so a right-click release at (100, 90) also presses
        // Update.
        switch (hitTest(event.button.x, event.button.y)) {
        case Button::Update:
            if ((SDL_GetModState() & KMOD_SHIFT) != 0 && parts.onRestore) {
                logStep(step::runEventLoop, "Update pressed with Shift: putting the previous release back");
                resetProgress();
                redrawBackground();
                resetStatus();
                parts.onRestore();
                return true;
            }
            pressUpdate(parts.worker);
            return true;
        case Button::Stop:
            pressStop(parts.worker);
            return true;
        case Button::Exit:
            logLine(LOG_EXIT_PRESSED);
            return leave(parts);
        case Button::None:
            return true;
        }
        return true;
    case SDL_KEYDOWN:
        // The keysym ignores modifiers, so Shift+V verifies too.
        if (event.key.keysym.sym == SDLK_v) pressVerify(parts.worker);
        return true;
    case SDL_QUIT:
        return leave(parts);
    case SDL_USEREVENT:
        handleProgressNotice(event, parts.channel);
        return true;
    default:
        return true;
    }
}

void runEventLoop(const LoopParts& parts) {
    bool keepRunning = true;
    while (keepRunning) {
        SDL_Event event;
        if (SDL_WaitEvent(&event) == 0) {
            // Nothing more will ever arrive: end the way a close request does.
            logStep(step::runEventLoop, std::string("waiting for events failed: ") + SDL_GetError());
            // The result is dropped: even a refused exit must end here, as no later event could
            // ask again.
            leave(parts);
            return;
        }
        keepRunning = dispatchEvent(event, parts);
    }
}

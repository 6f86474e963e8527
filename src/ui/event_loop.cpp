#include "ui/event_loop.h"

#include <string>

#include "base/debug_log.h"
#include "ui/buttons.h"
#include "ui/progress.h"
#include "ui/window.h"
#include "update/worker.h"

namespace {

void pressUpdate() {
    logLine("Update Pressed");
    resetProgress();
    redrawBackground();
    stopWorker();
    startWorker();
}

void pressStop() {
    logLine("Stop Pressed");
    resetProgress();
    redrawBackground();
    stopWorker();
}

bool leave(ExitAction onExit) {
    return onExit != nullptr && onExit() != 0;
}

}  // namespace

bool dispatchEvent(const SDL_Event& event, ExitAction onExit) {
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
            return leave(onExit);
        case Button::None:
            return true;
        }
        return true;
    case SDL_QUIT:
        return leave(onExit);
    case SDL_USEREVENT:
        handleProgressNotice(event);
        return true;
    default:
        return true;
    }
}

void runEventLoop(ExitAction onExit) {
    bool keepRunning = true;
    while (keepRunning) {
        SDL_Event event;
        if (SDL_WaitEvent(&event) == 0) {
            // Nothing more will ever arrive: end the way a close request does.
            logLine(std::string("runEventLoop: waiting for events failed: ") + SDL_GetError());
            leave(onExit);
            return;
        }
        keepRunning = dispatchEvent(event, onExit);
    }
}

// The main thread's loop for the program's whole life once the window is up.
#pragma once

#include <SDL.h>

#include <functional>

class QueuedWindowChannel;
class Worker;

// What the loop acts on, made and owned by the composition root.
struct LoopParts {
    // What Update and Stop start and stop; without one they only log and redraw.
    Worker* worker = nullptr;
    // The channel the worker queues through; without one (events posted by hand) caption notices
    // set nothing.
    QueuedWindowChannel* channel = nullptr;
    // What Exit and a close request do before the loop ends (stopping the update, launching the
    // post-install script); the loop ends when it returns 0. Without one they simply end the loop.
    std::function<int()> onExit;
    // What Update pressed with Shift held does: the release before the last update put back.
    // Without one it is a plain Update.
    std::function<void()> onRestore;
};

// Waits for window events and dispatches them until Exit or a close request. Main thread.
void runEventLoop(const LoopParts& parts);

// Handles one event; returns false when the loop must end.
bool dispatchEvent(const SDL_Event& event, const LoopParts& parts = {});

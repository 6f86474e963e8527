// The main thread's loop for the program's whole life once the window is up.
#pragma once

#include <SDL.h>

// What Exit and a close request do before the loop ends: the caller's shutdown step (stopping the
// update, launching the post-install script). The loop ends when it returns 0.
using ExitAction = int (*)();

// Waits for window events and dispatches them until Exit or a close request. Main thread.
void runEventLoop(ExitAction onExit);

// Handles one event; returns false when the loop must end. Without an exit action, Exit and a
// close request simply end the loop.
bool dispatchEvent(const SDL_Event& event, ExitAction onExit = nullptr);

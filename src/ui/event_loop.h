// The main thread's loop for the program's whole life once the window is up.
#pragma once

#include <SDL.h>

// Waits for window events and dispatches them until Exit or a close request. Main thread.
void runEventLoop();

// Handles one event; returns false when the loop must end.
bool dispatchEvent(const SDL_Event& event);

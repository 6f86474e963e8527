// The window and its three images. Created by start-up on the main thread before any worker
// exists; drawn on by the main thread only.
#pragma once

#include <SDL.h>

extern SDL_Surface* screen;
extern SDL_Surface* bgImage;
extern SDL_Surface* barImage;
extern SDL_Surface* sepImage;

// Sets the icon "bin/vuzep.sys", opens the 270 x 300 window at 16 bits per pixel, loads
// "bin/bg.sys", "bin/bar.sys" and "bin/sep.sys" (a missing image is no error: bgImage and the
// others stay null) and draws the background. Returns false when the window cannot be opened.
bool openWindow();

// Draws the whole background again, which erases the bar. Does nothing without a window.
void redrawBackground();

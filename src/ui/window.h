// The window and its three images. Created by start-up on the main thread before any worker
// exists; drawn on by the main thread only.
#pragma once

#include <SDL.h>

extern SDL_Surface* screen;
extern SDL_Surface* bgImage;
extern SDL_Surface* barImage;
extern SDL_Surface* sepImage;

// The status line's font, shipped beside the images.
inline constexpr const char* STATUS_FONT_FILE = "bin/font.ttf";

// Sets the icon "bin/vuzep.sys", opens the 270 x 300 window at 16 bits per pixel, loads
// "bin/bg.sys", "bin/bar.sys" and "bin/sep.sys" (a missing image is no error: bgImage and the
// others stay null), with the background the status line's font (one log line when it cannot be
// opened: the window then has no status line) and draws the background. Returns false when the window cannot be opened.
bool openWindow();

// Draws the whole background again, which erases the bar. Does nothing without a window.
void redrawBackground();

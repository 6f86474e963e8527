#include "ui/window.h"

#include <string>

#include "base/debug_log.h"
#include "base/log_texts.h"
#include "ui/status_line.h"

SDL_Surface* screen = nullptr;
SDL_Surface* bgImage = nullptr;
SDL_Surface* barImage = nullptr;
SDL_Surface* sepImage = nullptr;

bool openWindow() {
    // The icon must be set before the video mode for it to take effect.
    SDL_Surface* icon = SDL_LoadBMP("bin/vuzep.sys");
    if (icon != nullptr) {
        SDL_WM_SetIcon(icon, nullptr);
        SDL_FreeSurface(icon);
    }
    screen = SDL_SetVideoMode(270, 300, 16, 0);
    if (screen == nullptr) return false;

    bgImage = SDL_LoadBMP("bin/bg.sys");
    barImage = SDL_LoadBMP("bin/bar.sys");
    sepImage = SDL_LoadBMP("bin/sep.sys");
    // Without the background there is no window body to hold a status line.
    std::string why;
    if (bgImage != nullptr && !openStatusFont(STATUS_FONT_FILE, why)) logStep(step::openWindow, "no status line: " + why);
    redrawBackground();
    return true;
}

void redrawBackground() {
    if (screen == nullptr) return;
    SDL_BlitSurface(bgImage, nullptr, screen, nullptr);
    SDL_Flip(screen);
}

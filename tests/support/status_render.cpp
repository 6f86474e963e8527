// Draws what the window's status line would show for a text onto a copy of the background and
// saves the window as a BMP, for the system tests to compare a real window's band with.
//     upd_status_render BG.sys FONT.ttf OUT.bmp TEXT
// Exits 1 when an argument is missing or a file cannot be read or written.
#include <SDL.h>

#include <cstdio>
#include <string>

#include "ui/status_line.h"

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: upd_status_render BG.sys FONT.ttf OUT.bmp TEXT\n");
        return 1;
    }
    if (SDL_Init(0) != 0) return 1;
    SDL_Surface* background = SDL_LoadBMP(argv[1]);
    std::string why;
    if (background == nullptr || !openStatusFont(argv[2], why)) {
        std::fprintf(stderr, "upd_status_render: %s\n", background == nullptr ? SDL_GetError() : why.c_str());
        return 1;
    }
    // As deep as the window: the text is blended onto the same 16-bit pixels.
    SDL_Surface* window = SDL_CreateRGBSurface(SDL_SWSURFACE, 270, 300, 16, 0xF800, 0x07E0, 0x001F, 0);
    SDL_BlitSurface(background, nullptr, window, nullptr);
    drawStatusLines(window, background, wrapToWidth(argv[4], kStatusBand.w, kStatusLines, statusTextWidth));
    int status = SDL_SaveBMP(window, argv[3]) == 0 ? 0 : 1;
    SDL_FreeSurface(window);
    SDL_FreeSurface(background);
    closeStatusFont();
    SDL_Quit();
    return status;
}

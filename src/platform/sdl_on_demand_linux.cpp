// SDL and SDL_ttf, loaded when the program first calls one of their functions rather than when it
// starts. Debian's SDL 1.2 is sdl12-compat, which loads SDL 2 and, through it, X11, Wayland,
// PulseAudio, ALSA, D-Bus and their libraries, some fifty in all, as soon as it is loaded itself:
// at every start, also of --no-window and --check, which never open a window. That was about
// 5 ms of a 50 ms no-op run on loopback. Linked in its place on Linux, this file defines the
// functions of SDL's API that the program calls, each handing on to the library's own, which it
// looks up once (dlopen, dlsym) on the first call.
//
// When a library cannot be loaded, SDL_Init and TTF_Init fail as they fail for any other reason,
// SDL_GetError saying why, and TTF_WasInit says no; the program then stops with its alert (no
// window) or goes on without the status line. Any other function of a library that is missing
// ends the process with the reason on stderr: the program calls none before SDL_Init succeeded,
// except --version, which names SDL's version. Any thread; the first call loads the library once
// for all of them.
#include <SDL.h>
#include <SDL_thread.h>
#include <SDL_ttf.h>
#include <dlfcn.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>

#include "platform/platform.h"

namespace {

struct Library {
    void* handle = nullptr;
    std::string problem;  // why it could not be loaded
};

Library open(const char* name) {
    Library library;
    // Global, as if linked: SDL_ttf finds SDL's functions in the library loaded before it.
    library.handle = dlopen(name, RTLD_NOW | RTLD_GLOBAL);
    if (library.handle == nullptr) {
        const char* why = dlerror();
        library.problem = std::string("cannot load ") + name + ": " + (why != nullptr ? why : "unknown reason");
    }
    return library;
}

// Whether a library was asked for at all: what only ends or asks about its work loads nothing.
std::atomic<bool> sdlAsked{false};
std::atomic<bool> ttfAsked{false};

const Library& sdl() {
    sdlAsked = true;
    static const Library library = open(UPD_SDL_LIBRARY);
    return library;
}

const Library& ttf() {
    ttfAsked = true;
    // SDL_ttf needs SDL's functions: SDL first.
    static const Library library = sdl().handle != nullptr ? open(UPD_SDL_TTF_LIBRARY) : sdl();
    return library;
}

void* symbol(const Library& library, const char* name) {
    void* found = library.handle != nullptr ? dlsym(library.handle, name) : nullptr;
    if (found == nullptr) {
        std::fprintf(stderr, "upd: %s\n",
                     (library.problem.empty() ? std::string("no ") + name + " in SDL" : library.problem).c_str());
        std::fflush(stderr);
        platform::exitFailure();
    }
    return found;
}

// The library's own function of the same name, looked up at its first call.
#define REAL(library, name)                                                                  \
    static const auto real = reinterpret_cast<decltype(&name)>(symbol(library(), #name));

// Why the latest load failed, for SDL_GetError while SDL itself is not there.
std::mutex problemLock;
std::string problemText;

void noteProblem(const std::string& text) {
    std::lock_guard<std::mutex> hold(problemLock);
    problemText = text;
}

}  // namespace

extern "C" {

int SDL_Init(Uint32 flags) {
    if (sdl().handle == nullptr) {
        noteProblem(sdl().problem);
        return -1;
    }
    REAL(sdl, SDL_Init);
    return real(flags);
}

char* SDL_GetError(void) {
    if (sdl().handle == nullptr) {
        static char text[512];
        std::lock_guard<std::mutex> hold(problemLock);
        std::snprintf(text, sizeof text, "%s", problemText.c_str());
        return text;
    }
    REAL(sdl, SDL_GetError);
    return real();
}

void SDL_Quit(void) {
    // Nothing was started if nothing was loaded: no reason to load SDL now.
    if (!sdlAsked || sdl().handle == nullptr) return;
    REAL(sdl, SDL_Quit);
    real();
}

const SDL_version* SDL_Linked_Version(void) {
    REAL(sdl, SDL_Linked_Version);
    return real();
}

SDL_Surface* SDL_SetVideoMode(int width, int height, int bpp, Uint32 flags) {
    REAL(sdl, SDL_SetVideoMode);
    return real(width, height, bpp, flags);
}

SDL_Surface* SDL_GetVideoSurface(void) {
    REAL(sdl, SDL_GetVideoSurface);
    return real();
}

int SDL_Flip(SDL_Surface* screen) {
    REAL(sdl, SDL_Flip);
    return real(screen);
}

void SDL_UpdateRect(SDL_Surface* screen, Sint32 x, Sint32 y, Uint32 w, Uint32 h) {
    REAL(sdl, SDL_UpdateRect);
    real(screen, x, y, w, h);
}

int SDL_UpperBlit(SDL_Surface* src, SDL_Rect* srcrect, SDL_Surface* dst, SDL_Rect* dstrect) {
    REAL(sdl, SDL_UpperBlit);
    return real(src, srcrect, dst, dstrect);
}

void SDL_FreeSurface(SDL_Surface* surface) {
    REAL(sdl, SDL_FreeSurface);
    real(surface);
}

SDL_RWops* SDL_RWFromFile(const char* file, const char* mode) {
    REAL(sdl, SDL_RWFromFile);
    return real(file, mode);
}

SDL_Surface* SDL_LoadBMP_RW(SDL_RWops* src, int freesrc) {
    REAL(sdl, SDL_LoadBMP_RW);
    return real(src, freesrc);
}

void SDL_WM_SetCaption(const char* title, const char* icon) {
    REAL(sdl, SDL_WM_SetCaption);
    real(title, icon);
}

void SDL_WM_SetIcon(SDL_Surface* icon, Uint8* mask) {
    REAL(sdl, SDL_WM_SetIcon);
    real(icon, mask);
}

int SDL_WaitEvent(SDL_Event* event) {
    REAL(sdl, SDL_WaitEvent);
    return real(event);
}

SDLMod SDL_GetModState(void) {
    REAL(sdl, SDL_GetModState);
    return real();
}

int SDL_PushEvent(SDL_Event* event) {
    REAL(sdl, SDL_PushEvent);
    return real(event);
}

int SDL_PeepEvents(SDL_Event* events, int numevents, SDL_eventaction action, Uint32 mask) {
    REAL(sdl, SDL_PeepEvents);
    return real(events, numevents, action, mask);
}

Uint32 SDL_GetTicks(void) {
    REAL(sdl, SDL_GetTicks);
    return real();
}

void SDL_Delay(Uint32 ms) {
    REAL(sdl, SDL_Delay);
    real(ms);
}

SDL_Thread* SDL_CreateThread(int (*fn)(void*), void* data) {
    REAL(sdl, SDL_CreateThread);
    return real(fn, data);
}

void SDL_WaitThread(SDL_Thread* thread, int* status) {
    REAL(sdl, SDL_WaitThread);
    real(thread, status);
}

int TTF_Init(void) {
    if (ttf().handle == nullptr) {
        // Said through SDL's own error text, which TTF_GetError reads, when SDL is there.
        if (sdl().handle != nullptr) {
            using SetError = void (*)(const char*, ...);
            reinterpret_cast<SetError>(symbol(sdl(), "SDL_SetError"))("%s", ttf().problem.c_str());
        }
        noteProblem(ttf().problem);
        return -1;
    }
    REAL(ttf, TTF_Init);
    return real();
}

int TTF_WasInit(void) {
    if (!ttfAsked || ttf().handle == nullptr) return 0;
    REAL(ttf, TTF_WasInit);
    return real();
}

void TTF_Quit(void) {
    if (!ttfAsked || ttf().handle == nullptr) return;
    REAL(ttf, TTF_Quit);
    real();
}

TTF_Font* TTF_OpenFont(const char* file, int ptsize) {
    REAL(ttf, TTF_OpenFont);
    return real(file, ptsize);
}

void TTF_CloseFont(TTF_Font* font) {
    REAL(ttf, TTF_CloseFont);
    real(font);
}

int TTF_SizeUTF8(TTF_Font* font, const char* text, int* w, int* h) {
    REAL(ttf, TTF_SizeUTF8);
    return real(font, text, w, h);
}

SDL_Surface* TTF_RenderUTF8_Blended(TTF_Font* font, const char* text, SDL_Color fg) {
    REAL(ttf, TTF_RenderUTF8_Blended);
    return real(font, text, fg);
}

int TTF_FontLineSkip(const TTF_Font* font) {
    REAL(ttf, TTF_FontLineSkip);
    return real(font);
}

}  // extern "C"

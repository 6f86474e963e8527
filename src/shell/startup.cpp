/*
 * Takes the process from launch to a ready window and ends it again. startUp settles the current
 * directory first, because the images are opened by relative names, and then creates the curl
 * handle and the window. shutDown closes the log last, so that the steps before it can still be
 * logged.
 */
#include "shell/startup.h"

#include <cstdlib>
#include <string>

#include "platform/platform.h"
#include "shell/app_state.h"
#include "shell/config.h"
#include "shell/debug_log.h"
#include "shell/program_dir.h"
#include "ui/window_channel.h"
#include "update/transfer.h"
#include "update/worker.h"

namespace {

// Must not return: startUp goes on to use the handle it has just checked without another test.
[[noreturn]] void fail(const std::string& text) {
    platform::showAlert(text);
    platform::exitFailure();
}

// Missing images are no error: the program runs without that picture.
SDL_Surface* loadImage(const char* path) {
    return SDL_LoadBMP(path);
}

}  // namespace

void startUp(const char* argv0) {
    programDir = findProgramDir(argv0);
    if (programDir.empty()) programDir = platform::currentDir() + platform::kSeparator;
    platform::changeDir(programDir);
    platform::removeLeftovers();
    openLog("debug.log");

    if (SDL_Init(SDL_INIT_VIDEO) == -1) fail("Could not initialize SDL");
    logLine("SDL initialized");

    // curl_easy_init also does libcurl's global set-up if nothing has yet, which is not guaranteed
    // to be thread-safe, so it belongs before any worker.
    curlHandle = curl_easy_init();
    if (curlHandle == nullptr) fail("Could not initialize libcurl");
    logLine("curl initialized");

    // The icon must be set before the video mode for it to take effect.
    SDL_Surface* icon = loadImage("bin/vuzep.sys");
    if (icon != nullptr) {
        SDL_WM_SetIcon(icon, nullptr);
        SDL_FreeSurface(icon);
    }
    screen = SDL_SetVideoMode(270, 300, 16, 0);
    if (screen == nullptr) fail("Could not open window");

    bgImage = loadImage("bin/bg.sys");
    barImage = loadImage("bin/bar.sys");
    sepImage = loadImage("bin/sep.sys");
    // With no background picture the blit just returns an error, which is ignored.
    SDL_BlitSurface(bgImage, nullptr, screen, nullptr);
    SDL_Flip(screen);
    logLine("Window initialized");

    loadBaseUrl();
    logLine("All initialization OK");
}

void runWithoutWindow() {
    logLine("backgrund was not found - starting update");
    SDL_WM_SetCaption("Fatal error - starting autoupdate", nullptr);
    // Static, so the pointer handed over stays valid until the process exits.
    static DirectWindowChannel channel;
    setUpdateChannel(&channel);
    downloadThread(nullptr);
    std::exit(0);
}

void shutDown() {
    closeTransfers();
    curl_easy_cleanup(curlHandle);
    logLine("curl closed");
    SDL_Quit();
    logLine("SDL closed");
    closeLog();
    std::exit(0);
}

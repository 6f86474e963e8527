#include "shell/startup.h"

#include <cstdlib>
#include <string>

#include <SDL.h>
#include <curl/curl.h>

#include "platform/platform.h"
#include "shell/config.h"
#include "shell/debug_log.h"
#include "shell/program_dir.h"
#include "shell/publisher_key.h"
#include "ui/window.h"
#include "ui/window_channel.h"
#include "update/run_manifest.h"
#include "update/transfer.h"
#include "update/update_channel.h"
#include "update/worker.h"

namespace {

[[noreturn]] void fail(const std::string& text) {
    platform::showAlert(text);
    platform::exitFailure();
}

}  // namespace

void startUp(const char* argv0) {
    programDir = findProgramDir(argv0);
    if (programDir.empty()) programDir = platform::currentDir() + platform::kSeparator;
    platform::changeDir(programDir);
    openLog("debug.log");

    if (SDL_Init(SDL_INIT_VIDEO) == -1) fail("Could not initialize SDL");
    logLine("SDL initialized");

    curlHandle = curl_easy_init();
    if (curlHandle == nullptr) fail("Could not initialize libcurl");
    logLine("curl initialized");

    if (!openWindow()) fail("Could not open window");
    logLine("Window initialized");

    loadBaseUrl();
    // The key is the executable's, so the engine is handed it rather than linking it in.
    setPublisherKey(PUBLISHER_KEY);
    logLine("All initialization OK");
}

void runWithoutWindow() {
    logLine("backgrund was not found - starting update");
    SDL_WM_SetCaption("Fatal error - starting autoupdate", nullptr);
    static WindowlessChannel channel;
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

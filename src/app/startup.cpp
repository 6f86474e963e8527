#include "app/startup.h"

#include <cstdlib>
#include <string>

#include <SDL.h>
#include <curl/curl.h>

#include "platform/platform.h"
#include "base/config.h"
#include "base/debug_log.h"
#include "base/program_dir.h"
#include "app/publisher_key.h"
#include "ui/window.h"
#include "ui/window_channel.h"
#include "update/run_manifest.h"
#include "source/transfer.h"
#include "update/update_channel.h"
#include "update/worker.h"

namespace {

std::string lockProblem;

[[noreturn]] void fail(const std::string& text) {
    platform::showAlert(text);
    platform::exitFailure();
}

// One program directory has one running updater: two would share the log and every file they
// mirror. Called before anything in the directory is written.
void claimProgramDir() {
    platform::LockResult lock = platform::lockForLife(LOCK_FILE_NAME);
    if (lock == platform::LockResult::HeldElsewhere)
        fail("Another updater is already running in " + programDir + "; this one ends.");
    // A directory the user cannot write cannot be updated either; the window still opens.
    if (lock == platform::LockResult::Unavailable) lockProblem = platform::lastErrorText();
}

}  // namespace

void startUp(const char* argv0) {
    programDir = findProgramDir(platform::executablePath(), argv0);
    if (programDir.empty()) programDir = platform::currentDir() + platform::kSeparator;
    platform::changeDir(programDir);
    claimProgramDir();
    platform::removeLeftovers();
    openLog(LOG_FILE_NAME);
    if (!lockProblem.empty()) logLine("startUp: cannot lock " + std::string(LOCK_FILE_NAME) + ": " + lockProblem);

    // Without any display SDL would start on a driver that shows nothing and wait for ever;
    // SDL_VIDEODRIVER set on purpose (a headless run with "dummy") is the user's choice.
    if (!platform::windowCanBeShown() || SDL_Init(SDL_INIT_VIDEO) == -1) fail("Could not initialize SDL");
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
    // The connections are closed as at the window's exit, without its closing log lines.
    closeTransfers();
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

#include "app/startup.h"

#include <cstdlib>
#include <memory>
#include <string>

#include <SDL.h>

#include "app/post_install.h"
#include "app/publisher_key.h"
#include "app/tree_source.h"
#include "base/config.h"
#include "base/debug_log.h"
#include "base/program_dir.h"
#include "platform/platform.h"
#include "ui/event_loop.h"
#include "ui/window.h"
#include "update/download.h"

namespace {

[[noreturn]] void fail(const std::string& text) {
    platform::showAlert(text);
    platform::exitFailure();
}

// An archive put in place whose unpacking an earlier process did not see end (a crash, a kill, a
// power cut) looks current by its size and hash while its members may be the old release's or
// half written: it goes, so that the next update fetches it and unpacks it again.
void dropHalfUnpackedArchive(const std::string& name) {
    // Nothing but an archive is written down so; any other name is no record of this program's.
    if (isArchiveName(name) && platform::fileSize(name).has_value()) {
        if (!platform::removeFile(name)) {
            logLine("startUp: cannot remove " + name + ", which an earlier run did not finish unpacking: " +
                    platform::lastErrorText() + "; it goes at a later start");
            return;
        }
        logLine("startUp: removed " + name +
                ": an earlier run put it in place but did not finish unpacking it; the next update fetches it again");
    }
    platform::journalUnpackDone(name);
}

// A stop or a failure removes the temporary it was writing, a crash or a kill cannot: what an
// earlier process of this program left goes now, by its journal, and nothing else whatever its
// name. Only with the lock held, since the journal belongs to the one updater of the directory.
void removeLeftoverTemporaries() {
    platform::JournalOpening opening = platform::openTemporaryJournal(JOURNAL_FILE_NAME);
    for (const std::string& name : opening.removed) logLine("startUp: removed a leftover temporary file " + name);
    for (const std::string& name : opening.removedSetAside)
        logLine("startUp: removed a file the last update set aside while it was in use: " + name);
    for (const std::string& name : opening.removedKept)
        logLine("startUp: removed the part of " + name + " a stop kept more than " +
                std::to_string(platform::KEPT_PART_SECONDS / (24 * 3600)) + " days ago");
    for (const std::string& failure : opening.failed)
        logLine("startUp: cannot remove what an earlier run left: " + failure + "; it goes at a later start");
    for (const std::string& name : opening.unpackPending) dropHalfUnpackedArchive(name);
    if (!opening.problem.empty())
        logLine("startUp: cannot keep " + std::string(JOURNAL_FILE_NAME) + ": " + opening.problem +
                "; a crash will leave its temporary files behind");
}

}  // namespace

// One program directory has one running updater: two would share the log and every file they
// mirror. Called before anything in the directory is written.
void Program::claimProgramDir() {
    platform::LockResult lock = platform::lockForLife(LOCK_FILE_NAME);
    if (lock == platform::LockResult::HeldElsewhere)
        fail("Another updater is already running in " + programDir + "; this one ends.");
    // A directory the user cannot write cannot be updated either; the window still opens.
    if (lock == platform::LockResult::Unavailable) lockProblem_ = platform::lastErrorText();
}

// Every run the program makes: the base URL read at start-up, the keys the executable carries,
// the connections the build names, talking to the window through `channel`.
void Program::installUpdates(UpdateChannel& channel) {
    UpdateSetup setup;
    setup.config.publisherKey = PUBLISHER_KEY;
    setup.config.successorKey = SUCCESSOR_KEY;
    configureTree(setup.config, config_.baseUrl, config_.mirrorUrls);
    setup.config.source.pool.connections = UPD_CONNECTIONS;
    setup.sources = connections_.get();
    setup.channel = &channel;
    setup.stop = &workerStop_;
    worker_.setSetup(setup);
}

Program::Program(const char* argv0) {
    programDir = findProgramDir(platform::executablePath(), argv0);
    if (programDir.empty()) programDir = platform::currentDir() + platform::kSeparator;
    // Everything after this works in programDir: the lock, the log, every update. The one change
    // of the current directory in the program's life: every later call names its file by a path
    // from here.
    if (!platform::changeDir(programDir)) fail("Could not enter " + programDir + ": " + platform::lastErrorText());
    claimProgramDir();
    platform::removeLeftovers();
    openLog(LOG_FILE_NAME);
    if (!lockProblem_.empty()) logLine("startUp: cannot lock " + std::string(LOCK_FILE_NAME) + ": " + lockProblem_);
    if (lockProblem_.empty()) removeLeftoverTemporaries();

    // Without any display SDL would start on a driver that shows nothing and wait for ever;
    // SDL_VIDEODRIVER set on purpose (a headless run with "dummy") is the user's choice.
    if (!platform::windowCanBeShown() || SDL_Init(SDL_INIT_VIDEO) == -1) fail("Could not initialize SDL");
    logLine("SDL initialized");

    // The base URL's scheme decides which protocol's connections are made.
    config_ = loadConfig();
    // A URL the program would have to guess at is no URL to update from.
    if (!config_.problem.empty()) {
        logLine("startUp: " + config_.problem);
        fail("Cannot update: " + config_.problem);
    }
    connections_ = makeSources(config_.baseUrl);
    if (connections_ == nullptr) fail("Could not initialize libcurl");
    logLine("curl initialized");

    if (!openWindow()) fail("Could not open window");
    logLine("Window initialized");
    logLine("All initialization OK");
}

void Program::runWithWindow() {
    installUpdates(windowChannel_);
    LoopParts parts;
    parts.worker = &worker_;
    parts.channel = &windowChannel_;
    parts.onExit = [this] { return runPostInstall(worker_); };
    runEventLoop(parts);
}

void Program::runWithoutWindow() {
    logLine("backgrund was not found - starting update");
    SDL_WM_SetCaption("Fatal error - starting autoupdate", nullptr);
    installUpdates(windowlessChannel_);
    worker_.runHere();
    // The connections are closed as at the window's exit, without its closing log lines.
    connections_.reset();
    std::exit(0);
}

void Program::shutDown() {
    connections_.reset();
    logLine("curl closed");
    SDL_Quit();
    logLine("SDL closed");
    closeLog();
    std::exit(0);
}

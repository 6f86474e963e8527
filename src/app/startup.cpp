#include "app/startup.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include <SDL.h>

#include "app/post_install.h"
#include "app/publisher_key.h"
#include "app/tree_source.h"
#include "base/config.h"
#include "base/debug_log.h"
#include "base/log_texts.h"
#include "base/program_dir.h"
#include "platform/platform.h"
#include "ui/event_loop.h"
#include "ui/status_line.h"
#include "ui/window.h"
#include "update/check_run.h"
#include "update/previous_release.h"
#include "update/restore_previous.h"
#include "update/run_log.h"
#include "update/switch_recovery.h"

namespace {

bool windowless(Mode mode) {
    return mode == Mode::NoWindow || mode == Mode::Check || mode == Mode::RestorePrevious;
}

// Where the summary of a windowless run sends the reader: the log, or why there is none.
std::string whereTheLogIs() {
    std::string problem = logFileProblem();
    if (!problem.empty()) return std::string(LOG_FILE_NAME) + " could not be created in " + programDir + ": " + problem;
    return "see " + programDir + LOG_FILE_NAME;
}

// A stop or a failure removes the temporary it was writing, a crash or a kill cannot: what an
// earlier process of this program left goes now, by its journal, and nothing else whatever its
// name. Only with the lock held, since the journal belongs to the one updater of the directory.
void removeLeftoverTemporaries() {
    platform::JournalOpening opening = platform::openTemporaryJournal(JOURNAL_FILE_NAME);
    for (const std::string& name : opening.removed) logStep(step::startUp, "removed a leftover temporary file " + name);
    for (const std::string& name : opening.removedSetAside)
        logStep(step::startUp, "removed a file the last update set aside while it was in use: " + name);
    for (const std::string& name : opening.removedKept)
        logStep(step::startUp, "removed the part of " + name + " a stop kept more than " +
                                   std::to_string(platform::KEPT_PART_SECONDS / (24 * 3600)) + " days ago");
    for (const std::string& failure : opening.failed)
        logStep(step::startUp, "cannot remove what an earlier run left: " + failure + "; it goes at a later start");
    // A release half switched is made whole before anything else looks at the tree.
    settleLeftSwitch(opening.switchLeft);
    unpackLeftArchives(opening.unpackPending);
    if (!opening.problem.empty())
        logStep(step::startUp, "cannot keep " + std::string(JOURNAL_FILE_NAME) + ": " + opening.problem +
                "; a crash will leave its temporary files behind");
}

}  // namespace

// One program directory has one running updater: two would share the log and every file they
// mirror. Called before anything in the directory is written.
void Program::claimProgramDir() {
    platform::LockResult lock = platform::lockForLife(LOCK_FILE_NAME);
    if (lock == platform::LockResult::HeldElsewhere)
        failStart("Another updater is already running in " + programDir + "; this one ends.");
    // A directory the user cannot write cannot be updated either; the window still opens.
    if (lock == platform::LockResult::Unavailable) lockProblem_ = platform::lastErrorText();
}

void Program::failStart(const std::string& text) {
    if (!windowless(mode_)) {
        platform::showAlert(text);
        platform::exitFailure();
    }
    std::fprintf(stderr, "upd: %s\n", text.c_str());
    std::exit(mode_ == Mode::Check ? EXIT_INCOMPLETE : EXIT_CANNOT_START);
}

// Every run the program makes: the base URL read at start-up, the keys the executable carries,
// the connections the build names, talking to the window through `channel`.
UpdateSetup Program::setupFor(UpdateChannel& channel) {
    UpdateSetup setup;
    setup.config.publisherKey = PUBLISHER_KEY;
    setup.config.successorKey = SUCCESSOR_KEY;
    configureTree(setup.config, config_.baseUrl, config_.mirrorUrls);
    setup.config.source.pool.connections = UPD_CONNECTIONS;
    setup.config.source.addedCaFile = config_.caFile;
    setup.sources = connections_.get();
    setup.channel = &channel;
    setup.stop = &workerStop_;
    return setup;
}

void Program::installUpdates(UpdateChannel& channel) {
    worker_.setSetup(setupFor(channel));
}

Program::Program(const char* argv0, Mode mode) : mode_(mode), console_(stderr, platform::isTerminal(stderr)) {
    programDir = findProgramDir(platform::executablePath(), argv0);
    if (programDir.empty()) programDir = platform::currentDir() + platform::kSeparator;
    // Everything after this works in programDir: the lock, the log, every update. The one change
    // of the current directory in the program's life: every later call names its file by a path
    // from here.
    if (!platform::changeDir(programDir)) failStart("Could not enter " + programDir + ": " + platform::lastErrorText());
    claimProgramDir();
    if (mode_ != Mode::Check) platform::removeLeftovers();
    openLog(LOG_FILE_NAME);
    if (!lockProblem_.empty()) logStep(step::startUp, "cannot lock " + std::string(LOCK_FILE_NAME) + ": " + lockProblem_);
    if (mode_ == Mode::NoWindow && !lockProblem_.empty())
        failStart("cannot update " + programDir + ": " + LOCK_FILE_NAME + " cannot be written: " + lockProblem_);
    // A check too, where an earlier run left a journal: what it compares must be one release,
    // not the half of a switch. Where there is none it writes none.
    bool journalLeft = platform::fileSize(JOURNAL_FILE_NAME).value_or(0) > 0;
    if (lockProblem_.empty() && (mode_ != Mode::Check || journalLeft)) removeLeftoverTemporaries();

    if (windowless(mode_))
        logStep(step::startUp, std::string("no window (") +
                (mode_ == Mode::Check ? "--check" : mode_ == Mode::NoWindow ? "--no-window" : "--restore-previous") + ")");
    else
        startWindow();

    // The base URL's scheme decides which protocol's connections are made.
    config_ = loadConfig();
    // A URL the program would have to guess at is no URL to update from.
    if (!config_.problem.empty()) {
        logStep(step::startUp, config_.problem);
        failStart("Cannot update: " + config_.problem);
    }
    connections_ = makeSources(config_.baseUrl);
    if (connections_ == nullptr) failStart("Could not initialize libcurl");
    logLine(LOG_CURL_INITIALIZED);

    if (!windowless(mode_)) {
        if (!openWindow()) failStart("Could not open window");
        logLine(LOG_WINDOW_INITIALIZED);
    }
    logLine(LOG_ALL_INITIALIZATION_OK);
}

void Program::startWindow() {
    // Without any display SDL would start on a driver that shows nothing and wait for ever;
    // SDL_VIDEODRIVER set on purpose (a headless run with "dummy") is the user's choice.
    if (!platform::windowCanBeShown() || SDL_Init(SDL_INIT_VIDEO) == -1) failStart("Could not initialize SDL");
    logLine(LOG_SDL_INITIALIZED);
}

void Program::runWithWindow() {
    installUpdates(windowChannel_);
    LoopParts parts;
    parts.worker = &worker_;
    parts.channel = &windowChannel_;
    parts.onExit = [this] { return runPostInstall(worker_); };
    parts.onRestore = [this] { restoreFromWindow(); };
    runEventLoop(parts);
}

void Program::runWithoutWindow() {
    logLine(LOG_BACKGROUND_MISSING);
    SDL_WM_SetCaption(CAPTION_BACKGROUND_MISSING, nullptr);
    // The user put the release before back: no update of its own undoes that.
    if (pinnedToPrevious()) {
        logStep(step::startUp, "the previous release was put back; no update runs until Update or upd --no-window");
        std::exit(0);
    }
    installUpdates(windowlessChannel_);
    worker_.runHere();
    // The connections are closed as at the window's exit, without its closing log lines.
    connections_.reset();
    std::exit(0);
}

void Program::runUpdateOnConsole() {
    installUpdates(console_);
    int errors = worker_.runHere();
    // As at Exit: the script runs whatever the run met, if it proves authentic.
    runPostInstall(worker_);
    if (errors == 0) {
        console_.finish("upd: up to date");
        endWindowless(EXIT_UP_TO_DATE);
    }
    console_.finish("upd: update incomplete: " + std::to_string(errors) + (errors == 1 ? " error" : " errors") +
                    "; " + whereTheLogIs());
    endWindowless(EXIT_INCOMPLETE);
}

void Program::runCheck() {
    UpdateSetup setup = setupFor(console_);
    CheckResult result = checkForUpdate(setup.config, *setup.sources, console_, *setup.stop);
    if (result.errors != 0) {
        console_.finish("upd: the check failed; " + whereTheLogIs());
        endWindowless(EXIT_INCOMPLETE);
    }
    console_.finish("");
    if (result.files == 0) {
        std::printf("upd: up to date\n");
        endWindowless(EXIT_UP_TO_DATE);
    }
    std::printf("upd: an update is waiting: %lld files, %lld bytes\n", static_cast<long long>(result.files),
                static_cast<long long>(result.bytes));
    endWindowless(EXIT_UPDATE_WAITING);
}

void Program::runRestore() {
    RunLog log(console_, workerStop_);
    if (restorePreviousRelease(log)) {
        console_.finish("upd: the previous release is back; it stays until an update");
        endWindowless(EXIT_UP_TO_DATE);
    }
    console_.finish("upd: nothing was put back; " + whereTheLogIs());
    endWindowless(EXIT_INCOMPLETE);
}

void Program::restoreFromWindow() {
    worker_.stop();
    RunLog log(windowChannel_, workerStop_);
    bool back = restorePreviousRelease(log);
    windowChannel_.caption(back ? CAPTION_PREVIOUS_RESTORED : CAPTION_UPDATE_INCOMPLETE);
    windowChannel_.flush();
}

void Program::endWindowless(int status) {
    std::fflush(stdout);
    connections_.reset();
    logLine(LOG_CURL_CLOSED);
    closeLog();
    std::exit(status);
}

void Program::shutDown() {
    connections_.reset();
    logLine(LOG_CURL_CLOSED);
    closeStatusFont();
    SDL_Quit();
    logLine(LOG_SDL_CLOSED);
    closeLog();
    std::exit(0);
}

#include "app/startup.h"

#include <algorithm>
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
#include "platform/metered_link.h"
#include "platform/platform.h"
#include "ui/event_loop.h"
#include "ui/status_line.h"
#include "ui/window.h"
#include "update/check_run.h"
#include "update/download.h"
#include "update/previous_release.h"
#include "update/restore_previous.h"
#include "update/run_log.h"
#include "update/switch_recovery.h"
#include "update/verify_tree.h"

namespace {

bool windowless(Mode mode) {
    return mode == Mode::NoWindow || mode == Mode::Check || mode == Mode::Verify || mode == Mode::Repair ||
           mode == Mode::RestorePrevious;
}

// The modes that only look at the tree: they leave what earlier runs left for the next update.
bool looksOnly(Mode mode) {
    return mode == Mode::Check || mode == Mode::Verify;
}

const char* optionWord(Mode mode) {
    switch (mode) {
    case Mode::Check: return "--check";
    case Mode::Verify: return "--verify";
    case Mode::Repair: return "--repair";
    case Mode::RestorePrevious: return "--restore-previous";
    default: return "--no-window";
    }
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
    setup.config.localCopies = config_.localCopies;
    setup.config.source.pool.connections = UPD_CONNECTIONS;
    setup.config.source.addedCaFile = config_.caFile;
    setup.config.source.maxBytesPerSecond = maxBytesPerSecond_;
    if (maxBytesPerSecond_ != 0) {
        // Under a cap each connection gets its share of it: the least rate a link must move to
        // count as alive is judged against that share, not against an open link.
        PoolConfig& pool = setup.config.source.pool;
        std::uint64_t share = maxBytesPerSecond_ / static_cast<std::uint64_t>(4 * std::max(1, pool.connections));
        pool.minimumBytesPerSecond = static_cast<int>(std::min<std::uint64_t>(
            static_cast<std::uint64_t>(pool.minimumBytesPerSecond), std::max<std::uint64_t>(1, share)));
    }
    setup.sources = connections_.get();
    setup.channel = &channel;
    setup.stop = &workerStop_;
    return setup;
}

void Program::installUpdates(UpdateChannel& channel, bool attended) {
    UpdateSetup setup = setupFor(channel);
    setup.config.attended = attended;
    worker_.setSetup(setup);
}

Program::Program(const char* argv0, const CommandLine& line)
    : mode_(line.mode), console_(stderr, platform::isTerminal(stderr)) {
    programDir = findProgramDir(platform::executablePath(), argv0);
    if (programDir.empty()) programDir = platform::currentDir() + platform::kSeparator;
    // Everything after this works in programDir: the lock, the log, every update. The one change
    // of the current directory in the program's life: every later call names its file by a path
    // from here.
    if (!platform::changeDir(programDir)) failStart("Could not enter " + programDir + ": " + platform::lastErrorText());
    claimProgramDir();
    if (!looksOnly(mode_)) platform::removeLeftovers();
    openLog(LOG_FILE_NAME);
    if (!lockProblem_.empty()) logStep(step::startUp, "cannot lock " + std::string(LOCK_FILE_NAME) + ": " + lockProblem_);
    if ((mode_ == Mode::NoWindow || mode_ == Mode::Repair) && !lockProblem_.empty())
        failStart("cannot update " + programDir + ": " + LOCK_FILE_NAME + " cannot be written: " + lockProblem_);
    // A look too, where an earlier run left a journal: what it compares must be one release, not
    // the half of a switch. Where there is none it writes none.
    bool journalLeft = platform::fileSize(JOURNAL_FILE_NAME).value_or(0) > 0;
    if (lockProblem_.empty() && (!looksOnly(mode_) || journalLeft)) removeLeftoverTemporaries();

    if (windowless(mode_))
        logStep(step::startUp, std::string("no window (") + optionWord(mode_) + ")");
    else
        startWindow();
    // A check of the files against the release kept here asks no server: a bad or missing
    // bin/host.ini is no reason not to answer.
    if (mode_ == Mode::Verify) {
        logLine(LOG_ALL_INITIALIZATION_OK);
        return;
    }

    // The base URL's scheme decides which protocol's connections are made.
    config_ = loadConfig();
    // A URL the program would have to guess at is no URL to update from.
    if (!config_.problem.empty()) {
        logStep(step::startUp, config_.problem);
        failStart("Cannot update: " + config_.problem);
    }
    settings_ = loadSettings();
    if (!settings_.problem.empty()) {
        logStep(step::startUp, settings_.problem);
        failStart("Cannot update: " + settings_.problem);
    }
    maxBytesPerSecond_ = line.maxBytesPerSecond != 0 ? line.maxBytesPerSecond : settings_.maxBytesPerSecond;
    whenUnmetered_ = line.whenUnmetered || settings_.whenUnmetered;
    if (maxBytesPerSecond_ != 0)
        logStep(step::startUp, "receiving at most " + std::to_string(maxBytesPerSecond_) +
                " bytes per second over all connections together (" +
                (line.maxBytesPerSecond != 0 ? "--max-rate" : SETTINGS_FILE) + ")");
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
    // Every run of the window is a press of Update.
    installUpdates(windowChannel_, true);
    LoopParts parts;
    parts.worker = &worker_;
    parts.channel = &windowChannel_;
    parts.onExit = [this] { return runPostInstall(worker_); };
    parts.onRestore = [this] { restoreFromWindow(); };
    runEventLoop(parts);
}

// A run nobody asked for leaves a metered link's bytes alone: it learns the tree (the entry point,
// or the listings) and says what the update would cost, so that whoever reads the log knows what
// is waiting. A press of Update never comes here.
std::optional<int> Program::heldOnMeteredLink(UpdateChannel& channel, bool logOtherLinks) {
    platform::LinkCost cost = platform::linkCost();
    if (cost.metered || logOtherLinks) logStep(step::startUp, cost.said);
    if (!cost.metered) return std::nullopt;
    logStep(step::startUp, "a metered link: this run nobody asked for fetches no file, it only checks");
    UpdateSetup setup = setupFor(channel);
    CheckResult result = checkForUpdate(setup.config, *setup.sources, channel, *setup.stop);
    std::string said;
    int status = EXIT_UPDATE_WAITING;
    if (result.errors != 0) {
        said = "a metered link: nothing fetched, and the check failed; " + whereTheLogIs();
        status = EXIT_INCOMPLETE;
    } else if (result.files == 0) {
        said = "a metered link: nothing fetched; up to date";
        status = EXIT_UP_TO_DATE;
    } else {
        said = "a metered link: nothing fetched; the update would cost " + std::to_string(result.bytes) + " bytes (" +
               std::to_string(result.files) + (result.files == 1 ? " file)" : " files)");
    }
    logStep(step::startUp, said);
    console_.finish("upd: " + said);
    return status;
}

void Program::runWithoutWindow() {
    logLine(LOG_BACKGROUND_MISSING);
    SDL_WM_SetCaption(CAPTION_BACKGROUND_MISSING, nullptr);
    // The user put the release before back: no update of its own undoes that.
    if (pinnedToPrevious()) {
        logStep(step::startUp, "the previous release was put back; no update runs until Update or upd --no-window");
        std::exit(0);
    }
    // Its log stays as it was unless the link is metered.
    if (heldOnMeteredLink(windowlessChannel_, false)) {
        connections_.reset();
        std::exit(0);
    }
    installUpdates(windowlessChannel_, false);
    worker_.runHere();
    // The connections are closed as at the window's exit, without its closing log lines.
    connections_.reset();
    std::exit(0);
}

void Program::runUpdateOnConsole() {
    if (whenUnmetered_) {
        std::optional<int> held = heldOnMeteredLink(console_, true);
        if (held) endWindowless(*held);
    }
    installUpdates(console_, false);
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

TreeVerdict Program::verifyOnConsole(const char* doing) {
    TreeVerdict verdict = verifyTree(PUBLISHER_KEY, SUCCESSOR_KEY, console_, workerStop_);
    console_.finish("");
    if (!verdict.problem.empty()) {
        logStep(step::verifyTree, std::string("cannot ") + doing + ": " + verdict.problem);
        std::fprintf(stderr, "upd: cannot %s: %s\n", doing, verdict.problem.c_str());
        endWindowless(EXIT_CANNOT_START);
    }
    for (const VerifyFinding& finding : verdict.findings)
        std::printf("upd: %s\n", findingText(finding, verdict.version).c_str());
    std::printf("upd: %s\n", verdictText(verdict).c_str());
    return verdict;
}

void Program::runVerify() {
    TreeVerdict verdict = verifyOnConsole("verify");
    endWindowless(verdict.isRelease() ? EXIT_UP_TO_DATE : EXIT_NOT_THE_RELEASE);
}

void Program::runRepair() {
    TreeVerdict verdict = verifyOnConsole("repair");
    if (verdict.isRelease()) {
        std::printf("upd: nothing to repair\n");
        endWindowless(EXIT_UP_TO_DATE);
    }
    std::fflush(stdout);
    UpdateSetup setup = setupFor(console_);
    setup.config.onlyFiles = verdict.wrongFiles();
    worker_.setSetup(setup);
    int errors = worker_.runHere();
    console_.finish("");
    // On stdout with the check's lines: what the repair did is its result, not its progress.
    if (errors == 0) {
        std::printf("upd: repaired: %zu files fetched again\n", setup.config.onlyFiles->size());
        endWindowless(EXIT_UP_TO_DATE);
    }
    std::printf("upd: repair incomplete: %d %s; %s\n", errors, errors == 1 ? "error" : "errors", whereTheLogIs().c_str());
    endWindowless(EXIT_INCOMPLETE);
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
    const bool connected = connections_ != nullptr;
    connections_.reset();
    if (connected) logLine(LOG_CURL_CLOSED);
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

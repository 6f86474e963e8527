// Start-up and shutdown, in their fixed order, and the two ways the program then runs: the
// composition root, which makes what every run is handed and owns it for the program's life.
// Main thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "app/command_line.h"
#include "app/console_progress.h"
#include "base/config.h"
#include "base/settings_file.h"
#include "base/stop_flag.h"
#include "source/source.h"
#include "ui/window_channel.h"
#include "update/verify_tree.h"
#include "update/worker.h"

class Program {
public:
    // Makes the program's directory (the real directory of the executable) current, locks it
    // against a second updater, creates "debug.log", starts SDL and libcurl (the connections to
    // the server), opens the window with its images and loads the base URL. A failure to start
    // shows an alert and ends the process with the failure status: an updater already running in
    // the directory (before any file is touched), no display at all, SDL or libcurl not starting.
    // The windowless modes (`mode` NoWindow or Check) start neither SDL nor the window, and say a
    // failure to start on stderr instead, ending with EXIT_CANNOT_START (a check: EXIT_INCOMPLETE);
    // a directory that cannot be written fails them too, except a check, which writes nothing of
    // the tree and so leaves the leftovers of earlier runs alone as well.
    // `line` also brings --max-rate and --when-unmetered; bin/upd.ini is read after bin/host.ini,
    // and a problem with it ends the start as one with host.ini does.
    explicit Program(const char* argv0, const CommandLine& line = {});
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    // The window is up: updates talk to it through its event queue, and its event loop runs until
    // Exit or a close request.
    void runWithWindow();

    // The background image did not load: runs one update at once on this thread and ends the
    // process with status 0. Nobody asked for that update, so on a metered link it only checks
    // and logs what the update would cost.
    [[noreturn]] void runWithoutWindow();

    // --no-window: one update at once on this thread, its progress on stderr, a summary line, the
    // post-install script launched as Exit launches it; ends the process with EXIT_UP_TO_DATE
    // when the run met no error, else EXIT_INCOMPLETE. Told to wait for a link that is not metered
    // (--when-unmetered, or bin/upd.ini) and on a metered one, it only checks and says the cost:
    // EXIT_UP_TO_DATE, EXIT_UPDATE_WAITING or, when the check failed, EXIT_INCOMPLETE.
    [[noreturn]] void runUpdateOnConsole();

    // --check: whether an update is waiting (checkForUpdate), said on stdout; ends the process
    // with EXIT_UP_TO_DATE, EXIT_UPDATE_WAITING or, on an error, EXIT_INCOMPLETE.
    [[noreturn]] void runCheck();

    // --verify: every file of the release installed hashed (verifyTree); each finding and the
    // verdict on stdout and in the log; ends the process with EXIT_UP_TO_DATE when the files are
    // the release, EXIT_NOT_THE_RELEASE when not, and EXIT_CANNOT_START, with one line on stderr,
    // when there is nothing to check against (no publisher key, no update finished here).
    [[noreturn]] void runVerify();

    // --repair: as --verify, then, when files are changed or missing, one update that fetches
    // exactly those (RunConfig::onlyFiles); ends with EXIT_UP_TO_DATE when nothing was wrong or
    // all came back, EXIT_INCOMPLETE when the repair met errors, EXIT_CANNOT_START as --verify.
    [[noreturn]] void runRepair();

    // --restore-previous: puts the release before the last update back (restorePreviousRelease),
    // said on stderr; ends the process with EXIT_UP_TO_DATE when it is back, else EXIT_INCOMPLETE.
    [[noreturn]] void runRestore();

    // Releases the connections and SDL, closes the log and ends the process with status 0.
    [[noreturn]] void shutDown();

private:
    // Ends a start that cannot go on: an alert in the window mode, a line on stderr otherwise.
    [[noreturn]] void failStart(const std::string& text);
    void claimProgramDir();
    // Shift+Update: the update stopped, the release before put back on this thread, the caption
    // saying whether it is.
    void restoreFromWindow();
    void startWindow();
    // The connections closed, the log too, and the process ended with `status`.
    [[noreturn]] void endWindowless(int status);
    // What every run the program makes is made from, talking to the window through `channel`.
    UpdateSetup setupFor(UpdateChannel& channel);
    void installUpdates(UpdateChannel& channel, bool attended);
    // On a metered link: checks what an update would cost, says it on stderr and in the log, and
    // returns the exit status of a windowless run; none on a link that is not metered, which the
    // log says too when `logOtherLinks` (a run told to look, not one that always looks).
    std::optional<int> heldOnMeteredLink(UpdateChannel& channel, bool logOtherLinks);
    // The check both --verify and --repair begin with, said on stdout; ends the process when it
    // has no verdict, saying why with `doing` ("verify", "repair").
    TreeVerdict verifyOnConsole(const char* doing);

    // Why the directory could not be locked; empty when it was.
    std::string lockProblem_;
    Mode mode_;
    Config config_;
    Settings settings_;
    // --max-rate, else bin/upd.ini's max-rate; 0: no cap.
    std::uint64_t maxBytesPerSecond_ = 0;
    // --when-unmetered or bin/upd.ini's when-unmetered = yes (only --no-window reads it).
    bool whenUnmetered_ = false;
    StopFlag workerStop_;
    // The connections to the server, kept from run to run; released by shutDown after the last
    // stop.
    std::unique_ptr<SourceFactory> connections_;
    QueuedWindowChannel windowChannel_{workerStop_};
    WindowlessChannel windowlessChannel_;
    ConsoleProgress console_;  // the windowless modes' progress, on stderr
    Worker worker_{UpdateSetup{}};
};

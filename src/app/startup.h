// Start-up and shutdown, in their fixed order, and the two ways the program then runs: the
// composition root, which makes what every run is handed and owns it for the program's life.
// Main thread.
#pragma once

#include <memory>
#include <string>

#include "app/command_line.h"
#include "app/console_progress.h"
#include "base/config.h"
#include "base/stop_flag.h"
#include "source/source.h"
#include "ui/window_channel.h"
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
    explicit Program(const char* argv0, Mode mode = Mode::Window);
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    // The window is up: updates talk to it through its event queue, and its event loop runs until
    // Exit or a close request.
    void runWithWindow();

    // The background image did not load: runs one update at once on this thread and ends the
    // process with status 0.
    [[noreturn]] void runWithoutWindow();

    // --no-window: one update at once on this thread, its progress on stderr, a summary line, the
    // post-install script launched as Exit launches it; ends the process with EXIT_UP_TO_DATE
    // when the run met no error, else EXIT_INCOMPLETE.
    [[noreturn]] void runUpdateOnConsole();

    // --check: whether an update is waiting (checkForUpdate), said on stdout; ends the process
    // with EXIT_UP_TO_DATE, EXIT_UPDATE_WAITING or, on an error, EXIT_INCOMPLETE.
    [[noreturn]] void runCheck();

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
    void installUpdates(UpdateChannel& channel);

    // Why the directory could not be locked; empty when it was.
    std::string lockProblem_;
    Mode mode_;
    Config config_;
    StopFlag workerStop_;
    // The connections to the server, kept from run to run; released by shutDown after the last
    // stop.
    std::unique_ptr<SourceFactory> connections_;
    QueuedWindowChannel windowChannel_{workerStop_};
    WindowlessChannel windowlessChannel_;
    ConsoleProgress console_;  // the windowless modes' progress, on stderr
    Worker worker_{UpdateSetup{}};
};

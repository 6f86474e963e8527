// Start-up and shutdown, in their fixed order, and the two ways the program then runs: the
// composition root, which makes what every run is handed and owns it for the program's life.
// Main thread.
#pragma once

#include <memory>
#include <string>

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
    explicit Program(const char* argv0);
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    // The window is up: updates talk to it through its event queue, and its event loop runs until
    // Exit or a close request.
    void runWithWindow();

    // The background image did not load: runs one update at once on this thread and ends the
    // process with status 0.
    [[noreturn]] void runWithoutWindow();

    // Releases the connections and SDL, closes the log and ends the process with status 0.
    [[noreturn]] void shutDown();

private:
    void claimProgramDir();
    // Every run the program makes, talking to the window through `channel`.
    void installUpdates(UpdateChannel& channel);

    // Why the directory could not be locked; empty when it was.
    std::string lockProblem_;
    Config config_;
    StopFlag workerStop_;
    // The connections to the server, kept from run to run; released by shutDown after the last
    // stop.
    std::unique_ptr<SourceFactory> connections_;
    QueuedWindowChannel windowChannel_{workerStop_};
    WindowlessChannel windowlessChannel_;
    Worker worker_{UpdateSetup{}};
};

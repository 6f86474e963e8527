// Runs the update engine in a test: a program directory made current, a fresh debug.log, the
// connections to the server, and a recording channel, all put back afterwards. Each run is made
// from `config`, which a test changes before it starts one.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/stop_flag.h"
#include "platform/file_layer.h"
#include "source/source.h"
#include "support/recording_channel.h"
#include "support/temp_dir.h"
#include "update/run.h"
#include "update/worker.h"

class EngineRun {
public:
    // `programDir` becomes current and receives debug.log; `url` is the base URL, whose scheme
    // picks the source as the program's start-up does. Otherwise the runs have the program's own
    // settings, the connections the build names among them.
    EngineRun(const std::string& programDir, const std::string& url);
    ~EngineRun();
    EngineRun(const EngineRun&) = delete;
    EngineRun& operator=(const EngineRun&) = delete;

    // One whole update on this thread, as the windowless run does.
    void runOnce();
    // One whole update on the worker thread, as the Update button starts it; stop() ends it.
    void start();
    void stop();
    // The errors of the last run that ended.
    int errors() const;
    // The channel the runs talk to: the recording one unless a test hands another (which passes
    // everything on to it, say).
    void useChannel(UpdateChannel& channel) { channel_ = &channel; }
    // The file layer the runs go through: the disk unless a test hands a double.
    void useFiles(platform::FileLayer& files) { files_ = &files; }
    // The flag the runs see: a test may raise it from inside a run to stop it, and must clear it
    // before the next.
    StopFlag& stopFlag() { return stop_; }
    // The worker the runs go on, for a test that presses the window's buttons itself.
    Worker& worker() { return worker_; }
    // Empties debug.log, as a new start of the program does.
    void restartLog();
    // The log written so far, one entry per line.
    std::vector<std::string> log() const;
    // Waits (bounded by `seconds`) until the log holds `line`.
    bool waitForLogLine(const std::string& line, double seconds) const;

    RunConfig config;
    RecordingChannel channel;

private:
    // What the next run is made from: `config` as the test left it.
    UpdateSetup setup();

    std::string programDir_;
    std::string previousDir_;
    UpdateChannel* channel_ = &channel;
    platform::FileLayer* files_ = nullptr;
    StopFlag stop_;
    std::unique_ptr<SourceFactory> sources_;
    // Last, so that it is stopped before the connections it uses go.
    Worker worker_;
};

// Every regular file below `root` with its content, as "relative/path" -> content; directories
// appear as "relative/path/" -> "".
std::vector<std::pair<std::string, std::string>> treeContents(const std::string& root,
                                                              const std::vector<std::string>& ignore = {});

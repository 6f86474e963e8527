// Runs the update engine in a test: a program directory made current, a fresh debug.log, the one
// libcurl handle, and a recording channel, all put back afterwards.
#pragma once

#include <string>
#include <vector>

#include "support/recording_channel.h"
#include "support/temp_dir.h"

class EngineRun {
public:
    // `programDir` becomes current and receives debug.log; `url` is the base URL.
    EngineRun(const std::string& programDir, const std::string& url);
    ~EngineRun();
    EngineRun(const EngineRun&) = delete;
    EngineRun& operator=(const EngineRun&) = delete;

    // One whole update on this thread, as the windowless run does.
    void runOnce();
    // Empties debug.log, as a new start of the program does.
    void restartLog();
    // The log written so far, one entry per line.
    std::vector<std::string> log() const;
    // Waits (bounded by `seconds`) until the log holds `line`.
    bool waitForLogLine(const std::string& line, double seconds) const;

    RecordingChannel channel;

private:
    std::string programDir_;
    std::string previousDir_;
};

// The connections a run may use, set for one scope.
class Connections {
public:
    explicit Connections(int n);
    ~Connections();
    Connections(const Connections&) = delete;
    Connections& operator=(const Connections&) = delete;

private:
    int previous_;
};

// Every file's last block held back for the server's final reply, as across a slow link, for one
// scope.
class HoldEveryFileEnd {
public:
    HoldEveryFileEnd();
    ~HoldEveryFileEnd();
    HoldEveryFileEnd(const HoldEveryFileEnd&) = delete;
    HoldEveryFileEnd& operator=(const HoldEveryFileEnd&) = delete;

private:
    int previous_;
};

// Every regular file below `root` with its content, as "relative/path" -> content; directories
// appear as "relative/path/" -> "".
std::vector<std::pair<std::string, std::string>> treeContents(const std::string& root,
                                                              const std::vector<std::string>& ignore = {});

// Where one run's walk of the remote tree is, how far it may go, and what it reports to: the
// parts of a run the passes walk with.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_set>

#include "platform/file_layer.h"

class RunLog;

// Limits of one run's walk: far beyond any real tree (the largest application trees run to
// tens of thousands of directories and a few hundred thousand files), yet a server that lists
// new directories without end is stopped within minutes, with a bounded number of inodes on
// disk. Tests lower them.
struct WalkLimits {
    int directoriesCreated = 100000;      // directories one run may make
    std::int64_t entriesPerPass = 2000000;  // entries one pass may visit
};

// Where the walk is: levels entered below the top, the directories this run has made, and the
// current pass's entries and whether it reached a limit and so walks no further.
struct WalkState {
    int depth = 0;
    int directoriesCreated = 0;
    std::int64_t entriesVisited = 0;
    bool cutShort = false;
    // Changed or missing files the survey found, for the window's "file n of m".
    int filesPlanned = 0;
    // Their local paths: the pass fetches each without looking at it again (takeSurveyedChanged).
    // Fetching a file that was put right in between costs a download, never a wrong file.
    std::unordered_set<std::string> surveyedChanged;
};

// What the walk of a pass is handed: the run's log, where the walk is, its limits, and the file
// calls it makes its directories and reads its local files with. The run keeps all four for its
// life.
struct Walk {
    RunLog& log;
    WalkState& state;
    const WalkLimits& limits;
    platform::FileLayer& files;
};

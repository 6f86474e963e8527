// The first pass over the remote tree: the local directories made and the work of an update
// summed up.
#pragma once

#include <cstdint>
#include <string>

#include "update/local_dir.h"

class Run;
struct RemoteDir;

// The work units of a file whose local copy already has the listed size.
inline constexpr std::int64_t UNCHANGED_FILE_COST = 400;

// Where the total stops: a survey that reaches it met listed sizes that cannot be summed.
inline constexpr std::int64_t MAX_TOTAL = INT64_MAX;

// The work of the subtree at `dir`, whose local counterpart is `local`: the listed
// (or signed) size of each changed or missing file, UNCHANGED_FILE_COST for each up-to-date one
// (see isUpToDate), summed up to MAX_TOTAL at most. Posts PROGRESS_STEP before each
// listing. Creates every remote directory locally. Update thread.
std::int64_t getTotalSize(Run& run, const RemoteDir& dir, const LocalDir& local = {});

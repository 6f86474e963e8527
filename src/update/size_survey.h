// The first pass over the remote tree: the local directories made and the work of an update
// summed up.
#pragma once

#include <cstdint>
#include <string>

#include "update/local_dir.h"

class FilesAhead;
class RemoteTree;
struct RemoteDir;
struct Walk;

// The work units of a file whose local copy already has the listed size.
inline constexpr std::int64_t UNCHANGED_FILE_COST = 400;

// Where the total stops: a survey that reaches it met listed sizes that cannot be summed.
inline constexpr std::int64_t MAX_TOTAL = INT64_MAX;

// The work of the subtree at `dir` of `tree`, whose local counterpart is `local`: the listed (or
// signed) size of each changed or missing file, UNCHANGED_FILE_COST for each up-to-date one (see
// isUpToDate), summed up to MAX_TOTAL at most; each changed or missing file is planned in `ahead`
// (RemoteTree::planAhead). Posts PROGRESS_STEP on `walk`'s log before each listing. Creates every
// remote directory locally. Update thread.
std::int64_t getTotalSize(RemoteTree& tree, FilesAhead& ahead, Walk& walk, const RemoteDir& dir,
                          const LocalDir& local = {});

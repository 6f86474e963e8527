// The second pass over the remote tree: every file that differs is fetched.
#pragma once

#include <string>

#include "update/local_dir.h"

class Run;
struct RemoteDir;

// Walks the subtree at `dir`, whose local counterpart is `local`, as getTotalSize does: each up-to-date file (see isUpToDate) posts
// PROGRESS_BYTES with UNCHANGED_FILE_COST and the caption "Comparing files"; each other file goes
// to downloadFile. Errors are logged and counted;
// the pass goes on with the next entry. Update thread.
void parseFileList(Run& run, const RemoteDir& dir, const LocalDir& local = {});

// The second pass over the remote tree: every file that differs is fetched.
#pragma once

#include <string>

class Run;

// Walks the subtree at the directory URL `url` (ending in "/") as getTotalSize does: each file
// whose local size equals the listed size posts PROGRESS_BYTES with UNCHANGED_FILE_COST and the
// caption "Comparing files"; each other file goes to downloadFile. Errors are logged and counted;
// the pass goes on with the next entry. Leaves the current directory where it was. Update thread.
void parseFileList(Run& run, const std::string& url);

// The first pass over the remote tree: the local directories made and the work of an update
// summed up.
#pragma once

#include <cstdint>
#include <string>

// The work units of a file whose local copy already has the listed size.
inline constexpr std::int64_t UNCHANGED_FILE_COST = 400;

// The work of the subtree at the directory URL `url` (ending in "/"), whose local counterpart is
// the current directory: the listed size of each changed or missing file, UNCHANGED_FILE_COST
// for each unchanged one. Posts PROGRESS_STEP before each listing. Creates every remote directory
// locally; leaves the current directory where it was. Update thread.
std::int64_t getTotalSize(const std::string& url);

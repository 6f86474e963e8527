// Fetching one remote file over its local copy.
#pragma once

#include <cstdint>
#include <string>

#include "update/local_dir.h"

class Run;
struct ManifestFile;

// Shows and logs "Downloading " and the name, and streams `url` into a temporary file beside
// the file `localName` in `local`; only when exactly `listedSize` bytes arrived does the
// temporary wait, staged, for the run's switch to rename it over that file with the rest of the
// release (update/release_switch.h). A transfer cut off by the link is tried again
// on a new connection, up to 3 tries in all, resuming where it stopped when the server allows
// it; each retry is logged. An archive whose name ends in "tgz" is unpacked once the switch has
// put it in place.
// Anything less leaves the local file as it was and no temporary behind, logged and counted as
// an error; a stop ends it at once, also during the pause between tries. With `signedCopy`, the
// manifest's record of the file, its size stands in for the listed one and what arrived must also
// have its hash, hashed as it streams in; else the file is not written. Update thread.
// A signed file that arrived whole is noted in the run's local index, once in place, as `relativePath`, its path
// below the top of the tree. Every local file is named by its path from the program directory.
void downloadFile(Run& run, const std::string& url, const std::string& localName, std::int64_t listedSize,
                  const ManifestFile* signedCopy = nullptr, const std::string& relativePath = "",
                  const LocalDir& local = {});


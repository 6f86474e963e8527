// Deciding whether tar may unpack a downloaded archive where it lies.
#pragma once

#include <string>
#include <vector>

#include "base/stop_flag.h"
#include "platform/platform.h"

// Reads the gzip-compressed tar archive `archive`, whose name in its directory `destination` (a
// path from the program directory, "" or ending in "/") is `ownName`, as a stream and walks
// every member header; the file's position is left anywhere. Returns "" when tar may unpack it
// in `destination`, else a short reason that names the
// first member refused, e.g. `member "../outside": leaves the directory`. Refused are: members
// that are not regular files or directories (links, devices, FIFOs, sparse files, unknown types);
// absolute names, names with a ".." component, empty names, and a file naming the directory
// itself ("./" as a directory is fine: tar leaves existing directories alone); members whose
// first component is the archive's own name, which would overwrite it; setuid, setgid and sticky
// modes; names that pass through, or are, a symbolic link that exists in `destination`;
// and anything malformed, truncated or not gzip ("not a readable tar.gz archive"). A stop ends the
// walk early with "stopped". With `memberFiles`, the path below `destination` of every file member
// walked ("a/b.txt", as tar writes it) is added there, in archive order. Update thread.
std::string checkArchive(const platform::ReadOnlyFile& archive, const std::string& ownName, const StopFlag& stop,
                         const std::string& destination = "", std::vector<std::string>* memberFiles = nullptr);

// Unpacking a downloaded archive in place with tar.
#pragma once

#include <string>

// Unpacks the gzip-compressed tar archive `localName` into the current directory under the
// working name "temp.tgz", counting the tenths of a second in the caption while tar runs, and
// gives the archive its own name back. An archive that could reach outside its directory or set
// owners, modes or special files (see checkArchive) is refused unpacked. When it is refused, or
// tar cannot run or fails, the archive is removed so that the next update fetches and unpacks it
// again; the failure is logged and counted. A stop
// ends the wait at once. Update thread.
void extractArchive(const std::string& localName);

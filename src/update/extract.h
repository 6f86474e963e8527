// Unpacking a downloaded archive in place with tar.
#pragma once

#include <string>

#include "platform/file_layer.h"
#include "update/local_dir.h"

class RunLog;

// True for names that end in the three characters "tgz", case counting: the archives a run
// unpacks.
bool isArchiveName(const std::string& name);

// Unpacks the gzip-compressed tar archive `localName` of the directory `local` into that directory
// (tar is started there; this process's current directory stays where it is), counting the
// tenths of a second in the caption while tar runs. tar reads the archive that was checked as its
// standard input, so the archive keeps its own name and bytes throughout and ends next to what it
// unpacked; no other local file is touched to make room. Directories that exist keep their own
// mode and owner. An archive that could reach outside its directory, set owners, modes or special
// files, or overwrite itself (see checkArchive) is refused unpacked. When it is refused, or tar
// cannot run or fails, the archive is removed so that the next update fetches and unpacks it
// again; the failure is logged and counted. A stop ends tar and everything it started, waits for
// them within the stop's budget, and removes the half-unpacked archive. Failures count as errors of
// `runLog`'s run; the caption goes to its window. The archive is read, removed and tar started
// through `files`. Returns true when tar unpacked the archive, or when the archive is gone
// (refused, failed or stopped, and removed): either way the next update finds nothing half done.
// Update thread.
bool extractArchive(RunLog& runLog, const std::string& localName, const LocalDir& local = {},
                    platform::FileLayer& files = platform::disk());

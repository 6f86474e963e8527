// Removing what a release no longer holds: a file that the release applied before had and the
// run's manifest does not is removed while its content is still what that release put there, and
// a directory such removals leave empty goes with it. Only a build with a publisher key removes
// anything (a tree of listings cannot tell a dropped file from one a server failed to list).
// Update thread.
#pragma once

#include <optional>

#include "trust/local_index.h"
#include "trust/manifest.h"
#include "update/walk.h"

// Before the passes, under the run's verified manifest `now`. What the release before held is the
// kept manifest `before` (the last update that ended without an error; null: none) and every path
// the local index `index` knows (files written or checked by a run since, which may have ended
// with errors). Of each such path that `now` does not hold (nor, where names ignore case, one of
// the same name), the local regular file is removed when its content is the hash `before` or the
// index records for it (the index's stamp, else hashed now), logged as "removeDroppedFiles:
// removed <path>: no longer in the release"; one with other content (the user changed it) is
// kept: "removeDroppedFiles: kept <path>: no longer in the release, but changed here since an
// update wrote it". A path with no regular file, or below a link, is passed over in silence. Then each directory
// above a removed file that `now` does not hold is removed when empty, deepest first: "removeDroppedFiles:
// removed the empty directory <path>/". A file that cannot be removed is logged as
// "removeDroppedFiles: cannot remove <path>: <why>" and counted as an error, so that the next
// update tries again. Paths come from manifests and the index only, so nothing that no release
// held (the user's own files, the program's own) is ever looked at. Every file removed is counted
// on the walk's log (RunLog::countRemoval). A stop ends it between two files.
// With `release`, every removal that the new release's files do not wait for is staged there
// instead (ReleaseSwitch::stageRemoval), judged now and done in the switch with the same lines; a
// file where the release now has a directory, or below a directory that is now a file, still
// goes at once, so that the staged files find their place free.
class ReleaseSwitch;
void removeDroppedFiles(const Manifest& now, const Manifest* before, LocalIndex& index, Walk& walk,
                        ReleaseSwitch* release = nullptr);

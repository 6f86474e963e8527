// Whether a repair may fetch its files from the release the server holds now. A repair puts back
// files of the release installed; a server that has moved on to another release would bring a
// mix of two, which only an update may do, whole. Pure; any thread.
#pragma once

#include <optional>
#include <set>
#include <string>

#include "trust/manifest.h"

// "" when `server` is the release `installed` (the kept manifest; nothing: none) by its version,
// and records every file of `files` with the content `installed` records. Else one sentence:
// "the server holds release 8, and this installation is at release 7: a repair fetches only files
// of the release installed; update instead (upd --no-window)", "there is no manifest of the last
// update here", or "<path>: the server's release 7 records other content for it than the one
// installed".
std::string repairScopeProblem(const Manifest& server, const std::optional<Manifest>& installed,
                               const std::set<std::string>& files);

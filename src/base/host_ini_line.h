// One line of bin/host.ini, checked before it is taken for a base URL:
//
//   https://updates.example.org/game/files/
//
// A URL of a directory, with one of the schemes the program speaks and nothing it would have to
// guess at: a line that is not one is refused rather than left to libcurl's words (or to none).
#pragma once

#include <string>
#include <string_view>

struct HostIniLine {
    // The line as a base URL, with the final "/" added when it had none.
    std::string url;
    bool slashAdded = false;
    // "" when the line serves; else why not, in a few words that name the line's text with any
    // password masked, e.g. "\"htps://example.org/\" has an unknown scheme \"htps\"".
    std::string problem;
};

// Checks `line` (without its line end): refused when it is empty, holds a space, a tab or another
// control character, names no scheme or one other than https, http, ftp, ftpes and ftps (in any
// case), or no host. A URL that does not end in "/" names a directory all the same: the "/" is
// added. Pure.
HostIniLine checkHostIniLine(std::string_view line);

// One line of bin/host.ini, checked before it is taken for a base URL or a local copy:
//
//   https://updates.example.org/game/files/
//   file:///media/usb/game/
//   /mnt/share/game/
//   \\server\share\game   (a share on Windows)
//
// A URL of a directory, with one of the schemes the program speaks and nothing it would have to
// guess at: a line that is not one is refused rather than left to libcurl's words (or to none). A
// local copy is a directory read by path, never by libcurl.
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

// A line that names a local copy of the release (a USB stick, a mounted share) rather than a
// server: a file:// URL or a directory path (one beginning with "/", "\\\\" for a share on
// Windows, or a drive letter and ":\" or ":/").
struct LocalCopyLine {
    // Whether the line names a local copy at all; when not, it is a URL for checkHostIniLine.
    bool local = false;
    // The directory, ending in "/" or "\\" (added when it had neither): a file:// URL's path with its
    // %XX escapes decoded ("file:///D:/game/" gives "D:/game/", "file://server/share/" the share
    // "//server/share/").
    std::string path;
    // "" when the line serves; else why not, naming the line's text.
    std::string problem;
};

// Checks `line` (without its line end) for a local copy: a path may hold spaces, as folder names
// do, but no control character; a file:// URL no escape that is not two hex digits, nor one that
// decodes to a control character or "/". Pure.
LocalCopyLine checkLocalCopyLine(std::string_view line);

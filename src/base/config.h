// The program's configuration: the base URL of the remote tree, its mirrors, and the local copies
// of the release tried before them.
#pragma once

#include <string>
#include <vector>

// Built in; bin/host.ini overrides it.
extern const char* const DEFAULT_BASE_URL;

struct Config {
    // The URL of the remote top directory, ending in "/".
    std::string baseUrl = DEFAULT_BASE_URL;
    // Further base URLs of the same release (mirrors), in the order a run tries them.
    std::vector<std::string> mirrorUrls;
    // Directories that may hold a copy of the release (a USB stick, a share), in the order a run
    // looks into them, each ending in its separator: the lines of bin/host.ini before the URLs.
    std::vector<std::string> localCopies;
    // "bin/ca.pem" when it is there: the CAs a company adds to the system's for https://,
    // ftpes:// and ftps://; "" without it.
    std::string caFile;
    // "" or why bin/host.ini (or bin/ca.pem) cannot serve (see loadConfig).
    std::string problem;
};

// The configuration that "bin/host.ini" (a path from the program directory) gives: DEFAULT_BASE_URL
// and no mirrors without the file; else its first lines may name local copies (checkLocalCopyLine,
// at most 8), the next line is the base URL (DEFAULT_BASE_URL when there is none) and each further
// line a mirror (at most 8, the lines after them not read). A local copy after a URL is refused:
// it would be tried before the lines above it all the same. Each line is checked by checkHostIniLine (a
// missing final "/" added, with a log line). When a line cannot serve, `problem` says why, naming
// the line ("bin/host.ini line 2: the line is empty", "bin/host.ini line 1: longer than 254
// characters"); the URLs are then the default and no run may start from them. A "bin/ca.pem" that
// cannot be read or holds no PEM certificate is such a problem too ("bin/ca.pem holds no
// certificate: ..."). Main thread, once at start-up.
Config loadConfig();

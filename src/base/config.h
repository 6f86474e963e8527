// The program's configuration: the base URL of the remote tree, and its mirrors.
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
};

// The configuration that "bin/host.ini" (a path from the program directory) gives: its first
// line, when the file exists and that line is not empty, is the base URL, else DEFAULT_BASE_URL
// is; each further line that is not empty is a mirror (at most 8). Lines are cut to 254
// characters. Main thread, once at start-up.
Config loadConfig();

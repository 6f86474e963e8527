// The base URL of the remote tree, and its mirrors.
#pragma once

#include <optional>
#include <string>
#include <vector>

// Built in; bin/host.ini overrides it.
extern const char* const DEFAULT_BASE_URL;

// The URL of the remote top directory, ending in "/". Written once by loadBaseUrl before any
// worker exists, only read afterwards.
extern std::string baseUrl;
// Further base URLs of the same release (mirrors), in the order a run tries them; written and
// read as baseUrl is.
extern std::vector<std::string> mirrorUrls;

// Sets baseUrl from DEFAULT_BASE_URL and then from the first line of "bin/host.ini" (a path from
// the program directory), when that file exists and its first line is not empty; each further
// line that is not empty is a mirror (at most 8). Lines are cut to 254 characters.
void loadBaseUrl();

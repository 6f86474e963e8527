// The base URL of the remote tree.
#pragma once

#include <string>

// Built in; bin/host.ini overrides it.
extern const char* const DEFAULT_BASE_URL;

// The URL of the remote top directory, ending in "/". Written once by loadBaseUrl before any
// worker exists, only read afterwards.
extern std::string baseUrl;

// Sets baseUrl from DEFAULT_BASE_URL and then from the first line of "bin/host.ini" (relative to
// the current directory), when that file exists and its first line is not empty.
void loadBaseUrl();

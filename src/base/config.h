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

// Sets baseUrl from DEFAULT_BASE_URL and then from the first line of "bin/host.ini" (relative to
// the current directory), when that file exists and has a line; each further line is a mirror (at
// most 8, the lines after them not read). Each line is checked by checkHostIniLine (a missing
// final "/" added, with a log line). Returns "" or why the file cannot serve, naming the line:
// "bin/host.ini line 2: the line is empty", "bin/host.ini line 1: longer than 254 characters";
// baseUrl is then the default and there are no mirrors, but no run may start from them.
[[nodiscard]] std::string loadBaseUrl();

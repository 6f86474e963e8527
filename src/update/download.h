// Fetching one remote file over its local copy.
#pragma once

#include <cstdint>
#include <string>

// Shows and logs "Downloading " and the name, fetches `url` whole and, only when exactly
// `listedSize` bytes arrived, replaces `localName` in the current directory with them in one
// atomic step; an archive whose name ends in "tgz" is then unpacked. Anything less leaves the
// local file as it was, logged and counted as an error. Update thread.
void downloadFile(const std::string& url, const std::string& localName, std::int64_t listedSize);

// True for names that end in the three characters "tgz", case counting.
bool isArchiveName(const std::string& name);

// What both passes over the remote tree do alike: judge an entry, step into and out of the
// matching local directory.
#pragma once

#include <string>

#include "update/list_parser.h"

enum class EntryKind { Directory, File, Skip };

// How a pass treats a listing entry. Names that would lead outside the current directory (".",
// "..", empty, holding a separator or a NUL) are logged and skipped as errors; symbolic links,
// devices, pipes and sockets are logged and skipped. `pass` names the caller in the log; `countErrors` says whether the skipped
// name counts as an error of the run.
EntryKind classifyEntry(const ListEntry& entry, const char* pass, bool countErrors);

// Creates the local directory `name` if needed and makes it current. On failure, or when the walk
// is already 100 levels deep, logs why, counts an error if asked, and leaves the current
// directory where it was.
bool enterDirectory(const std::string& name, const char* pass, bool countErrors);

// Back to the parent of a directory that enterDirectory entered.
void leaveDirectory();

// The URL of a subdirectory of `url`: its name appended and "/".
std::string childDirectoryUrl(const std::string& url, const std::string& name);

// Logs the two lines that tell a subdirectory was entered.
void logDirectoryEntered(const char* pass, const std::string& childUrl);

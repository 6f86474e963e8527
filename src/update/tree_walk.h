// What both passes over the remote tree do alike: judge each entry of a listing, step into and
// out of the matching local directory, and hand files and subdirectories to the pass.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "source/ftp/list_parser.h"

enum class EntryKind { Directory, File, Skip };

// What one pass does with a listing; everything else of the walk is shared.
struct Pass {
    const char* name;  // the log prefix, e.g. "getTotalSize"
    bool countErrors;  // whether skipped names and failed directories count as errors of the run
    // Called with the subdirectory's local counterpart current; `childUrl` ends in "/".
    std::function<void(const std::string& childUrl)> subdirectory;
    // Called for each file entry; `url` is the directory URL of the listing.
    std::function<void(const std::string& url, const ListEntry& entry)> file;
    // When set, asked first for each file and directory entry: false passes over it untouched
    // (a directory is then neither created nor entered).
    std::function<bool(const std::string& url, const ListEntry& entry, bool directory)> admit;
};

// Walks the listing of the directory URL `url`, whose local counterpart is the current directory,
// in listing order: each subdirectory is created and entered locally, logged as entered, handed to
// `pass.subdirectory` and left again; each file goes to `pass.file`; skipped entries are logged
// (see classifyEntry). Ends early when a stop is asked for, and for good (the whole pass unwinds)
// when the pass has visited 2,000,000 entries or the run would make its 100,001st directory: that
// is logged and, where the pass counts errors, an error of the run. Returns the number of listing
// lines that could not be read. Update thread.
int walkListing(const std::string& url, const char* listing, std::size_t length, const Pass& pass);

// Starts a new run at the top of the tree. Update thread, at the start of a run.
void resetTreeWalk();

// Tests only: other limits for the directories one run makes and the entries one pass visits; 0
// puts back the program's own. Update thread, or before any worker runs.
void setTreeWalkLimits(int directories, std::int64_t entries);

// Size of the local file `name` in the current directory; nothing when there is no such regular
// file, which never equals a listed size.
std::optional<std::int64_t> localFileSize(const std::string& name);

// How a pass treats a listing entry. At the top of the tree the program's own files (see
// isProgramFile) are logged and skipped, no error. Names that would lead outside the current
// directory (".", "..", empty, holding a separator or a NUL) are logged and skipped as errors;
// symbolic links,
// devices, pipes and sockets are logged and skipped. `pass` names the caller in the log; `countErrors` says whether the skipped
// name counts as an error of the run.
EntryKind classifyEntry(const ListEntry& entry, const char* pass, bool countErrors);

// Creates the local directory `name` if needed and makes it current. On failure, or when the walk
// is already 100 levels deep, logs why, counts an error if asked, and leaves the current
// directory where it was. When the run has made as many directories as it may, the pass stops
// there (see walkListing).
bool enterDirectory(const std::string& name, const char* pass, bool countErrors);

// Back to the parent of a directory that enterDirectory entered.
void leaveDirectory();

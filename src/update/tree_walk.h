// What both passes over the remote tree do alike: judge each entry of a listing, step into and
// out of the matching local directory, and hand files and subdirectories to the pass.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "source/list_entry.h"
#include "source/listing.h"
#include "update/remote_tree.h"
#include "update/walk.h"

enum class EntryKind { Directory, File, Skip };

// What one pass does with a listing; everything else of the walk is shared.
struct Pass {
    const char* name;  // the log prefix, e.g. "getTotalSize"
    bool countErrors;  // whether skipped names and failed directories count as errors of the run
    // Called with the subdirectory's local counterpart current.
    std::function<void(const RemoteDir& child)> subdirectory;
    // Called for each file entry of the directory `dir`.
    std::function<void(const RemoteDir& dir, const ListEntry& entry)> file;
};

// Walks `listing`, of the directory `dir`, whose local counterpart is the current directory,
// in listing order: each subdirectory is created and entered locally, logged as entered, handed to
// `pass.subdirectory` and left again; each file goes to `pass.file`; skipped entries are logged
// (see classifyEntry). An entry whose local name is one an entry before it took in this directory
// (see platform::nameKey: on Windows the same name in another case) is skipped, so that neither
// is written over the other: where the pass counts errors, one line names both and it is an error. Ends early when a stop is asked for, and for good (the whole pass unwinds)
// when the pass has visited as many entries as the run's limits allow or the run would make one
// directory more than they allow: that is logged and, where the pass counts errors, an error of
// the run. A walk that got lost (see leaveDirectory) goes no further. Returns the number of
// listing lines that could not be read. Update thread.
int walkListing(Walk& walk, const RemoteDir& dir, const Listing& listing, const Pass& pass);

// Size of the local file `name` in the current directory; nothing when there is no such regular
// file, which never equals a listed size.
std::optional<std::int64_t> localFileSize(const std::string& name);

// Whether the local copy of the file entry of `dir` (named as the entry, in the current
// directory) is up to date: when it has the listed size and `tree` finds it holds the tree's
// content (a tree of listings: the size alone; a manifest's: the signed content, known from the
// local index, else hashed).
bool isUpToDate(RemoteTree& tree, const RemoteDir& dir, const ListEntry& entry);

// How a pass treats a listing entry. At the top of the tree the program's own files (see
// isProgramFile) and the directory of variants (DELTA_DIR_NAME) are logged and skipped, no error. Names that would lead outside the current
// directory (".", "..", empty, holding a separator or a NUL) are logged and skipped as errors;
// symbolic links,
// devices, pipes and sockets are logged and skipped. `pass` names the caller in the log; `countErrors` says whether the skipped
// name counts as an error of the run.
EntryKind classifyEntry(Walk& walk, const ListEntry& entry, const char* pass, bool countErrors);

// Creates the local directory `name` if needed and makes it current. On failure, or when the walk
// is already 100 levels deep, logs why, counts an error if asked, and leaves the current
// directory where it was. When the run has made as many directories as it may, the pass stops
// there (see walkListing).
bool enterDirectory(Walk& walk, const std::string& name, const char* pass, bool countErrors);

// Back to the parent of the directory `name` that enterDirectory entered. When the system refuses,
// logs why, counts an error of the run and marks the walk lost (WalkState::lost): every pass of
// the run then ends where it is, and nothing is climbed again. Returns whether it climbed.
bool leaveDirectory(Walk& walk, const std::string& name, const char* pass);

// What both passes over the remote tree do alike: judge each entry of a listing, make the matching
// local directory, and hand files and subdirectories to the pass, each with its local directory
// named by its path from the program directory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "source/list_entry.h"
#include "source/listing.h"
#include "update/local_dir.h"
#include "update/remote_tree.h"
#include "update/walk.h"

enum class EntryKind { Directory, File, Skip };

// What one pass does with a listing; everything else of the walk is shared.
struct Pass {
    const char* name;  // the step its lines belong to, e.g. step::getTotalSize
    bool countErrors;  // whether skipped names and failed directories count as errors of the run
    // Called for each subdirectory, once its local counterpart `local` exists.
    std::function<void(const RemoteDir& child, const LocalDir& local)> subdirectory;
    // Called for each file entry of the directory `dir`, whose local counterpart is `local`.
    std::function<void(const RemoteDir& dir, const LocalDir& local, const ListEntry& entry)> file;
};

// Walks `listing`, of the directory `dir`, whose local counterpart is `local`, in listing order:
// each subdirectory is created locally, logged as entered and handed to `pass.subdirectory`; each
// file goes to `pass.file`; skipped entries are logged
// (see classifyEntry). An entry whose local name is one an entry before it took in this directory
// (see platform::nameKey: on Windows the same name in another case) is skipped, so that neither
// is written over the other: where the pass counts errors, one line names both and it is an error. Ends early when a stop is asked for, and for good (the whole pass unwinds)
// when the pass has visited as many entries as the run's limits allow or the run would make one
// directory more than they allow: that is logged and, where the pass counts errors, an error of
// the run. Returns the number of listing lines that could not be read. Update thread.
int walkListing(Walk& walk, const RemoteDir& dir, const LocalDir& local, const Listing& listing, const Pass& pass);

// Whether the local copy of the file entry of `dir` (named as the entry, in `local`; a missing
// one never is) is up to date: when it has the listed size and `tree` finds it holds the tree's
// content (a tree of listings: the size alone; a manifest's: the signed content, known from the
// local index, else hashed).
bool isUpToDate(Walk& walk, RemoteTree& tree, const RemoteDir& dir, const LocalDir& local, const ListEntry& entry);

// How a pass treats a listing entry. At the top of the tree the program's own files (see
// isProgramFile) and the directories of variants and objects (DELTA_DIR_NAME, OBJECTS_DIR_NAME)
// are logged and skipped, no error. Names that would lead outside their
// directory (".", "..", empty, holding a separator or a NUL) are logged and skipped as errors;
// symbolic links,
// devices, pipes and sockets are logged and skipped. `pass` names the caller in the log; `countErrors` says whether the skipped
// name counts as an error of the run.
EntryKind classifyEntry(Walk& walk, const ListEntry& entry, const char* pass, bool countErrors);

// Creates the local directory `child` (the entry `name`) if needed, and counts one level down. On
// failure, or when the walk is already 100 levels deep, logs why, counts an error if asked, and
// returns false. When the run has made as many directories as it may, the pass stops there (see
// walkListing).
bool enterDirectory(Walk& walk, const LocalDir& child, const std::string& name, const char* pass, bool countErrors);

// Counts the level that enterDirectory entered as left.
void leaveDirectory(Walk& walk);

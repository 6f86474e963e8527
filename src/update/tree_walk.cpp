#include "update/tree_walk.h"

#include "platform/platform.h"
#include "base/debug_log.h"
#include "base/program_dir.h"
#include "update/run_control.h"
#include "source/url.h"

namespace {

// Deeper than any real tree, and shallow enough that a server listing a directory inside every
// directory cannot exhaust the stack.
constexpr int kMaxDepth = 100;
// Breadth: the largest application trees run to tens of thousands of directories and a few
// hundred thousand files, so these are far beyond any real one; yet a server that lists new
// directories without end is stopped within minutes, with a bounded number of inodes on disk.
constexpr int kMaxDirectoriesCreated = 100000;
constexpr std::int64_t kMaxEntriesPerPass = 2000000;

// Update thread only. The limits in force (tests lower them).
int maxDirectoriesCreated = kMaxDirectoriesCreated;
std::int64_t maxEntriesPerPass = kMaxEntriesPerPass;
// Run state, reset by resetTreeWalk: levels entered below the top of the walk, and the directories
// this run has made.
int depth = 0;
int directoriesCreated = 0;
// Pass state, reset when a pass lists its top directory: the entries it has visited, and whether
// it has reached a limit and so walks no further.
std::int64_t entriesVisited = 0;
bool cutShort = false;

// Stops the pass at a limit: logged once, and an error of the run where the pass counts errors.
void cutPass(const char* pass, bool countErrors, const std::string& why) {
    cutShort = true;
    logLine(std::string(pass) + ": " + why + "; the walk stops here");
    if (countErrors) countError();
}

void logDirectoryEntered(const char* pass, const std::string& childUrl) {
    logLine(std::string(pass) + ": new directory entered:");
    logLine(maskUrl(childUrl));
}

}  // namespace

void resetTreeWalk() {
    depth = 0;
    directoriesCreated = 0;
    entriesVisited = 0;
    cutShort = false;
}

void setTreeWalkLimits(int directories, std::int64_t entries) {
    maxDirectoriesCreated = directories != 0 ? directories : kMaxDirectoriesCreated;
    maxEntriesPerPass = entries != 0 ? entries : kMaxEntriesPerPass;
}

std::optional<std::int64_t> localFileSize(const std::string& name) {
    return platform::fileSize(name);
}

EntryKind classifyEntry(const ListEntry& entry, const char* pass, bool countErrors) {
    if (depth == 0 && isProgramFile(entry.name)) {
        // The running program's log and lock: a remote copy would take their place under it.
        logLine(std::string(pass) + ": the program's own file skipped: " + entry.name);
        return EntryKind::Skip;
    }
    if ((entry.name == "." || entry.name == "..") && isDirectoryEntry(entry)) {
        // Some servers list the directory itself and its parent among its entries: nothing to
        // mirror, and no fault of the server's tree. A file by such a name is no such thing.
        return EntryKind::Skip;
    }
    if (!platform::isSafeName(entry.name)) {
        logLine(std::string(pass) + ": unsafe name skipped: \"" + entry.name + "\"");
        if (countErrors) countError();
        return EntryKind::Skip;
    }
    if (isLinkEntry(entry)) {
        // A link's listed size is that of its target's name, so it would be fetched on every run.
        logLine(std::string(pass) + ": symbolic link skipped: " + entry.name);
        return EntryKind::Skip;
    }
    if (!isDirectoryEntry(entry) && !isFileEntry(entry)) {
        // A device, pipe or socket has no bytes to fetch.
        logLine(std::string(pass) + ": special file skipped: " + entry.name);
        return EntryKind::Skip;
    }
    return isDirectoryEntry(entry) ? EntryKind::Directory : EntryKind::File;
}

bool enterDirectory(const std::string& name, const char* pass, bool countErrors) {
    if (depth >= kMaxDepth) {
        logLine(std::string(pass) + ": directory " + name + " is more than " + std::to_string(kMaxDepth) +
                " levels deep; skipped");
        if (countErrors) countError();
        return false;
    }
    bool existed = platform::isDirectory(name);
    if (!existed && directoriesCreated >= maxDirectoriesCreated) {
        cutPass(pass, countErrors, "more than " + std::to_string(maxDirectoriesCreated) + " directories made in one run");
        return false;
    }
    if (!platform::makeDir(name)) {
        logLine(std::string(pass) + ": cannot create directory " + name + ": " + platform::lastErrorText());
        if (countErrors) countError();
        return false;
    }
    if (!platform::changeDir(name)) {
        logLine(std::string(pass) + ": cannot enter directory " + name + ": " + platform::lastErrorText());
        if (countErrors) countError();
        return false;
    }
    if (!existed) ++directoriesCreated;
    ++depth;
    return true;
}

void leaveDirectory() {
    platform::changeDir("..");
    --depth;
}

int walkListing(const std::string& url, const char* listing, std::size_t length, const Pass& pass) {
    // Only a pass's top directory is listed at depth 0: a new pass starts here.
    if (depth == 0) {
        entriesVisited = 0;
        cutShort = false;
    }
    return scanListing(listing, length, [&](const ListEntry& entry) {
        if (stopRequested() || cutShort) return false;
        if (++entriesVisited > maxEntriesPerPass) {
            cutPass(pass.name, pass.countErrors, "more than " + std::to_string(maxEntriesPerPass) + " entries in one pass");
            return false;
        }
        EntryKind kind = classifyEntry(entry, pass.name, pass.countErrors);
        if (kind != EntryKind::Skip && pass.admit && !pass.admit(url, entry, kind == EntryKind::Directory))
            return !stopRequested();
        switch (kind) {
        case EntryKind::Directory: {
            std::string childUrl = childDirectoryUrl(url, entry.name);
            if (!enterDirectory(entry.name, pass.name, pass.countErrors)) break;
            logDirectoryEntered(pass.name, childUrl);
            pass.subdirectory(childUrl);
            leaveDirectory();
            break;
        }
        case EntryKind::File:
            pass.file(url, entry);
            break;
        case EntryKind::Skip:
            break;
        }
        return !stopRequested() && !cutShort;
    });
}

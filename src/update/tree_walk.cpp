#include "update/tree_walk.h"

#include <algorithm>
#include <cstdio>
#include <unordered_map>

#include "platform/platform.h"
#include "base/debug_log.h"
#include "base/log_texts.h"
#include "base/program_dir.h"
#include "source/url.h"
#include "trust/manifest.h"
#include "update/run_log.h"

namespace {

// Deeper than any real tree, and shallow enough that a server listing a directory inside every
// directory cannot exhaust the stack.
constexpr int kMaxDepth = 100;

// Stops the pass at a limit: logged once, and an error of the run where the pass counts errors.
void cutPass(Walk& walk, const char* pass, bool countErrors, const std::string& why) {
    walk.state.cutShort = true;
    logStep(pass, why + "; the walk stops here");
    if (countErrors) walk.log.countError();
}

// A name as the log shows it: bytes that are not UTF-8 (or are control characters) written as
// \xNN, so that the line says what the server sent without passing it on.
std::string shownName(const std::string& name) {
    auto control = [](char c) { return static_cast<unsigned char>(c) < 0x20; };
    if (platform::isUtf8(name) && std::none_of(name.begin(), name.end(), control)) return name;
    std::string shown;
    for (char c : name) {
        unsigned char byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte >= 0x80) {
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02X", byte);
            shown += hex;
        } else {
            shown += c;
        }
    }
    return shown;
}

// Whether the entry `name` may be handled in its directory: not when a name the walk handled
// there before names the same local file (on Windows, the same name in another case). The
// second is refused, never written over the first; one line names both, in the pass that counts
// errors, and that pass counts it.
bool takesItsOwnFile(RunLog& log, std::unordered_map<std::string, std::string>& handled, const std::string& name,
                     const Pass& pass) {
    auto [first, isNew] = handled.emplace(platform::nameKey(name), name);
    if (isNew || first->second == name) return true;
    if (pass.countErrors) {
        logStep(pass.name, "\"" + name + "\" skipped: it names the same local file as \"" +
                first->second + "\", listed before it in this directory");
        log.countUnusableName();
    }
    return false;
}

void logDirectoryEntered(const char* pass, const std::string& childUrl) {
    logStep(pass, LOG_NEW_DIRECTORY_ENTERED);
    logLine(maskUrl(childUrl));
}

}  // namespace

bool isUpToDate(Walk& walk, RemoteTree& tree, const RemoteDir& dir, const LocalDir& local, const ListEntry& entry) {
    const std::string path = localPath(local, entry.name);
    if (walk.files.fileSize(path) != entry.bytes) return false;
    return tree.holdsSameContent(dir, entry, path);
}

EntryKind classifyEntry(Walk& walk, const ListEntry& entry, const char* pass, bool countErrors) {
    if (walk.state.depth == 0 && (isProgramFile(entry.name) || platform::sameName(entry.name, DELTA_DIR_NAME) ||
                                  platform::sameName(entry.name, OBJECTS_DIR_NAME))) {
        // The running program's log and lock: a remote copy would take their place under it. The
        // variants and objects of the release's files are fetched in their files' place, never
        // mirrored.
        logStep(pass, "the program's own file skipped: " + entry.name);
        return EntryKind::Skip;
    }
    if ((entry.name == "." || entry.name == "..") && isDirectoryEntry(entry)) {
        // Some servers list the directory itself and its parent among its entries: nothing to
        // mirror, and no fault of the server's tree. A file by such a name is no such thing.
        return EntryKind::Skip;
    }
    std::string fault = platform::nameFault(entry.name);
    if (!fault.empty()) {
        logStep(pass, "unsafe name skipped: \"" + shownName(entry.name) + "\": " + fault);
        if (countErrors) walk.log.countUnusableName();
        return EntryKind::Skip;
    }
    if (isLinkEntry(entry)) {
        // A link's listed size is that of its target's name, so it would be fetched on every run.
        logStep(pass, "symbolic link skipped: " + entry.name);
        return EntryKind::Skip;
    }
    if (!isDirectoryEntry(entry) && !isFileEntry(entry)) {
        // A device, pipe or socket has no bytes to fetch.
        logStep(pass, "special file skipped: " + entry.name);
        return EntryKind::Skip;
    }
    return isDirectoryEntry(entry) ? EntryKind::Directory : EntryKind::File;
}

bool enterDirectory(Walk& walk, const LocalDir& child, const std::string& name, const char* pass, bool countErrors) {
    WalkState& state = walk.state;
    const int maxDirectoriesCreated = walk.limits.directoriesCreated;
    if (state.depth >= kMaxDepth) {
        logStep(pass, "directory " + name + " is more than " + std::to_string(kMaxDepth) +
                " levels deep; skipped");
        if (countErrors) walk.log.countError();
        return false;
    }
    // The path without its last "/", as the system names a directory.
    const std::string path = child.path.substr(0, child.path.size() - 1);
    bool existed = walk.files.isDirectory(path);
    if (!existed && state.directoriesCreated >= maxDirectoriesCreated) {
        cutPass(walk, pass, countErrors, "more than " + std::to_string(maxDirectoriesCreated) + " directories made in one run");
        return false;
    }
    if (!walk.files.makeDir(path)) {
        std::string why = "cannot create directory " + name + ": " + platform::lastErrorText();
        logStep(pass, why);
        if (countErrors) {
            walk.log.problem(why);
            walk.log.countError();
        }
        return false;
    }
    if (!existed) ++state.directoriesCreated;
    ++state.depth;
    return true;
}

void leaveDirectory(Walk& walk) {
    --walk.state.depth;
}

int walkListing(Walk& walk, const RemoteDir& dir, const LocalDir& local, const Listing& listing, const Pass& pass) {
    WalkState& state = walk.state;
    const std::int64_t maxEntriesPerPass = walk.limits.entriesPerPass;
    // Only a pass's top directory is listed at depth 0: a new pass starts here.
    if (state.depth == 0) {
        state.entriesVisited = 0;
        state.cutShort = false;
    }
    // Local names taken in this directory, by the key under which the file system tells them apart.
    std::unordered_map<std::string, std::string> handled;
    return listing.scan([&](const ListEntry& entry) {
        if (walk.log.stopped() || state.cutShort) return false;
        if (++state.entriesVisited > maxEntriesPerPass) {
            cutPass(walk, pass.name, pass.countErrors,
                    "more than " + std::to_string(maxEntriesPerPass) + " entries in one pass");
            return false;
        }
        EntryKind kind = classifyEntry(walk, entry, pass.name, pass.countErrors);
        if (kind != EntryKind::Skip && !takesItsOwnFile(walk.log, handled, entry.name, pass)) kind = EntryKind::Skip;
        switch (kind) {
        case EntryKind::Directory: {
            RemoteDir child = childDirectory(dir, entry.name);
            LocalDir childLocal = childLocalDir(local, entry.name);
            if (!enterDirectory(walk, childLocal, entry.name, pass.name, pass.countErrors)) break;
            logDirectoryEntered(pass.name, child.url);
            pass.subdirectory(child, childLocal);
            leaveDirectory(walk);
            break;
        }
        case EntryKind::File:
            pass.file(dir, local, entry);
            break;
        case EntryKind::Skip:
            break;
        }
        return !walk.log.stopped() && !state.cutShort;
    });
}

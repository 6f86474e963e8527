#include "update/tree_walk.h"

#include "platform/platform.h"
#include "shell/debug_log.h"
#include "update/url.h"
#include "update/worker.h"

namespace {

// Deeper than any real tree, and shallow enough that a server listing a directory inside every
// directory cannot exhaust the stack or the disk.
constexpr int kMaxDepth = 100;
// Levels entered below the top of the walk; update thread only.
int depth = 0;

}  // namespace

EntryKind classifyEntry(const ListEntry& entry, const char* pass, bool countErrors) {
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
    ++depth;
    return true;
}

void leaveDirectory() {
    platform::changeDir("..");
    --depth;
}

std::string childDirectoryUrl(const std::string& url, const std::string& name) {
    return appendName(url, name) + "/";
}

void logDirectoryEntered(const char* pass, const std::string& childUrl) {
    logLine(std::string(pass) + ": new directory entered:");
    logLine(maskUrl(childUrl));
}

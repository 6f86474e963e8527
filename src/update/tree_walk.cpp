#include "update/tree_walk.h"

#include "platform/platform.h"
#include "shell/debug_log.h"
#include "update/url.h"
#include "update/worker.h"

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
    return isDirectoryEntry(entry) ? EntryKind::Directory : EntryKind::File;
}

bool enterDirectory(const std::string& name, const char* pass, bool countErrors) {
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
    return true;
}

void leaveDirectory() {
    platform::changeDir("..");
}

std::string childDirectoryUrl(const std::string& url, const std::string& name) {
    return appendName(url, name) + "/";
}

void logDirectoryEntered(const char* pass, const std::string& childUrl) {
    logLine(std::string(pass) + ": new directory entered:");
    logLine(maskUrl(childUrl));
}

/*
 * Puts back the release before the last switch from the list and the objects kept on disk.
 * readList turns the list into entries, and each is staged in one ReleaseSwitch: a removal for a
 * file the switch made, a checked copy of its object for a file it replaced. perform runs once,
 * after the whole list has been gone through, and a refusal returns before it. The kept manifest
 * and signature follow only when the log counts no error, and the mark that makes a second call
 * refuse is set last.
 */
#include "update/restore_previous.h"

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "base/debug_log.h"
#include "base/log_texts.h"
#include "platform/platform.h"
#include "trust/file_hash.h"
#include "trust/manifest.h"
#include "update/extract.h"
#include "update/previous_release.h"
#include "update/release_switch.h"
#include "update/run_log.h"

namespace {

constexpr std::size_t kCopyBlock = 256 * 1024;
const std::string& kObjects = PREVIOUS_OBJECTS;
const std::string& kList = PREVIOUS_LIST;

// One line of the list: "r <hex> <path>" or "n <path>".
struct Entry {
    bool made = false;  // "n": the switch made it, so it goes
    // Names the object under kObjects, as 64 hex digits; empty for an "n" entry.
    std::string hex;
    std::string path;
};

// Sets `readable` to false for a wrong header or a single bad line, and then returns no entries,
// so the caller never acts on part of a list.
std::vector<Entry> readList(const std::string& text, bool& readable) {
    std::vector<Entry> entries;
    readable = text.rfind(PREVIOUS_LIST_HEADER, 0) == 0;
    if (!readable) return entries;
    std::size_t start = std::string(PREVIOUS_LIST_HEADER).size();
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        std::string line = text.substr(start, end - start);
        FileDigest digest{};
        Entry entry;
        // An "r" line holds its digest at 2 to 65, a space at 66 and the path from 67, so it has
        // at least 68 characters. A line of neither form leaves `path` empty, which the check
        // below refuses.
        if (line.rfind("n ", 0) == 0) {
            entry.made = true;
            entry.path = line.substr(2);
        } else if (line.rfind("r ", 0) == 0 && line.size() > 67 && line[66] == ' ' &&
                   parseDigestHex(line.substr(2, 64), digest)) {
            entry.hex = line.substr(2, 64);
            entry.path = line.substr(67);
        }
        // Only paths a manifest could hold: nothing outside the program directory, nothing of its own.
        if (entry.path.empty() || !manifestPathFault(entry.path).empty()) {
            readable = false;
            return {};
        }
        entries.push_back(entry);
    }
    return entries;
}

// The directories above `path`, deepest first: "a/b/c" gives "a/b/" and "a/".
std::vector<std::string> parentsOf(const std::string& path) {
    std::vector<std::string> parents;
    // Each search starts one before the slash just found, or rfind would return the same one
    // again: "a/b/c" gives 3, then 1. A slash at 0 has to end the loop, because slash - 1 would
    // wrap round and search the whole string anew.
    for (std::size_t slash = path.rfind('/'); slash != std::string::npos; slash = path.rfind('/', slash - 1)) {
        parents.push_back(path.substr(0, slash + 1));
        if (slash == 0) break;
    }
    return parents;
}

// Stages the object `hex` for `path` in `release`. "" or why not.
std::string stageObject(ReleaseSwitch& release, const Entry& entry) {
    std::vector<std::string> parents = parentsOf(entry.path);
    // Goes through the list backwards, outermost directory first, since "a/" must exist before
    // "a/b/" can be made.
    for (auto it = parents.rbegin(); it != parents.rend(); ++it)
        if (!platform::makeDir(it->substr(0, it->size() - 1))) return "cannot make " + *it + ": " + platform::lastErrorText();
    std::FILE* in = platform::openFile(kObjects + entry.hex, "rb");
    if (in == nullptr) return "its kept copy is gone: " + platform::lastErrorText();
    platform::PendingFile file;
    std::string error = release.beginReplacement(entry.path, file);
    std::string block(kCopyBlock, '\0');
    StreamHash hash;
    std::uint64_t size = 0;
    // `error` is tested first, so nothing is read once the replacement could not be begun or
    // written. A read error ends the loop just as the end of the file does; the digest comparison
    // then catches the short copy.
    for (std::size_t n; error.empty() && (n = std::fread(block.data(), 1, block.size(), in)) > 0;) {
        hash.add(block.data(), n);
        size += n;
        error = platform::appendToReplacement(file, block.data(), n);
    }
    std::fclose(in);
    // A kept copy that changed since is no way back to the release before.
    if (error.empty() && digestHex(hash.finish()) != entry.hex) error = "its kept copy is not what was kept";
    if (!error.empty()) {
        platform::abandonReplacement(file);
        return error;
    }
    file.check = "h " + entry.hex;
    return release.finishReplacement(file);
}

// Without a readable copy at `kept`, `name` is removed, so that the manifest of the release just
// left does not stay beside the restored files.
void putManifestBack(const std::string& kept, const char* name) {
    std::optional<std::string> text = readWholeFile(kept);
    if (text)
        (void)platform::replaceFile(name, text->data(), text->size());
    else
        (void)platform::removeFile(name);
}

}  // namespace

bool restorePreviousRelease(RunLog& log) {
    auto refuse = [&](const std::string& why) {
        std::string line = stepLine(step::restorePrevious, "refused: " + why);
        logLine(line);
        log.problem(line);
        log.countError();
        return false;
    };
    std::optional<std::string> text = readWholeFile(kList);
    if (!text) return refuse("no previous release is kept here");
    if (restoredAlready())
        return refuse("the previous release was put back already; an update keeps the files it replaces for the next");
    bool readable = false;
    std::vector<Entry> entries = readList(*text, readable);
    if (!readable) return refuse(kList + " cannot be read");

    ReleaseSwitch release(platform::disk());
    int back = 0, gone = 0;
    for (const Entry& entry : entries) {
        if (entry.made) {
            // Gone already (the user removed it): nothing to do for it.
            if (!platform::fileSize(entry.path)) continue;
            std::vector<std::string> parents = parentsOf(entry.path);
            release.stageRemoval(entry.path, parents);
            ++gone;
            continue;
        }
        std::string error = stageObject(release, entry);
        if (!error.empty()) return refuse(entry.path + ": " + error);
        std::size_t slash = entry.path.rfind('/');
        std::string name = slash == std::string::npos ? entry.path : entry.path.substr(slash + 1);
        // For a file at the top `slash` is npos, and npos + 1 wraps to 0, so the directory given
        // is "". For a file in "a/" it is "a/".
        if (isArchiveName(name)) release.noteArchive(entry.path, name, {entry.path.substr(0, slash + 1)});
        ++back;
    }
    release.perform(log, nullptr, false);
    // After an error the manifest files stay as they are and the mark is not set.
    if (log.errors() != 0) return false;
    putManifestBack(PREVIOUS_MANIFEST, MANIFEST_NAME);
    putManifestBack(PREVIOUS_SIGNATURE, MANIFEST_SIGNATURE_NAME);
    markRestored();
    logStep(step::restorePrevious, "the previous release is back: " + std::to_string(back) + " files put back, " +
            std::to_string(gone) + " removed; it stays until Update");
    return true;
}


#include "update/removals.h"

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/debug_log.h"
#include "base/log_texts.h"
#include "platform/platform.h"
#include "update/release_switch.h"
#include "update/run_log.h"

namespace {

// Every path a release held and what each held there: the kept manifest's hash and the index's.
std::map<std::string, std::vector<FileDigest>> heldBefore(const Manifest* before, const LocalIndex& index) {
    std::map<std::string, std::vector<FileDigest>> held;
    if (before != nullptr)
        for (const auto& [path, file] : before->files) held[path].push_back(file.hash);
    // The index is the program's own file, but a damaged one must still name nothing outside
    // what a manifest could.
    for (const auto& [path, entry] : index.entries())
        if (manifestPathFault(path).empty()) held[path].push_back(entry.hash);
    return held;
}

// The paths of `now` as this platform's file systems tell names apart.
std::set<std::string> pathKeys(const Manifest& now) {
    std::set<std::string> keys;
    for (const auto& entry : now.files) keys.insert(platform::nameKey(entry.first));
    return keys;
}

// Whether the local file at `path` holds one of `released`, taken from the index before: hashing
// a file whose stamp changed notes its new content there.
bool holdsReleased(LocalIndex& index, const std::string& path, const std::vector<FileDigest>& released) {
    std::optional<FileDigest> content = index.contentOf(path, path);
    return content && std::find(released.begin(), released.end(), *content) != released.end();
}

// The directories above `path`: "a/b/c" gives "a/b/" and "a/".
std::vector<std::string> parentsOf(std::string path) {
    std::vector<std::string> parents;
    for (std::size_t slash = path.rfind('/'); slash != std::string::npos; slash = path.rfind('/')) {
        path.resize(slash);
        parents.push_back(path + "/");
    }
    return parents;
}

void removeEmptiedDirectories(const Manifest& now, const std::set<std::string>& emptied, Walk& walk) {
    std::vector<std::string> deepestFirst(emptied.begin(), emptied.end());
    std::stable_sort(deepestFirst.begin(), deepestFirst.end(),
                     [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    for (const std::string& dir : deepestFirst) {
        if (now.directories.count(dir) != 0) continue;
        // One that still holds anything (the user's own files) stays, without a word.
        if (walk.files.removeEmptyDirectory(dir.substr(0, dir.size() - 1)))
            logStep(step::removeDroppedFiles, "removed the empty directory " + dir);
    }
}

// Whether the new release needs the place of `path` free before its files are staged: it holds a
// file below `path`, or a file where one of the directories above `path` is.
bool inTheWay(const Manifest& now, const std::string& path, const std::vector<std::string>& parents) {
    auto below = now.files.lower_bound(path + "/");
    if (below != now.files.end() && below->first.compare(0, path.size() + 1, path + "/") == 0) return true;
    return std::any_of(parents.begin(), parents.end(),
                       [&](const std::string& dir) { return now.files.count(dir.substr(0, dir.size() - 1)) != 0; });
}

// The directories of `parents` that `now` does not hold, which a removal may leave empty.
std::vector<std::string> droppedDirectories(const Manifest& now, const std::vector<std::string>& parents) {
    std::vector<std::string> dropped;
    for (const std::string& dir : parents)
        if (now.directories.count(dir) == 0) dropped.push_back(dir);
    return dropped;
}

}  // namespace

void removeDroppedFiles(const Manifest& now, const Manifest* before, LocalIndex& index, Walk& walk,
                        ReleaseSwitch* release) {
    const std::set<std::string> keysNow = pathKeys(now);
    std::set<std::string> emptied;
    for (const auto& [path, released] : heldBefore(before, index)) {
        if (walk.log.stopped()) return;
        if (now.files.count(path) != 0 || keysNow.count(platform::nameKey(path)) != 0) continue;
        // A directory on the way that is a link (or no directory) leads elsewhere: nothing there
        // is the program directory's to remove.
        const std::vector<std::string> parents = parentsOf(path);
        if (std::any_of(parents.begin(), parents.end(), [&](const std::string& dir) {
                // Without its "/", which would have the link followed.
                return !walk.files.isDirectory(dir.substr(0, dir.size() - 1));
            }))
            continue;
        if (!walk.files.fileSize(path)) continue;
        if (!holdsReleased(index, path, released)) {
            logStep(step::removeDroppedFiles, "kept " + path +
                    ": no longer in the release, but changed here since an update wrote it");
            continue;
        }
        if (release != nullptr && !inTheWay(now, path, parents)) {
            release->stageRemoval(path, droppedDirectories(now, parents));
            continue;
        }
        if (!walk.files.removeFile(path)) {
            logStep(step::removeDroppedFiles, "cannot remove " + path + ": " + platform::lastErrorText());
            walk.log.countError();
            continue;
        }
        logStep(step::removeDroppedFiles, "removed " + path + ": no longer in the release");
        walk.log.countRemoval();
        emptied.insert(parents.begin(), parents.end());
    }
    removeEmptiedDirectories(now, emptied, walk);
}

/*
 * Collects a run's finished temporaries and its removals, then applies them in one short burst.
 * finishReplacement() adds to staged_, byPath_ finds the newest entry for a target, and the note
 * functions attach follow-up work to that entry, so they must come after it is staged. perform()
 * keeps a fixed order: save the old contents, journal the archives and the start, rename, remove,
 * journal the end, then log, index and unpack. It leaves the object empty, as abandon() does.
 */
#include "update/release_switch.h"

#include <algorithm>
#include <chrono>
#include <set>

#include "base/debug_log.h"
#include "base/log_texts.h"
#include "base/program_dir.h"
#include "platform/platform.h"
#include "trust/local_index.h"
#include "update/extract.h"
#include "update/previous_release.h"
#include "update/run_log.h"

ReleaseSwitch::~ReleaseSwitch() {
    abandon();
}

std::string ReleaseSwitch::finishReplacement(platform::PendingFile& file) {
    std::string error = files_.stageReplacement(file);
    // Returning before any bookkeeping leaves an earlier staged copy of the same file in force.
    if (!error.empty()) return error;
    auto earlier = byPath_.find(file.name);
    if (earlier != byPath_.end()) {
        // A second copy of the same file in one run: the later one is what the run fetched last.
        platform::abandonReplacement(staged_[earlier->second].file);
        // The slot is blanked, not erased, since erasing would shift the indexes in byPath_.
        // Staging one name twice in an empty set leaves slot 0 blank and byPath_ pointing at slot
        // 1; perform() skips blanks by their empty temporaryName.
        staged_[earlier->second] = Staged{};
    }
    byPath_[file.name] = staged_.size();
    staged_.push_back(Staged{std::move(file), "", {}, "", {}});
    // The caller's temporary is this object's now; its owner must not remove it.
    file = platform::PendingFile{};
    return "";
}

ReleaseSwitch::Staged* ReleaseSwitch::stagedFor(const std::string& path) {
    auto found = byPath_.find(path);
    // The pointer is good only until the next push_back on staged_, which may move the entries.
    return found == byPath_.end() ? nullptr : &staged_[found->second];
}

void ReleaseSwitch::noteIndexed(const std::string& path, const std::string& relativePath, const FileDigest& hash) {
    if (Staged* staged = stagedFor(path)) {
        staged->indexPath = relativePath;
        staged->hash = hash;
    }
}

void ReleaseSwitch::noteArchive(const std::string& path, const std::string& localName, const LocalDir& local) {
    if (Staged* staged = stagedFor(path)) {
        staged->archiveName = localName;
        staged->local = local;
    }
}

void ReleaseSwitch::stageRemoval(const std::string& path, const std::vector<std::string>& emptiedDirectories) {
    removals_.push_back(Removal{path, emptiedDirectories});
}

void ReleaseSwitch::abandon() {
    for (Staged& staged : staged_) platform::abandonReplacement(staged.file);
    staged_.clear();
    byPath_.clear();
    removals_.clear();
}

namespace {

// What failed inside the rename window, logged once it is over.
struct Failure {
    std::string path;
    std::string why;
};

// The directories the removals may have emptied, deepest first.
std::vector<std::string> deepestFirst(const std::set<std::string>& directories) {
    std::vector<std::string> ordered(directories.begin(), directories.end());
    // A subdirectory's path is longer than its parent's, so "a/b/" comes before "a/", and the
    // parent can be empty by its turn.
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    return ordered;
}

std::string millisecondsText(std::int64_t microseconds) {
    std::string text = std::to_string(microseconds / 1000) + ".";
    // The tenth is cut, not rounded: 1290 microseconds give 1 and 290 / 100 = 2, so "1.2 ms".
    std::string fraction = std::to_string(microseconds % 1000 / 100);
    return text + fraction + " ms";
}

}  // namespace

std::int64_t ReleaseSwitch::perform(RunLog& log, LocalIndex* index, bool keepPrevious) {
    if (staged_.empty() && removals_.empty()) return 0;
    KeptPrevious kept;
    if (keepPrevious) {
        std::vector<std::string> replaced, removed;
        for (const Staged& staged : staged_)
            if (!staged.file.temporaryName.empty()) replaced.push_back(staged.file.name);
        for (const Removal& removal : removals_) removed.push_back(removal.path);
        kept = keepPreviousRelease(replaced, removed, index);
    }
    // An archive is written down before its new copy can land, so that a crash before tar has
    // unpacked it has the next start unpack it.
    for (const Staged& staged : staged_) {
        if (staged.archiveName.empty()) continue;
        std::string error = platform::journalUnpackPending(staged.file.name);
        if (!error.empty())
            logStep(step::downloadFile, staged.archiveName + ": " + error +
                    "; a crash before it is unpacked would go unnoticed");
    }
    // No file has been renamed yet, so on failure everything staged can still be dropped with the
    // installed files left as they were.
    std::string error = platform::journalSwitchBegins();
    if (!error.empty()) {
        std::string line = "the release is not switched: " + error;
        logStep(step::switchRelease, line);
        log.problem(line);
        log.countError();
        abandon();
        return 0;
    }

    // The rename window: renames and removals alone.
    std::vector<Failure> failures;
    std::vector<std::string> removed;
    std::set<std::string> emptied;
    std::vector<std::string> unpackless;
    std::size_t placed = 0;
    auto opened = std::chrono::steady_clock::now();
    for (Staged& staged : staged_) {
        if (staged.file.temporaryName.empty()) continue;
        std::string name = staged.file.name;
        // The index and unpack steps read staged.file.name again after this call, so they depend
        // on the name surviving it.
        std::string why = files_.finishReplacement(staged.file);
        if (why.empty()) {
            ++placed;
            continue;
        }
        failures.push_back({name, why});
        // What stays in its place is not what the run fetched.
        staged.indexPath.clear();
        // The new archive did not arrive, so its unpack record is withdrawn once the window is
        // over.
        if (!staged.archiveName.empty()) unpackless.push_back(name);
        staged.archiveName.clear();
    }
    for (const Removal& removal : removals_) {
        // A failed removal does not stop the others, but its directories are not put forward as
        // emptied.
        if (!files_.removeFile(removal.path)) {
            failures.push_back({removal.path, platform::lastErrorText()});
            continue;
        }
        removed.push_back(removal.path);
        emptied.insert(removal.emptiedDirectories.begin(), removal.emptiedDirectories.end());
    }
    std::vector<std::string> directoriesGone;
    // The names carry a trailing slash, which is cut off for the call: "docs/old/" becomes
    // "docs/old".
    for (const std::string& dir : deepestFirst(emptied)) {
        // One that still holds anything (the user's own files) stays, without a word.
        if (files_.removeEmptyDirectory(dir.substr(0, dir.size() - 1))) directoriesGone.push_back(dir);
    }
    auto closed = std::chrono::steady_clock::now();
    // The end is recorded before the slower logging, indexing and unpacking, so that a crash in
    // those is not taken for a half-done switch.
    platform::journalSwitchSettled();
    for (const std::string& path : unpackless) platform::journalUnpackDone(path);

    std::int64_t window = std::chrono::duration_cast<std::chrono::microseconds>(closed - opened).count();
    for (const std::string& path : removed) {
        logStep(step::removeDroppedFiles, "removed " + path + ": no longer in the release");
        log.countRemoval();
    }
    for (const std::string& dir : directoriesGone) logStep(step::removeDroppedFiles, "removed the empty directory " + dir);
    for (const Failure& failure : failures) {
        std::string line = stepLine(step::switchRelease, "cannot put " + failure.path + " in place: " + failure.why);
        logLine(line);
        log.problem(line);
        log.countError();
    }
    logStep(step::switchRelease, std::to_string(placed) + " files put in place, " + std::to_string(removed.size()) +
            " removed; renames took " + millisecondsText(window));
    if (keepPrevious && kept.problem.empty())
        logStep(step::switchRelease, std::string(PREVIOUS_RELEASE_DIR) + "/ keeps the release before for upd "
                "--restore-previous: " + std::to_string(kept.files) + " changed files, " + megabytesText(kept.bytes));
    else if (keepPrevious)
        logStep(step::switchRelease, "no way back to the release before is kept: " + kept.problem);
    // Recorded only now that the files are in place; an entry whose rename failed had its
    // indexPath cleared above.
    if (index != nullptr)
        for (const Staged& staged : staged_)
            if (!staged.indexPath.empty()) index->record(staged.indexPath, staged.file.name, staged.hash);
    // Unpacking reads staged_, so the lists are cleared only after it.
    unpackArchives(log);
    staged_.clear();
    byPath_.clear();
    removals_.clear();
    return window;
}

void ReleaseSwitch::unpackArchives(RunLog& log) {
    for (const Staged& staged : staged_) {
        if (staged.archiveName.empty()) continue;
        // After a stop the record stays: the next start unpacks it.
        if (log.stopped()) return;
        // A failed extraction keeps its journal record, and the loop goes on to the next archive.
        if (extractArchive(log, staged.archiveName, staged.local, files_)) platform::journalUnpackDone(staged.file.name);
    }
}

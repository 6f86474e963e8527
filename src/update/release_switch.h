// The switch of a release: the files a run fetched and verified wait, whole and closed, in
// temporaries beside their targets, and only once every file of the run is there are they renamed
// in together, the removals with them; the archives are unpacked after that. The journal
// (platform::journalSwitchBegins) says at every moment whether the switch is before, inside or
// after, so that a start after a crash rolls it forward or back (update/switch_recovery.h).
//
// It is the run's file layer: every call passes through to the layer it wraps, except that
// putting a whole temporary in place (finishReplacement) stages it instead. Holding no open
// handle per staged file, it costs a few hundred bytes a file however many a run stages.
// Update thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/file_layer.h"
#include "trust/file_hash.h"
#include "update/local_dir.h"

class LocalIndex;
class RunLog;

class ReleaseSwitch : public platform::FileLayer {
public:
    // The caller keeps `files` alive for the object's life.
    explicit ReleaseSwitch(platform::FileLayer& files) : files_(files) {}
    // Whatever is staged and was not switched goes: the tree stays as it was.
    ~ReleaseSwitch() override;
    ReleaseSwitch(const ReleaseSwitch&) = delete;
    ReleaseSwitch& operator=(const ReleaseSwitch&) = delete;

    // FileLayer: the wrapped layer's calls, but finishReplacement stages the file (the wrapped
    // layer's stageReplacement) and leaves the caller's PendingFile empty; "" or why it could
    // not be staged (the temporary is then gone).
    std::optional<std::int64_t> fileSize(const std::string& path) override { return files_.fileSize(path); }
    bool isDirectory(const std::string& path) override { return files_.isDirectory(path); }
    bool makeDir(const std::string& path) override { return files_.makeDir(path); }
    std::string beginReplacement(const std::string& path, platform::PendingFile& file) override {
        return files_.beginReplacement(path, file);
    }
    std::string resumeReplacement(const std::string& path, const platform::KeptPart& kept,
                                  platform::PendingFile& file) override {
        return files_.resumeReplacement(path, kept, file);
    }
    std::string finishReplacement(platform::PendingFile& file) override;
    std::string stageReplacement(platform::PendingFile& file) override { return files_.stageReplacement(file); }
    std::unique_ptr<platform::ReadOnlyFile> openForReading(const std::string& path) override {
        return files_.openForReading(path);
    }
    bool removeFile(const std::string& path) override { return files_.removeFile(path); }
    bool removeEmptyDirectory(const std::string& path) override { return files_.removeEmptyDirectory(path); }
    bool executeBitAgrees(const std::string& path, platform::ExecuteBit bit) override {
        return files_.executeBitAgrees(path, bit);
    }
    std::string setExecuteBit(const std::string& path, platform::ExecuteBit bit) override {
        return files_.setExecuteBit(path, bit);
    }
    platform::Process launchHidden(const std::string& program, const std::string& parameters,
                                   const platform::ReadOnlyFile* input, const std::string& directory) override {
        return files_.launchHidden(program, parameters, input, directory);
    }

    // What to do once the file staged for `path` is in place: note it in the local index as
    // `relativePath` with `hash`; unpack it as the archive `localName` of `local`. Nothing when no
    // file is staged for `path`.
    void noteIndexed(const std::string& path, const std::string& relativePath, const FileDigest& hash);
    void noteArchive(const std::string& path, const std::string& localName, const LocalDir& local);
    // A file the release no longer holds, removed in the switch (its content was judged already),
    // and the directories above it to remove when that leaves them empty.
    void stageRemoval(const std::string& path, const std::vector<std::string>& emptiedDirectories);

    std::size_t stagedFiles() const { return staged_.size(); }
    std::size_t stagedRemovals() const { return removals_.size(); }

    // The switch, once every file of the run is staged: writes the set down as whole, renames
    // every staged file in and removes every staged removal (nothing else in between: no
    // transfer, no hashing, no log line), ends the switch in the journal, then logs what moved and
    // the rename window ("switchRelease: 12 files put in place, 3 removed; renames took 0.8 ms"),
    // notes the index, and unpacks the archives in the order they were staged. A rename or removal
    // that fails is logged and counted on `log` ("switchRelease: cannot put <path> in place:
    // <why>"). When the set cannot be written down as whole nothing is switched: logged, counted,
    // and everything staged goes. Returns the rename window in microseconds.
    // Before the renames it keeps what they replace and remove (update/previous_release.h), unless
    // `keepPrevious` is false (a restore, which puts that back): "switchRelease: upd-previous/ keeps
    // the release before for upd --restore-previous: 12 changed files, 24.0 MB".
    std::int64_t perform(RunLog& log, LocalIndex* index, bool keepPrevious = true);
    // Removes everything staged, unswitched: a run that did not fetch every file.
    void abandon();

private:
    struct Staged {
        platform::PendingFile file;
        std::string indexPath;  // empty: not noted in the index
        FileDigest hash{};
        std::string archiveName;  // empty: no archive
        LocalDir local;
    };
    struct Removal {
        std::string path;
        std::vector<std::string> emptiedDirectories;
    };
    Staged* stagedFor(const std::string& path);
    void unpackArchives(RunLog& log);

    platform::FileLayer& files_;
    std::vector<Staged> staged_;
    std::unordered_map<std::string, std::size_t> byPath_;
    std::vector<Removal> removals_;
};

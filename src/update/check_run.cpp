#include "update/check_run.h"

#include <string>

#include "base/debug_log.h"
#include "base/log_texts.h"
#include "update/manifest_steps.h"
#include "update/remote_tree.h"
#include "update/run.h"
#include "update/size_survey.h"

namespace {

// Reads through to the files it is given and refuses every write: a check may look at the tree,
// never change it. A directory the tree has and this one lacks is taken as made (and empty), so
// that the survey goes on below it and finds its files missing.
class LookOnlyFiles : public platform::FileLayer {
public:
    explicit LookOnlyFiles(platform::FileLayer& files) : files_(files) {}
    std::optional<std::int64_t> fileSize(const std::string& path) override { return files_.fileSize(path); }
    bool isDirectory(const std::string& path) override { return files_.isDirectory(path); }
    bool makeDir(const std::string&) override { return true; }
    std::string beginReplacement(const std::string&, platform::PendingFile&) override { return kRefused; }
    std::string finishReplacement(platform::PendingFile&) override { return kRefused; }
    std::string stageReplacement(platform::PendingFile&) override { return kRefused; }
    std::string resumeReplacement(const std::string&, const platform::KeptPart&, platform::PendingFile&) override {
        return kRefused;
    }
    std::unique_ptr<platform::ReadOnlyFile> openForReading(const std::string& path) override {
        return files_.openForReading(path);
    }
    bool removeFile(const std::string&) override { return false; }
    bool removeEmptyDirectory(const std::string&) override { return false; }
    bool executeBitAgrees(const std::string& path, platform::ExecuteBit bit) override {
        return files_.executeBitAgrees(path, bit);
    }
    std::string setExecuteBit(const std::string&, platform::ExecuteBit) override { return kRefused; }
    platform::Process launchHidden(const std::string&, const std::string&, const platform::ReadOnlyFile*,
                                   const std::string&) override {
        platform::Process none;
        none.error = kRefused;
        return none;
    }

private:
    static constexpr const char* kRefused = "a check writes nothing";
    platform::FileLayer& files_;
};

// The tree the survey walks, each file it would fetch counted instead of planned.
class CountingTree : public RemoteTree {
public:
    CountingTree(RemoteTree& tree, CheckResult& result) : tree_(tree), result_(result) {}
    std::unique_ptr<Listing> surveyListing(const RemoteDir& dir) override {
        std::unique_ptr<Listing> listing = tree_.surveyListing(dir);
        // The update's survey leaves such a fault to the pass after it; a check has no pass after.
        if (listing == nullptr) ++result_.errors;
        return listing;
    }
    std::unique_ptr<Listing> passListing(const RemoteDir& dir) override { return tree_.passListing(dir); }
    const ManifestFile* signedFile(const RemoteDir& dir, const std::string& name) const override {
        return tree_.signedFile(dir, name);
    }
    bool holdsSameContent(const RemoteDir& dir, const ListEntry& entry, const std::string& path) override {
        return tree_.holdsSameContent(dir, entry, path);
    }
    void planAhead(FilesAhead&, const RemoteDir&, const ListEntry& entry, const std::string&) override {
        ++result_.files;
        result_.bytes += entry.bytes;
    }
    bool topMayBeEmpty() const override { return tree_.topMayBeEmpty(); }

private:
    RemoteTree& tree_;
    CheckResult& result_;
};

void surveyTree(Run& run, CheckResult& result) {
    RemoteTree* tree = run.makeTree();
    if (tree == nullptr) return;
    CountingTree counting(*tree, result);
    Walk walk = run.treeWalk();
    getTotalSize(counting, run.filesAhead(), walk, RemoteDir{run.baseUrl(), ""});
    if (run.stopped()) return;
    // A walk cut at its limits has seen only part of the tree.
    if (walk.state.cutShort) ++result.errors;
    // As in an update: a server that cannot list answers with nothing, which is no verdict.
    if (!tree->topMayBeEmpty() && walk.state.entriesVisited == 0) {
        logStep(step::checkForUpdate, "the top directory's listing holds no entry; an empty listing is not taken for an "
                "up-to-date tree");
        ++result.errors;
    }
}

}  // namespace

CheckResult checkForUpdate(const RunConfig& config, SourceFactory& sources, UpdateChannel& channel,
                           const StopFlag& stop, platform::FileLayer& files) {
    LookOnlyFiles lookOnly(files);
    RunConfig looking = config;
    looking.lookOnly = true;
    CheckResult result;
    {
        Run run(looking, sources, channel, stop, lookOnly);
        if (loadRunManifest(run)) surveyTree(run, result);
        result.errors += run.errors();
    }
    if (result.errors != 0)
        logStep(step::checkForUpdate, "errors: " + std::to_string(result.errors));
    else
        logStep(step::checkForUpdate, std::to_string(result.files) + " files to fetch, " +
                std::to_string(result.bytes) + " bytes");
    return result;
}

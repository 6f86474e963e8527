/*
 * Sets up one update run from its configuration and picks the tree its passes walk. The
 * constructor opens the source and settles whether the run keeps a local index and local copies;
 * makeTree relies on both, and on the manifest step having filled manifest_ before it is called.
 */
#include "update/run.h"

#include "base/debug_log.h"
#include "base/log_texts.h"
#include "platform/platform.h"
#include "update/listing_tree.h"
#include "update/manifest_tree.h"

namespace {

// Replaces whatever base URLs the source configuration held: base A with mirrors B and C gives A,
// B, C. Redirects are confined to the host when no publisher key is set.
SourceConfig withBaseUrls(const RunConfig& config) {
    SourceConfig source = config.source;
    source.baseUrls = {config.baseUrl};
    source.baseUrls.insert(source.baseUrls.end(), config.mirrors.begin(), config.mirrors.end());
    source.redirectsWithinHost = config.publisherKey.empty();
    return source;
}

}  // namespace

// Members are initialised in the header's declaration order: sourceConfig_ must be complete before
// source_ is opened from it, and source_ must exist before filesAhead_ takes its transfers.
Run::Run(const RunConfig& config, SourceFactory& sources, UpdateChannel& channel, const StopFlag& stop,
         platform::FileLayer& files)
    : config_(config), log_(channel, stop), files_(files), switch_(files), baseUrl_(config.baseUrl),
      sourceConfig_(withBaseUrls(config)), source_(sources.open(sourceConfig_, stop)),
      filesAhead_(source_->transfers(), stop, log_, switch_) {
    bool manifestRun = !config.publisherKey.empty() || config.unsignedTree == UnsignedTree::UnsignedManifest;
    if (manifestRun) index_.emplace(LOCAL_INDEX_NAME);
    if (manifestRun && !config.localCopies.empty()) localCopies_.emplace(config.localCopies, files);
    if (!manifestRun && !config.localCopies.empty())
        logStep(step::downloadThread, "the local copies are not used: without a publisher key the tree is read from "
                "the listings, which sign no file's hash");
    // What the index says of a file a repair fetches is what the check found untrue: a patch
    // chosen from it would start from content the file does not hold.
    if (index_ && config.onlyFiles)
        for (const std::string& path : *config.onlyFiles) index_->forget(path);
}

Run::~Run() = default;

RemoteTree* Run::makeTree() {
    if (const std::optional<Manifest>& manifest = manifest_.manifest()) {
        // A manifest wins even when the source can list directories. baseUrl_ may by now be the
        // mirror set through useBaseUrl.
        tree_ = std::make_unique<ManifestTree>(*manifest, index(), baseUrl_, switch_, localCopies(),
                                               config_.onlyFiles ? &*config_.onlyFiles : nullptr);
    } else if (DirectoryLister* lister = source_->lister()) {
        tree_ = std::make_unique<ListingTree>(source_->transfers(), *lister, log_);
    } else {
        logStep(step::downloadThread, "no listing of " + maskUrl(baseUrl_) +
                ": the server lists no directories, and the run has no manifest");
        countError();
        return nullptr;
    }
    return tree_.get();
}

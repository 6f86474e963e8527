// One update run: made from its configuration and the collaborators it is handed (where its
// tree comes from, the channel to the window, the stop flag), holding everything the run keeps
// from step to step. A new run is a new object; nothing is reset by hand. Update thread, unless
// a function says otherwise.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/stop_flag.h"
#include "platform/file_layer.h"
#include "source/source.h"
#include "trust/local_index.h"
#include "update/files_ahead.h"
#include "update/local_copies.h"
#include "update/release_switch.h"
#include "update/remote_tree.h"
#include "update/run_log.h"
#include "update/run_manifest.h"
#include "update/walk.h"
#include "update/update_channel.h"

// What a build without a publisher key takes for the tree. FTP lists its directories; a static
// HTTP host has no listings, only the manifest at the top of the tree, which over HTTPS is taken
// unsigned (TLS vouches for the host, and sizes and hashes are still checked) and over plain HTTP
// refused, since nothing would protect it on the way.
enum class UnsignedTree { Listings, UnsignedManifest, Refused };

struct RunConfig {
    // The URL of the remote top directory, ending in "/".
    std::string baseUrl;
    // Further base URLs of the same release, tried in order when one cannot serve it.
    std::vector<std::string> mirrors;
    // Directories that may hold a copy of the release (update/local_copies.h), looked into before
    // the network, each ending in its separator.
    std::vector<std::string> localCopies;
    // The base64 line of the publisher's minisign public key; empty: no manifest is asked for,
    // unless `unsignedTree` says the tree is one.
    std::string publisherKey;
    // The base64 line of the successor key, kept offline for the day the publisher's leaks; empty:
    // none (trust/manifest.h, KeyRing).
    std::string successorKey;
    UnsignedTree unsignedTree = UnsignedTree::Listings;
    SourceConfig source;
    WalkLimits limits;
    // The run only looks (a check): a verified manifest's new key and higher version are not
    // stored, so that asking leaves the trust of the directory as it was.
    bool lookOnly = false;
    // Someone asked for this run (a press of Update); an unattended run (windowless, or the
    // background-missing mode) takes a release under a staged rollout only inside it.
    bool attended = false;
    // A repair: the run walks and fetches exactly these files of the release (paths below the
    // top), whatever the local index says of them, and nothing else; it removes nothing. The
    // server's manifest must be the release installed (repairScopeProblem).
    std::optional<std::set<std::string>> onlyFiles;
};

class Run : public ReceiveObserver {
public:
    // Opens the run's source from `sources`, and with a publisher key reads the program
    // directory's local index. Every local file of the walk, the download and the extraction goes
    // through `files`, by its path from the program directory. The caller keeps everything it
    // hands over alive for the run's life.
    Run(const RunConfig& config, SourceFactory& sources, UpdateChannel& channel, const StopFlag& stop,
        platform::FileLayer& files = platform::disk());
    ~Run() override;
    Run(const Run&) = delete;
    Run& operator=(const Run&) = delete;

    const RunConfig& config() const { return config_; }
    // The base URL the run's tree is fetched from: the configured one, or the mirror whose
    // manifest the run took.
    const std::string& baseUrl() const { return baseUrl_; }
    void useBaseUrl(const std::string& url) { baseUrl_ = url; }
    // What the run shows and counts (run_log.h); the calls below are its own.
    RunLog& log() { return log_; }
    bool stopped() const { return log_.stopped(); }
    const StopFlag& stopFlag() const { return log_.stopFlag(); }
    void countError(int count = 1) { log_.countError(count); }
    int errors() const { return log_.errors(); }
    void notice(int code, std::int64_t value = 0) { log_.notice(code, value); }
    void caption(const std::string& text) { log_.caption(text); }
    void flush() { log_.flush(); }
    void summary() { log_.sendSummary(); }
    void received(std::size_t bytes) override { log_.received(bytes); }

    TransferPool& transfers() { return source_->transfers(); }
    // The file calls of the walk, the download and the extraction: those it was handed, but a
    // file fetched whole waits staged for the switch (release_switch.h).
    platform::FileLayer& files() { return switch_; }
    ReleaseSwitch& releaseSwitch() { return switch_; }
    WalkState& walk() { return walk_; }
    // What the passes walk with: where the walk is, its limits and the run's log.
    Walk treeWalk() { return {log_, walk_, config_.limits, switch_}; }
    FilesAhead& filesAhead() { return filesAhead_; }
    RunManifest& manifest() { return manifest_; }
    // What the program directory knows of its files' contents; null when the run has no
    // manifest (no publisher key, a tree of listings), where sizes alone decide.
    LocalIndex* index() { return index_ ? &*index_ : nullptr; }
    // The copies of the release on a stick or a share that are there now; null when the run has
    // none or no manifest (whose hashes alone can tell a copy's file).
    LocalCopies* localCopies() { return localCopies_ && !localCopies_->empty() ? &*localCopies_ : nullptr; }

    // Makes the tree the passes walk, once the manifest step is done: the verified manifest's
    // when the run has one, else the tree read from the source's listings. Null, logged and
    // counted as an error, when neither can be (a source that lists no directories and no
    // manifest). The tree lasts as long as the run.
    RemoteTree* makeTree();

private:
    const RunConfig& config_;
    RunLog log_;
    platform::FileLayer& files_;
    ReleaseSwitch switch_;
    WalkState walk_;
    RunManifest manifest_;
    std::optional<LocalIndex> index_;
    std::optional<LocalCopies> localCopies_;
    std::string baseUrl_;
    SourceConfig sourceConfig_;  // the configuration's, with every base URL the source may use
    std::unique_ptr<Source> source_;
    // After the source, so that it ends its transfers while the source is still there.
    FilesAhead filesAhead_;
    // Last, so that listings it has on their way end before the files ahead and the source.
    std::unique_ptr<RemoteTree> tree_;
};

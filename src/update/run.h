// One update run: made from its configuration and the collaborators it is handed (where its
// tree comes from, the channel to the window, the stop flag), holding everything the run keeps
// from step to step. A new run is a new object; nothing is reset by hand. Update thread, unless
// a function says otherwise.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/stop_flag.h"
#include "platform/file_layer.h"
#include "source/source.h"
#include "trust/local_index.h"
#include "update/files_ahead.h"
#include "update/run_manifest.h"
#include "update/update_channel.h"

// Limits of one run's walk: far beyond any real tree (the largest application trees run to
// tens of thousands of directories and a few hundred thousand files), yet a server that lists
// new directories without end is stopped within minutes, with a bounded number of inodes on
// disk. Tests lower them.
struct WalkLimits {
    int directoriesCreated = 100000;      // directories one run may make
    std::int64_t entriesPerPass = 2000000;  // entries one pass may visit
};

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
    // The base64 line of the publisher's minisign public key; empty: no manifest is asked for,
    // unless `unsignedTree` says the tree is one.
    std::string publisherKey;
    // The base64 line of the successor key, kept offline for the day the publisher's leaks; empty:
    // none (trust/manifest.h, KeyRing).
    std::string successorKey;
    UnsignedTree unsignedTree = UnsignedTree::Listings;
    SourceConfig source;
    WalkLimits limits;
};

// Where the walk is: levels entered below the top, the directories this run has made, and the
// current pass's entries and whether it reached a limit and so walks no further.
struct WalkState {
    int depth = 0;
    int directoriesCreated = 0;
    std::int64_t entriesVisited = 0;
    bool cutShort = false;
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
    // True while a stop is asked for; the run's loops and waits end as soon as they see it.
    bool stopped() const { return stop_.requested(); }
    const StopFlag& stopFlag() const { return stop_; }

    // Errors the run has met; a run with any ends saying it is incomplete.
    void countError(int count = 1) { errors_ += count; }
    int errors() const { return errors_; }

    // The channel to the window.
    void notice(int code, std::int64_t value = 0) { channel_.notice(code, value); }
    void caption(const std::string& text) { channel_.caption(text); }
    void flush() { channel_.flush(); }
    // Every block received counts on the bar as it arrives.
    void received(std::size_t bytes) override;

    Source& source() { return *source_; }
    platform::FileLayer& files() { return files_; }
    TransferPool& transfers() { return source_->transfers(); }
    WalkState& walk() { return walk_; }
    FilesAhead& filesAhead() { return filesAhead_; }
    RunManifest& manifest() { return manifest_; }
    // What the program directory knows of its files' contents; null when the run has no
    // manifest (no publisher key, a tree of listings), where sizes alone decide.
    LocalIndex* index() { return index_ ? &*index_ : nullptr; }

private:
    const RunConfig& config_;
    UpdateChannel& channel_;
    const StopFlag& stop_;
    platform::FileLayer& files_;
    int errors_ = 0;
    WalkState walk_;
    RunManifest manifest_;
    std::optional<LocalIndex> index_;
    std::string baseUrl_;
    SourceConfig sourceConfig_;  // the configuration's, with every base URL the source may use
    std::unique_ptr<Source> source_;
    // After the source, so that it ends its transfers while the source is still there.
    FilesAhead filesAhead_;
};

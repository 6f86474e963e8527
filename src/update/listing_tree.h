// The tree read from the source's listings: what a build without a publisher key walks over FTP.
// While the survey walks, the listings of the directories it will enter next are already on
// their way over the pool's other connections, across the whole tree; each listing the survey
// read is kept for the synchronisation pass, so that no directory is listed twice. A file is
// current when its local copy has the listed size. One per run; update thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "source/directory_lister.h"
#include "source/transfer_pool.h"
#include "update/listing_cache.h"
#include "update/remote_tree.h"
#include "update/run_log.h"

// Listings that arrived ahead of the walk and wait for it hold at most this many bytes, and are
// at most this many: past either, nothing more is asked for until the walk has taken some.
inline constexpr std::uint64_t LISTINGS_AHEAD_BYTES = 64ull * 1024 * 1024;
inline constexpr std::size_t LISTINGS_AHEAD_COUNT = 4096;
// No directory deeper than this below the first one listed is listed ahead: the walk goes no
// deeper either.
inline constexpr std::size_t LISTINGS_AHEAD_DEPTH = 100;

class ListingTree : public RemoteTree {
public:
    // Lists over `pool`, reading listings as `lister` says; every block received counts on
    // `log`'s bar, and its stop ends every wait. The caller keeps all three alive for the
    // tree's life; the tree ends its own transfers when it goes.
    ListingTree(TransferPool& pool, DirectoryLister& lister, RunLog& log);
    ~ListingTree() override;
    ListingTree(const ListingTree&) = delete;
    ListingTree& operator=(const ListingTree&) = delete;

    // The listing of `dir` (the one fetched ahead if there is one, else fetched now), kept for
    // the synchronisation pass; its subdirectories are marked to be listed ahead, first things
    // first: they come before what was marked earlier, as the walk will enter them sooner. Every
    // listing that arrives ahead marks its own subdirectories in turn, so that while any
    // directory of the tree is unlisted, every connection lists one.
    std::unique_ptr<Listing> surveyListing(const RemoteDir& dir) override;
    // The listing the survey kept for `dir`, the bar moved by its size as it would have had it
    // arrived again; else fetched now. The first call ends the listings ahead.
    std::unique_ptr<Listing> passListing(const RemoteDir& dir) override;
    // Null: listings sign nothing.
    const ManifestFile* signedFile(const RemoteDir&, const std::string&) const override { return nullptr; }
    // True: the listed size alone decides.
    bool holdsSameContent(const RemoteDir&, const ListEntry&, const std::string&) override { return true; }
    // Planned whole, unhashed.
    void planAhead(FilesAhead& ahead, const RemoteDir& dir, const ListEntry& entry, const std::string& path) override;
    // False: an empty top listing is a server that cannot list.
    bool topMayBeEmpty() const override { return false; }

private:
    // Where a directory comes in the walk: the position of each directory along its path among
    // its parent's subdirectories. Sorted, these give the walk's order (depth first, in listing
    // order); the URL breaks ties between directories the walk met without a place.
    using WalkPlace = std::vector<int>;
    using Wanted = std::pair<WalkPlace, std::string>;

    struct ListingAhead {
        TransferId id = 0;  // 0 once it has ended
        std::unique_ptr<TransferBuffer> buffer;  // while it runs, or after it failed
        TransferOutcome outcome;                 // once it has ended
        std::string arrived;                     // what arrived, once it completed
    };

    // A transfer that receives nothing: a connection's login on its own.
    class NoBytes : public TransferSink {
    public:
        bool write(const char*, std::size_t) override { return false; }
        std::uint64_t received() const override { return 0; }
        const std::string& refusal() const override { return refusal_; }

    private:
        std::string refusal_ = "a login carries no bytes";
    };

    std::unique_ptr<Listing> list(const std::string& url);
    void openConnections(const std::string& url);
    void markSubdirectories(const std::string& url, const char* data, std::size_t length);
    void startListingsAhead();
    void listingAheadEnded(TransferId id);
    void endListingsAhead();
    void forgetWanted(const std::string& url);
    std::unique_ptr<TransferBuffer> newListingBuffer();

    TransferPool& pool_;
    DirectoryLister& lister_;
    RunLog& log_;
    std::set<Wanted> wanted_;                              // not yet asked for, in walk order
    std::unordered_map<std::string, WalkPlace> places_;    // every directory marked, by URL
    std::unordered_set<std::string> marked_;               // directories whose subdirectories are marked
    std::map<std::string, ListingAhead> ahead_;            // asked for, not yet taken
    std::map<TransferId, std::string> running_;            // those of ahead_ still on their way
    std::uint64_t arrivedBytes_ = 0;                       // what the arrived ones hold together
    std::size_t arrivedCount_ = 0;
    bool aheadEnded_ = false;
    bool listedBefore_ = false;
    NoBytes noBytes_;
    std::unordered_set<TransferId> logins_;  // the logins openConnections queued, until they end
    ListingCache kept_;
};

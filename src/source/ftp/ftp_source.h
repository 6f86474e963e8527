// One run's FTP source: the transfer pool over FTP connections, listings fetched ahead of the
// walk across the whole tree, and the listings the survey fetched kept for the synchronisation
// pass. Update thread.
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

#include "source/ftp/ftp_connections.h"
#include "source/ftp/ftp_transport.h"
#include "source/ftp/listing_cache.h"
#include "source/source.h"

// Listings that arrived ahead of the walk and wait for it hold at most this many bytes, and are
// at most this many: past either, nothing more is asked for until the walk has taken some.
inline constexpr std::uint64_t LISTINGS_AHEAD_BYTES = 64ull * 1024 * 1024;
inline constexpr std::size_t LISTINGS_AHEAD_COUNT = 4096;
// No directory deeper than this below the first one listed is listed ahead: the walk goes no
// deeper either.
inline constexpr std::size_t LISTINGS_AHEAD_DEPTH = 100;

// The FTP server's sources, one for each run, over connections that last from run to run.
class FtpSources : public SourceFactory {
public:
    // ok() says whether libcurl started.
    bool ok() const { return connections_.ok(); }
    std::unique_ptr<Source> open(const SourceConfig& config, const StopFlag& stop, ReceiveObserver& observer) override;
    void wake() override { connections_.wake(); }

private:
    FtpConnections connections_;
};

class FtpSource : public Source {
public:
    FtpSource(FtpConnections& connections, const SourceConfig& config, const StopFlag& stop,
              ReceiveObserver& observer);
    ~FtpSource() override;

    TransferPool& transfers() override { return pool_; }
    std::unique_ptr<Listing> list(const std::string& url) override;
    // Marks the subdirectories of `listing` to be listed ahead. Every listing that arrives ahead
    // marks its own subdirectories in turn, so that while any directory of the tree is unlisted,
    // every connection lists one, those the walk will enter soonest first.
    void listAhead(const std::string& url, const Listing& listing) override;
    void keep(const std::string& url, const Listing& listing) override;
    // The first call ends the listings ahead: the synchronisation pass walks what it kept.
    std::unique_ptr<Listing> takeKept(const std::string& url) override;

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

    void openConnections(const std::string& url);
    void markSubdirectories(const std::string& url, const char* data, std::size_t length);
    void startListingsAhead();
    void listingAheadEnded(TransferId id);
    void endListingsAhead();
    void forgetWanted(const std::string& url);
    std::unique_ptr<TransferBuffer> newListingBuffer();

    FtpConnections& connections_;
    const StopFlag& stop_;
    ReceiveObserver& observer_;
    FtpTransport transport_;
    TransferPool pool_;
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

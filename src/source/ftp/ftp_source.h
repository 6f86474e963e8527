// One run's FTP source: the transfer pool over FTP connections, listings fetched ahead of the
// walk, and the listings the survey fetched kept for the synchronisation pass. Update thread.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <string>

#include "source/ftp/ftp_connections.h"
#include "source/ftp/ftp_transport.h"
#include "source/ftp/listing_cache.h"
#include "source/source.h"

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
    void listAhead(const std::string& url, const Listing& listing) override;
    void keep(const std::string& url, const Listing& listing) override;
    std::unique_ptr<Listing> takeKept(const std::string& url) override;

private:
    struct ListingAhead {
        std::unique_ptr<TransferBuffer> buffer;
        TransferId id = 0;
    };

    void startListingsAhead();
    void forgetWanted(const std::string& url);
    std::unique_ptr<TransferBuffer> newListingBuffer();

    const StopFlag& stop_;
    ReceiveObserver& observer_;
    FtpTransport transport_;
    TransferPool pool_;
    std::deque<std::string> wanted_;               // not yet asked for, the next first
    std::map<std::string, ListingAhead> ahead_;    // asked for, not yet taken
    ListingCache kept_;
};

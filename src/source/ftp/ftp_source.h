// One run's FTP source: the transfer pool over FTP connections, and how the server's listings
// read (list_parser.h) for the tree read from listings. Update thread.
#pragma once

#include <memory>
#include <string_view>

#include "source/ftp/ftp_connections.h"
#include "source/ftp/ftp_transport.h"
#include "source/source.h"

// The FTP server's sources, one for each run, over connections that last from run to run.
class FtpSources : public SourceFactory {
public:
    // ok() says whether libcurl started.
    bool ok() const { return connections_.ok(); }
    std::unique_ptr<Source> open(const SourceConfig& config, const StopFlag& stop) override;
    void wake() override { connections_.wake(); }

private:
    FtpConnections connections_;
};

class FtpSource : public Source, public DirectoryLister {
public:
    FtpSource(FtpConnections& connections, const SourceConfig& config, const StopFlag& stop);
    ~FtpSource() override;

    TransferPool& transfers() override { return pool_; }
    DirectoryLister* lister() override { return this; }

    // scanListing and parseListLine.
    Listing::Scanner scanner() const override;
    bool readEntry(std::string_view line, ListEntry& entry) const override;
    bool connectionOpen(int connection) const override;

private:
    FtpConnections& connections_;
    FtpTransport transport_;
    TransferPool pool_;
};

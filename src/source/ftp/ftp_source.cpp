/*
 * Joins one run's transport and transfer pool to FTP connections that outlast the run, and reads
 * listings through the list parser.
 */
#include "source/ftp/ftp_source.h"

#include "source/ftp/list_parser.h"

std::unique_ptr<Source> FtpSources::open(const SourceConfig& config, const StopFlag& stop) {
    return std::make_unique<FtpSource>(connections_, config, stop);
}

FtpSource::FtpSource(FtpConnections& connections, const SourceConfig& config, const StopFlag& stop)
    : connections_(connections), transport_(connections, config, stop), pool_(transport_, config.pool, stop) {}

FtpSource::~FtpSource() {
    // The transfers go before the transport they run on.
    pool_.dropAll();
}

Listing::Scanner FtpSource::scanner() const {
    return scanListing;
}

bool FtpSource::readEntry(std::string_view line, ListEntry& entry) const {
    return parseListLine(line, entry);
}

// Looks without making one: true once a slot exists, even from an earlier run or with no server
// connection up.
bool FtpSource::connectionOpen(int connection) const {
    return connections_.existing(connection) != nullptr;
}

// The seam between the engine and where a run's bytes come from: the transfer pool that streams
// a file's (or a listing's) bytes into a sink. A server that lists its directories (FTP) also
// tells how its listings read (directory_lister.h). FTP is one source (source/ftp), HTTP another
// (source/http); each protocol lives in a folder of its own and none knows another.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/stop_flag.h"
#include "source/directory_lister.h"
#include "source/transfer_pool.h"
#include "source/transfer_sink.h"

struct SourceConfig {
    PoolConfig pool;
    // The base URLs of the tree: the first is the one the engine names its URLs by, each further
    // one a mirror holding the same tree. A source that can go on with a mirror when one cannot
    // be reached (HTTP) fetches a URL below any of them from the same path below another.
    std::vector<std::string> baseUrls;
    // The CAs a TLS server's certificate must be signed by: those of this PEM file, or with ""
    // the system's. Tests trust their own CA with it; the program keeps the system's.
    std::string caFile;
    // A PEM file of CAs trusted besides those (bin/ca.pem, a company's own CA); "": none.
    std::string addedCaFile;
    // A file whose try reached its first byte sooner than this is not held back for the FTP
    // server's final reply (see source/ftp/held_reply.h): across so short a link the hold costs
    // more than it saves. Tests hold every file with 0.
    int shortestHeldTryMs = 3;
    // A redirect may lead only to the host (and port) of the URL it answers: in a build without a
    // publisher key only TLS vouches for the files, and only for the host the base URL names.
    bool redirectsWithinHost = false;
    // The most all transfers of the run together may receive per second (see rate_cap.h); 0: as
    // fast as the link goes.
    std::uint64_t maxBytesPerSecond = 0;
    // An FTP server's directories may be listed by STAT on the control connection, once the
    // server's answer is seen to list the first directory as LIST does (source/ftp/stat_listing.h).
    // Tests compare with false.
    bool statListings = true;
};

// One run's source. Update thread only.
class Source {
public:
    virtual ~Source() = default;

    // The run's transfers: files and small whole files are queued, waited for and dropped here.
    virtual TransferPool& transfers() = 0;

    // How the server lists its directories, for a tree read from listings; null for a server
    // that lists none (a static HTTP host, whose tree is always the manifest at its top).
    virtual DirectoryLister* lister() = 0;
};

// What lasts from run to run (the connections), and makes each run's source.
class SourceFactory {
public:
    virtual ~SourceFactory() = default;
    // A source for one run of the tree at `config`'s base URLs; it sees `stop`. Update thread.
    virtual std::unique_ptr<Source> open(const SourceConfig& config, const StopFlag& stop) = 0;
    // Wakes the running source's waits so that they see a stop at once. Any thread.
    virtual void wake() = 0;
};

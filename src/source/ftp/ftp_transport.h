// FTP (and FTPS) as a transport of the transfer pool, over libcurl's multi interface: every FTP
// and server-specific rule lives here (how a listing and a file are asked for, the path from the
// server's entry directory, TLS, which failures mean a lost or a refused connection, the held
// final reply). One transport serves one run; its connections last longer. Update thread; over
// TLS each connection's transfers run on a thread of its own (connection_thread.h), whose
// callbacks hand over to this one.
#pragma once

#include <string>

#include "base/stop_flag.h"
#include "source/ftp/ftp_connections.h"
#include "source/ftp/held_reply.h"
#include "source/ftp/shared_ca_store.h"
#include "source/rate_cap.h"
#include "source/source.h"
#include "source/transport.h"

class FtpTransport : public Transport {
public:
    // Sets on the first connection's handle the options every transfer of the run needs (the
    // others copy them when they are made).
    FtpTransport(FtpConnections& connections, const SourceConfig& config, const StopFlag& stop);

    std::string start(int connection, const std::string& url, TransferSink& sink, bool fresh) override;
    bool drive(int connection, const Ended& ended) override;
    void release(int connection, Release why) override;
    void await(int milliseconds) override;

    // libcurl's callbacks; `userdata` is the FtpConnection.
    static std::size_t write(char* bytes, std::size_t size, std::size_t count, void* userdata);
    static int socketOpened(void* userdata, curl_socket_t socket, curlsocktype purpose);
    static std::size_t replyLine(char* bytes, std::size_t size, std::size_t count, void* userdata);

private:
    void configure(FtpConnection& c, bool fresh);
    std::string absoluteUrl(const std::string& url) const;
    bool listsByPath(const std::string& url) const;
    TransportEnding ending(const FtpConnection& c, CURLcode code) const;
    bool holdsBackLastBlock(FtpConnection& c, std::size_t bytes);
    std::size_t deliver(FtpConnection& c, char* bytes, std::size_t n);
    bool driveThreaded(int connection, FtpConnection& c, const Ended& ended);
    void transferDone(int connection, FtpConnection& c, CURLcode code, const Ended& ended);
    FtpConnection::Way listingWay(const std::string& url);
    void askByStat(FtpConnection& c);
    bool statAnswered(int connection, FtpConnection& c, CURLcode code, const Ended& ended);
    bool restartByList(int connection, FtpConnection& c, FtpConnection::Way way, const Ended& ended);
    void listCompared(FtpConnection& c, CURLcode code);
    void detach(FtpConnection& c);

    FtpConnections& connections_;
    const SourceConfig config_;
    const StopFlag& stop_;
    // The server's directory after login, as libcurl read it from the reply to PWD; empty until a
    // transfer has seen it.
    std::string entryPath_;
    ReplyWaits replyWaits_;
    SharedCaStore cas_;
    RateCap cap_;
    // Whether the server's STAT lists a directory as its LIST does: unknown until one directory
    // has been listed both ways (checking meanwhile), for the rest of the run after.
    enum class StatTrust { Unknown, Checking, Trusted, Refused };
    StatTrust stat_ = StatTrust::Unknown;
    // The directory compared held a name beginning with "." both ways: the server shows such
    // names to LIST as to STAT.
    bool comparedDotNames_ = false;
};

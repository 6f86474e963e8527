// HTTP and HTTPS as a transport of the transfer pool, over one libcurl multi handle: every HTTP
// rule lives here (which statuses are a file and which an error, resuming with Range and If-Range,
// conditional requests, redirects within the scheme, TLS, going on with a mirror when one cannot
// be reached). One transport serves one run; its connections last longer. Update thread.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "base/stop_flag.h"
#include "platform/system_proxy.h"
#include "source/http/http_connections.h"
#include "source/rate_cap.h"
#include "source/http/http_trust.h"
#include "source/source.h"
#include "source/transport.h"

// Transfers at once over HTTP/2, all of them streams of one connection: across a link a small
// file costs a round trip, so many at once hide it; the bytes ahead stay bounded (files_ahead.h).
// A hundred is the least a server is asked to allow (RFC 9113, SETTINGS_MAX_CONCURRENT_STREAMS),
// so none waits on a server that keeps to it; 32 left a 20 ms link a third idle.
inline constexpr int HTTP_STREAMS = 100;

class HttpTransport : public Transport {
public:
    // Sets on the multi handle the number of connections the run may open to one host.
    HttpTransport(HttpConnections& connections, const SourceConfig& config, const StopFlag& stop);

    std::string start(int connection, const std::string& url, TransferSink& sink, bool fresh) override;
    bool drive(int connection, const Ended& ended) override;
    void release(int connection, Release why) override;
    void await(int milliseconds) override;
    // The pool's connections over HTTP/1.1; once the server answered over HTTP/2, as many streams
    // as the pool has slots (HTTP_STREAMS).
    int parallelLimit() const override { return multiplexed_ ? streams_ : config_.pool.connections; }
    // Once libcurl has the request on its way (its pre-transfer time is set): a stream that waits
    // for a connection to learn whether it multiplexes has sent nothing.
    bool requestSent(int connection) const override;
    // Over HTTP/2 the streams to one mirror share its one connection, so they share a link; over
    // HTTP/1.1 each transfer has a connection of its own.
    int linkOf(int connection) const override;

    // libcurl's callbacks; `userdata` is the HttpStream.
    static std::size_t write(char* bytes, std::size_t size, std::size_t count, void* userdata);
    static std::size_t header(char* bytes, std::size_t size, std::size_t count, void* userdata);

private:
    void configure(HttpStream& s, bool fresh);
    std::size_t servingMirror(std::size_t mirror) const;
    void place(HttpStream& s);
    bool attach(HttpStream& s);
    void detach(HttpStream& s);
    bool movedToNextMirror(HttpStream& s);
    bool askedAgainOnNextConnection(HttpStream& s);
    void collectDone();
    void resumeDueStreams();
    TransportEnding ending(HttpStream& s);
    bool proxyFailed(HttpStream& s, TransportEnding& e);
    void headersEnded(HttpStream& s);

    HttpConnections& connections_;
    const SourceConfig config_;
    const StopFlag& stop_;
    RateCap cap_;
    // The base URLs (the first, then its mirrors) and which of them could not be reached in this
    // run: a URL below one of those goes to the next one that could.
    std::vector<std::string> bases_;
    std::vector<bool> unreachable_;
    // Each file's validator as its last response gave it: a resumed try asks for the rest only if
    // the file is still that one (If-Range).
    std::map<std::string, CopyValidator> validators_;
    // The CAs a server's certificate is checked against, chosen at the run's first transfer.
    HttpTrust trust_;
    // The system's proxy, when none of the usual variables names one.
    SystemProxy proxy_;
    // Why nothing more is asked through the proxy in this run: it refused the credentials, and
    // asking again would only send them again (and lock the account on some proxies).
    std::string proxyRefusal_;
    // Whether the last response came over HTTP/2, and how many streams the pool has.
    bool multiplexed_ = false;
    int streams_;
    // Whether libcurl has worked on every stream since the last wait or change of the streams.
    bool performed_ = false;
};

#include "source/http/http_source.h"

#include "base/debug_log.h"

std::unique_ptr<Source> HttpSources::open(const SourceConfig& config, const StopFlag& stop, ReceiveObserver&) {
    return std::make_unique<HttpSource>(connections_, config, stop);
}

HttpSource::HttpSource(HttpConnections& connections, const SourceConfig& config, const StopFlag& stop)
    : transport_(connections, config, stop), pool_(transport_, config.pool, stop) {}

HttpSource::~HttpSource() {
    // The transfers go before the transport they run on.
    pool_.dropAll();
}

std::unique_ptr<Listing> HttpSource::list(const std::string& url) {
    logLine("httpSource: no listing of " + maskUrl(url) + ": an HTTP server has none; the manifest is the tree");
    return nullptr;
}

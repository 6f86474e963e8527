#include "source/http/http_source.h"

#include <algorithm>


std::unique_ptr<Source> HttpSources::open(const SourceConfig& config, const StopFlag& stop) {
    return std::make_unique<HttpSource>(connections_, config, stop);
}

namespace {

// The pool has a slot for every stream HTTP/2 may carry; the transport allows only the
// configured connections until the server has answered over HTTP/2.
PoolConfig withStreams(PoolConfig pool) {
    pool.connections = std::max(pool.connections, HTTP_STREAMS);
    return pool;
}

}  // namespace

HttpSource::HttpSource(HttpConnections& connections, const SourceConfig& config, const StopFlag& stop)
    : transport_(connections, config, stop), pool_(transport_, withStreams(config.pool), stop) {}

HttpSource::~HttpSource() {
    // The transfers go before the transport they run on.
    pool_.dropAll();
}

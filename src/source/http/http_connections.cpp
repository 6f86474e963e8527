#include "source/http/http_connections.h"

HttpConnections::HttpConnections() : multi_(curl_multi_init()) {
    // Transfers started before the first connection has said whether it speaks HTTP/2 wait to
    // learn it (CURLOPT_PIPEWAIT), then share it as streams.
    if (multi_ != nullptr) curl_multi_setopt(multi_, CURLMOPT_PIPELINING, static_cast<long>(CURLPIPE_MULTIPLEX));
}

HttpConnections::~HttpConnections() {
    std::lock_guard lock(wakeMutex_);
    for (std::unique_ptr<HttpStream>& s : streams_) {
        if (s->attached) curl_multi_remove_handle(multi_, s->handle);
        if (s->handle != nullptr) curl_easy_cleanup(s->handle);
        curl_slist_free_all(s->headers);
    }
    streams_.clear();
    if (multi_ != nullptr) curl_multi_cleanup(multi_);
    multi_ = nullptr;
}

void HttpConnections::wake() {
    std::lock_guard lock(wakeMutex_);
    if (multi_ != nullptr) curl_multi_wakeup(multi_);
}

HttpStream* HttpConnections::stream(int index) {
    while (streams_.size() <= static_cast<std::size_t>(index)) streams_.push_back(std::make_unique<HttpStream>());
    HttpStream& s = *streams_[index];
    if (s.handle == nullptr) s.handle = curl_easy_init();
    return s.handle != nullptr ? &s : nullptr;
}

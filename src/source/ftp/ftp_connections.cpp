#include "source/ftp/ftp_connections.h"

FtpConnections::FtpConnections() : first_(curl_easy_init()), waiter_(curl_multi_init()) {}

FtpConnections::~FtpConnections() {
    std::lock_guard lock(waiterMutex_);
    for (std::unique_ptr<FtpConnection>& c : connections_) {
        if (c->multi != nullptr && c->handle != nullptr) curl_multi_remove_handle(c->multi, c->handle);
        if (c->multi != nullptr) curl_multi_cleanup(c->multi);
        if (c->handle != nullptr && c->handle != first_) curl_easy_cleanup(c->handle);
    }
    connections_.clear();
    if (waiter_ != nullptr) curl_multi_cleanup(waiter_);
    waiter_ = nullptr;
    if (first_ != nullptr) curl_easy_cleanup(first_);
}

void FtpConnections::wake() {
    std::lock_guard lock(waiterMutex_);
    if (waiter_ != nullptr) curl_multi_wakeup(waiter_);
}

FtpConnection* FtpConnections::connection(int index) {
    while (connections_.size() <= static_cast<std::size_t>(index)) connections_.push_back(std::make_unique<FtpConnection>());
    FtpConnection& c = *connections_[index];
    // The options every run sets on the first handle come along.
    if (c.handle == nullptr) c.handle = index == 0 ? first_ : curl_easy_duphandle(first_);
    // Its own multi handle keeps one idle connection: its handle's.
    if (c.multi == nullptr) {
        c.multi = curl_multi_init();
        if (c.multi != nullptr) curl_multi_setopt(c.multi, CURLMOPT_MAXCONNECTS, 1L);
    }
    if (c.handle == nullptr || c.multi == nullptr) return nullptr;
    return &c;
}

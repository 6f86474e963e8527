#include "source/ftp/ftp_connections.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <thread>

#include "platform/platform.h"

namespace {

// Runs `atDeadline` on a thread of its own once `bound` has passed, unless the object is gone by
// then: a deadline for waits the caller's thread cannot leave by itself.
class Deadline {
public:
    Deadline(std::chrono::milliseconds bound, std::function<void()> atDeadline)
        : thread_([this, bound, atDeadline = std::move(atDeadline)] {
              std::unique_lock lock(mutex_);
              if (!over_.wait_for(lock, bound, [this] { return done_; })) atDeadline();
          }) {}
    ~Deadline() {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        over_.notify_one();
        thread_.join();
    }
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;

private:
    std::mutex mutex_;
    std::condition_variable over_;
    bool done_ = false;
    std::thread thread_;  // last, so that it starts once the rest is there
};

}  // namespace

FtpConnections::FtpConnections() : first_(curl_easy_init()), waiter_(curl_multi_init()) {
    // Handles copied from the first one (curl_easy_duphandle) take these along.
    if (first_ == nullptr) return;
    curl_easy_setopt(first_, CURLOPT_CLOSESOCKETFUNCTION, socketClosed);
    curl_easy_setopt(first_, CURLOPT_CLOSESOCKETDATA, this);
}

FtpConnections::~FtpConnections() {
    // A connection's thread wakes the waiter and may still drive its handles: it ends first.
    for (std::unique_ptr<FtpConnection>& c : connections_) {
        FtpConnection* connection = c.get();
        if (connection->thread) connection->thread->cancel([this, connection] { shutDownSocketsOf(*connection); });
        connection->thread.reset();
    }
    std::lock_guard lock(waiterMutex_);
    {
        Deadline deadline(std::chrono::milliseconds(CLOSE_WAIT_MS), [this] { shutDownOpenSockets(); });
        // Each connection says QUIT and waits for the answer on a thread of its own, so that the
        // waits overlap: a round trip in all rather than one for each connection. The handles
        // share nothing, so each thread touches only its own.
        std::vector<std::thread> closing;
        for (std::unique_ptr<FtpConnection>& c : connections_) {
            FtpConnection* connection = c.get();
            closing.emplace_back([this, connection] { close(*connection); });
        }
        for (std::thread& thread : closing) thread.join();
    }
    connections_.clear();
    if (waiter_ != nullptr) curl_multi_cleanup(waiter_);
    waiter_ = nullptr;
    if (first_ != nullptr) curl_easy_cleanup(first_);
}

void FtpConnections::close(FtpConnection& c) {
    if (c.multi != nullptr && c.handle != nullptr) curl_multi_remove_handle(c.multi, c.handle);
    // Says QUIT on the connection it keeps and waits for the answer.
    if (c.multi != nullptr) curl_multi_cleanup(c.multi);
    if (c.handle != nullptr && c.handle != first_) curl_easy_cleanup(c.handle);
    c.multi = nullptr;
    c.handle = nullptr;
    curl_slist_free_all(c.quote);
    c.quote = nullptr;
}

void FtpConnections::socketOpened(curl_socket_t socket, const FtpConnection& owner) {
    std::lock_guard lock(socketsMutex_);
    openSockets_.emplace_back(socket, &owner);
}

void FtpConnections::shutDownSocketsOf(const FtpConnection& owner) {
    std::lock_guard lock(socketsMutex_);
    for (const auto& [socket, opener] : openSockets_)
        if (opener == &owner) platform::shutDownSocket(static_cast<std::intptr_t>(socket));
}

int FtpConnections::socketClosed(void* connections, curl_socket_t socket) {
    auto* self = static_cast<FtpConnections*>(connections);
    {
        std::lock_guard lock(self->socketsMutex_);
        auto& open = self->openSockets_;
        open.erase(std::remove_if(open.begin(), open.end(), [socket](const auto& entry) { return entry.first == socket; }),
                   open.end());
    }
    return platform::closeSocket(static_cast<std::intptr_t>(socket)) ? 0 : 1;
}

// A wait of libcurl's on a socket shut down ends at once: it reads the end of the stream.
void FtpConnections::shutDownOpenSockets() {
    std::lock_guard lock(socketsMutex_);
    for (const auto& entry : openSockets_) platform::shutDownSocket(static_cast<std::intptr_t>(entry.first));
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

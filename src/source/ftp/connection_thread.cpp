#include "source/ftp/connection_thread.h"

#include <chrono>

namespace {

// How long one wait on the connection's sockets lasts at most. libcurl sometimes leaves a reply
// it has read unhandled until it is driven again, with nothing readable to wake a wait: a short
// wait keeps that from costing its internal second.
constexpr int kPollMilliseconds = 5;

// How often a cancel shuts the connection's sockets down again while the thread has not let go:
// libcurl may have opened a data connection since.
constexpr auto kCutAgain = std::chrono::milliseconds(50);

}  // namespace

ConnectionThread::ConnectionThread(CURLM* multi, CURL* handle, CURLM* waiter)
    : multi_(multi), handle_(handle), waiter_(waiter), thread_([this] { run(); }) {}

ConnectionThread::~ConnectionThread() {
    cancel([] {});
    {
        std::lock_guard lock(mutex_);
        quit_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

void ConnectionThread::begin() {
    {
        std::lock_guard lock(mutex_);
        job_ = true;
        cancelled_ = false;
        result_.reset();
        multiFailed_ = false;
    }
    changed_.notify_all();
}

bool ConnectionThread::busy() const {
    std::lock_guard lock(mutex_);
    return job_;
}

bool ConnectionThread::multiFailed() const {
    std::lock_guard lock(mutex_);
    return multiFailed_;
}

void ConnectionThread::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [this] { return quit_ || (job_ && !cancelled_); });
        if (quit_) return;
        lock.unlock();
        drive();
        lock.lock();
        job_ = false;
        changed_.notify_all();
        if (waiter_ != nullptr) curl_multi_wakeup(waiter_);
    }
}

// Performs the transfer until it is done or cancelled; the result goes to result_.
void ConnectionThread::drive() {
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (cancelled_) return;
        }
        int running = 0;
        CURLMcode mc = curl_multi_perform(multi_, &running);
        if (mc != CURLM_OK) {
            std::lock_guard lock(mutex_);
            multiFailed_ = true;
            result_ = CURLE_FAILED_INIT;
            return;
        }
        int pending = 0;
        while (CURLMsg* message = curl_multi_info_read(multi_, &pending)) {
            if (message->msg == CURLMSG_DONE && message->easy_handle == handle_) {
                std::lock_guard lock(mutex_);
                result_ = message->data.result;
                return;
            }
        }
        curl_multi_poll(multi_, nullptr, 0, kPollMilliseconds, nullptr);
    }
}

std::size_t ConnectionThread::handOver(char* bytes, std::size_t count) {
    std::unique_lock lock(mutex_);
    if (cancelled_) return 0;
    block_ = bytes;
    blockCount_ = count;
    blockTaken_ = 0;
    blockWaiting_ = true;
    if (waiter_ != nullptr) curl_multi_wakeup(waiter_);
    changed_.wait(lock, [this] { return !blockWaiting_ || cancelled_; });
    if (blockWaiting_) {
        blockWaiting_ = false;
        return 0;
    }
    return blockTaken_;
}

std::optional<std::size_t> ConnectionThread::waitingBlock() const {
    std::lock_guard lock(mutex_);
    if (!blockWaiting_) return std::nullopt;
    return blockCount_;
}

void ConnectionThread::serve(const Deliver& deliver) {
    std::unique_lock lock(mutex_);
    if (!blockWaiting_) return;
    // The connection's thread waits in handOver meanwhile, so the block stays valid.
    blockTaken_ = deliver(block_, blockCount_);
    blockWaiting_ = false;
    lock.unlock();
    changed_.notify_all();
}

std::optional<CURLcode> ConnectionThread::finished() {
    std::lock_guard lock(mutex_);
    if (job_) return std::nullopt;
    std::optional<CURLcode> result = result_;
    result_.reset();
    return result;
}

void ConnectionThread::cancel(const std::function<void()>& cutSockets) {
    std::unique_lock lock(mutex_);
    if (!job_) return;
    cancelled_ = true;
    changed_.notify_all();
    while (job_) {
        lock.unlock();
        curl_multi_wakeup(multi_);
        cutSockets();
        lock.lock();
        changed_.wait_for(lock, kCutAgain, [this] { return !job_; });
    }
    result_.reset();
}

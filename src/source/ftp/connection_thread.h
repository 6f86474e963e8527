// One FTP connection's transfers driven on a thread of its own.
//
// libcurl 7.88 performs an FTP connection's TLS handshakes (the control connection's after AUTH
// TLS, and every data connection's) and its wait for a file's final reply inside
// curl_multi_perform, blocking. Driven from the update's one thread, the connections took turns:
// while one shook hands across the link, the others' replies sat unread. Each connection's
// thread blocks alone, so the handshakes and waits of the connections overlap.
//
// The bytes still reach the transfer's sink on the update thread only: the write function, on
// the connection's thread, hands each block over and waits until the update thread has passed it
// on (serve), so sinks, the log and the progress stay single-threaded as before, and a refusal
// there ends the transfer as it would have.
//
// The handle and the multi handle belong to the connection's thread from begin() until the
// transfer is done (finished() says so) or cut (cancel() has returned); before and after, to the
// update thread. Update thread unless a function says otherwise.
#pragma once

#include <curl/curl.h>

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

class ConnectionThread {
public:
    // Drives `handle` in `multi` when begun; wakes `waiter` (the update thread's wait) whenever
    // there is a block to pass on or the transfer is done.
    ConnectionThread(CURLM* multi, CURL* handle, CURLM* waiter);
    // Cuts a transfer still on its way (see cancel) and ends the thread.
    ~ConnectionThread();
    ConnectionThread(const ConnectionThread&) = delete;
    ConnectionThread& operator=(const ConnectionThread&) = delete;

    // The handle is in the multi handle: drives it on the thread until the transfer is done.
    void begin();
    // Whether a transfer is begun and neither finished nor cancelled.
    bool busy() const;

    // What the write function does with a block, on the update thread: the count taken, or less
    // to refuse it (libcurl's write function's contract).
    using Deliver = std::function<std::size_t(char* bytes, std::size_t count)>;
    // The size of the block waiting on the connection's thread; nothing when none waits.
    std::optional<std::size_t> waitingBlock() const;
    // Passes the block waiting on the connection's thread, if any, to `deliver`.
    void serve(const Deliver& deliver);
    // The transfer's result once it is done, once; nullopt before, and after it was taken.
    // A failure of the multi handle itself comes as CURLE_FAILED_INIT with multiFailed() set.
    std::optional<CURLcode> finished();
    bool multiFailed() const;

    // Ends the transfer on its way: `cutSockets` (shutting down the connection's sockets) makes
    // every blocking wait of libcurl's on them return at once; it is called again while the
    // thread has not let go, for a socket opened meanwhile. Returns once the thread has let go of
    // the handles. Nothing when no transfer is on its way.
    void cancel(const std::function<void()>& cutSockets);

    // libcurl's write function on the connection's thread hands its block over here, and returns
    // what this returns. Connection's thread only.
    std::size_t handOver(char* bytes, std::size_t count);

private:
    void run();
    void drive();

    CURLM* const multi_;
    CURL* const handle_;
    CURLM* const waiter_;

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool quit_ = false;
    bool job_ = false;        // a transfer begun and not yet let go of by the thread
    bool cancelled_ = false;  // asked to let go
    std::optional<CURLcode> result_;
    bool multiFailed_ = false;
    // The block waiting for the update thread, and what the sink made of it.
    char* block_ = nullptr;
    std::size_t blockCount_ = 0;
    bool blockWaiting_ = false;
    std::size_t blockTaken_ = 0;

    std::thread thread_;  // last, so that it starts once the rest is there
};

// The connections to an HTTP server, which last from run to run: one libcurl multi handle, whose
// connection cache every transfer shares, and one easy handle per transfer that may run at once
// (a "stream"). Over HTTP/2 the streams are multiplexed on one connection to the server; over
// HTTP/1.1 each has a connection of its own, as many as the pool's connections.
//
// Made by start-up on the main thread before any worker exists, released by shutdown after the
// last stop; while a worker runs only the worker uses them (wake() excepted).
#pragma once

#include <curl/curl.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "source/rate_cap.h"
#include "source/transfer_sink.h"

class HttpTransport;

// One transfer slot of the pool and the transfer it carries now.
struct HttpStream {
    CURL* handle = nullptr;
    bool attached = false;  // in the multi handle
    // The transfer now on it; no sink: none.
    HttpTransport* transport = nullptr;
    TransferSink* sink = nullptr;
    std::string url;       // as the engine named it
    std::string fetchUrl;  // what libcurl is given: the same path below the mirror that serves it
    std::size_t mirror = 0;  // the base URL fetchUrl is below
    curl_slist* headers = nullptr;
    // The validator a resumed try sent with If-Range ("" when it sent none): a whole file in
    // answer says the file changed only if its validator is another.
    std::string askedIfRange;
    // How it ended, once libcurl said it is done.
    bool done = false;
    CURLcode code = CURLE_OK;
    // The final response (after redirects): its status, and whether its body was refused for it.
    long status = 0;
    bool statusChecked = false;
    bool statusRefused = false;
    std::uint64_t errorBodyBytes = 0;  // of a "no such file" page, read to keep the connection
    CopyValidator validator;  // of the response being read
    std::string redirectRefused;  // where a redirect to another host would have led ("": none)
    long version = 0;         // the HTTP version of its last response's headers (0: none yet)
    char errorText[CURL_ERROR_SIZE] = "";
    // Its account with the run's bandwidth cap; a block it holds waits in libcurl's pause.
    RateCap::Hold capHold;
    // How often this transfer was asked again at once because its connection ended before any of
    // the answer came.
    int askedAgain = 0;
};

class HttpConnections {
public:
    // Makes the multi handle; ok() says whether libcurl started.
    HttpConnections();
    // Ends every transfer and closes every connection.
    ~HttpConnections();
    HttpConnections(const HttpConnections&) = delete;
    HttpConnections& operator=(const HttpConnections&) = delete;

    bool ok() const { return multi_ != nullptr; }

    // Wakes a wait of the transfers so that it sees a stop at once. Any thread.
    void wake();

    // Stream `index`, its handle made on first use; null when it cannot be made.
    HttpStream* stream(int index);
    // Stream `index` if it was made, else null.
    HttpStream* existing(int index) const {
        return static_cast<std::size_t>(index) < streams_.size() ? streams_[index].get() : nullptr;
    }
    CURLM* multi() const { return multi_; }

private:
    std::mutex wakeMutex_;
    CURLM* multi_ = nullptr;
    std::vector<std::unique_ptr<HttpStream>> streams_;
};

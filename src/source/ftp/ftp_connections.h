// The connections to the FTP server, which last from run to run: one libcurl easy handle per
// connection that may be open at once, each in a multi handle of its own, so that its connection
// is its own. A TLS server such as vsftpd (require_ssl_reuse) accepts a data connection only when
// it resumes the TLS session of its own control connection, and libcurl resumes the session that
// the handle's own cache holds. Sharing one connection cache, the handles would take over each
// other's connections and offer a session another connection began.
//
// Made by start-up on the main thread before any worker exists, released by shutdown after the
// last stop; while a worker runs only the worker uses them (wake() excepted), and over TLS each
// connection's own thread while it drives a transfer (connection_thread.h).
//
// libcurl closes a connection it keeps by saying QUIT and waiting for the answer, up to two
// minutes a connection, on the thread that releases them: a server gone silent would hold the
// program's exit that long. So every socket libcurl opens is noted until it is closed, and the
// release ends whatever waits are left after CLOSE_WAIT_MS by shutting those sockets down.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/stop_flag.h"
#include "source/ftp/connection_thread.h"
#include "source/ftp/held_reply.h"
#include "source/ftp/stat_listing.h"
#include "source/rate_cap.h"
#include "source/transfer_sink.h"

class FtpTransport;

// How long the release of the connections waits for the server's answers to QUIT, all together.
inline constexpr int CLOSE_WAIT_MS = 500;

// One connection and the transfer it carries now.
struct FtpConnection {
    using Clock = std::chrono::steady_clock;

    CURL* handle = nullptr;
    CURLM* multi = nullptr;
    // Set by a failed or cut-off transfer, read by the next on this connection. libcurl keeps a
    // control connection after most failed commands, but a server that answered one command
    // with several replies (pyftpdlib does so for an over-long line) has left it out of step.
    bool freshNext = false;
    // The control connection's socket as the last transfer here left it, for the next transfer
    // on the same connection.
    curl_socket_t controlSocket = CURL_SOCKET_BAD;

    // The transfer now on it; no sink: none.
    FtpTransport* transport = nullptr;
    TransferSink* sink = nullptr;
    std::string url;
    std::string connectUrl;  // what libcurl is given (it keeps the text): an ftpes:// URL as ftp://
    CURLcode code = CURLE_OK;  // how it ended
    Clock::time_point startedAt;    // when it was handed to the connection
    Clock::time_point firstByteAt;  // when its first block arrived; unset before
    curl_socket_t newestSocket = CURL_SOCKET_BAD;  // the last socket libcurl opened for it
    // The first reply of the transfer: a new connection's greeting (220, 120, or 421 when the server
    // turns it away), otherwise the answer to a command on a connection kept from before.
    int firstReply = 0;
    // A login went through on the new connection (230, 232 or 202), so the server took it in.
    bool loginAccepted = false;
    // Its sink asked when the file was last modified (MDTM).
    bool asksModificationTime = false;
    char errorText[CURL_ERROR_SIZE] = "";
    HeldReply reply;
    // Its account with the run's bandwidth cap; a block it holds waits in libcurl's pause.
    RateCap::Hold capHold;

    // Over TLS the transfer is driven on the connection's own thread (see connection_thread.h),
    // made at its first TLS transfer; `threaded` says whether the transfer now on it goes there.
    std::unique_ptr<ConnectionThread> thread;
    bool threaded = false;

    // How the listing now on it is asked for (see stat_listing.h): by LIST, by STAT on the control
    // connection, or, while the server's STAT is not yet known to list as LIST does, both in turn
    // and compared.
    enum class Way { List, Stat, StatToCompare, ListToCompare };
    Way way = Way::List;
    StatReply statReply;
    std::string comparedStat;  // STAT's listing, for LIST's to be compared with
    std::string comparedList;  // LIST's listing as it arrives, while compared
    curl_slist* quote = nullptr;  // the STAT command, which libcurl reads while the transfer runs
};

class FtpConnections {
public:
    // Makes the first connection's handle; ok() says whether libcurl started.
    FtpConnections();
    // Closes every connection, waiting for the server at most CLOSE_WAIT_MS in all.
    ~FtpConnections();
    FtpConnections(const FtpConnections&) = delete;
    FtpConnections& operator=(const FtpConnections&) = delete;

    bool ok() const { return first_ != nullptr; }

    // Wakes a wait of the transfers so that it sees a stop at once. Any thread.
    void wake();

    // Connection `index`, its handle and multi handle made on first use (the handles after the
    // first copy the first one's options); null when they cannot be made.
    FtpConnection* connection(int index);
    // Connection `index` if it was made, else null: for looking over the connections in use.
    FtpConnection* existing(int index) const {
        return static_cast<std::size_t>(index) < connections_.size() ? connections_[index].get() : nullptr;
    }
    // The first connection's handle, on which every run sets the options all transfers share.
    CURL* firstHandle() const { return first_; }
    // The multi handle every wait of the transfers uses, with no transfer of its own, so that it
    // wakes only for the sockets it is given; wake() wakes it from any thread. Null when it
    // cannot be made.
    CURLM* waiter() const { return waiter_; }

    // A socket libcurl opened for `owner` (its socket option function, on whichever thread
    // drives the owner): open until libcurl closes it. Any thread.
    void socketOpened(curl_socket_t socket, const FtpConnection& owner);
    // Shuts down the sockets of `owner` that are open: every wait on them ends at once. Any
    // thread.
    void shutDownSocketsOf(const FtpConnection& owner);

private:
    // libcurl's close socket function, set on every handle; `connections` is this object.
    static int socketClosed(void* connections, curl_socket_t socket);
    void shutDownOpenSockets();
    void close(FtpConnection& c);

    CURL* first_ = nullptr;
    std::mutex waiterMutex_;
    CURLM* waiter_ = nullptr;
    std::vector<std::unique_ptr<FtpConnection>> connections_;
    // The sockets libcurl has open, each with the connection it was opened for; the lock keeps a
    // socket from being shut down once it is closed and its number may be another's.
    std::mutex socketsMutex_;
    std::vector<std::pair<curl_socket_t, const FtpConnection*>> openSockets_;
};

// Several transfers at once over a few connections to the server, driven from the update's one
// thread through libcurl's multi interface: no thread of its own. The walk asks for what it needs
// in listing order; what it will need next may already be on its way. Update thread only, unless
// a function says otherwise.
#pragma once

#include <curl/curl.h>

#include <cstdint>
#include <optional>
#include <string>

// The one libcurl easy handle of the program, created by start-up before any worker exists and
// released by shutdown after the last stop; the first connection's. While a worker runs only the
// worker uses it.
extern CURL* curlHandle;

using TransferId = std::uint64_t;

// Where one transfer's bytes go: libcurl's write function and its data, and the count of bytes
// the write function has kept and the reason it refused a block, which the pool watches.
struct TransferTarget {
    curl_write_callback write = nullptr;
    void* data = nullptr;
    const std::uint64_t* length = nullptr;
    const std::string* problem = nullptr;
    // A file resumes after this many bytes already received (REST); 0 for a listing.
    std::uint64_t resumeFrom = 0;
    // The whole length of a file, when it is known: once `length` reaches it, the server has
    // nothing more to send.
    std::optional<std::uint64_t> wholeLength;
};

// How one transfer ended.
struct TransferOutcome {
    bool completed = false;
    CURLcode code = CURLE_OK;
    // Why it did not complete, libcurl's detail included; empty when it completed or was stopped.
    std::string reason;
    // Not even asked for: the server failed a TLS check earlier in the run, and nothing more is
    // taken from it.
    bool notAsked = false;
};

// Queues a transfer of `url` into `target`, whose pointers the caller keeps valid until it has
// waited for the transfer or dropped it. Transfers start in the order queued, as connections
// become free.
TransferId queueTransfer(const std::string& url, const TransferTarget& target);

// Moves `id` to the head of the queue and drives every transfer until `id` has ended. A stop ends
// the wait at once: not completed, empty reason.
TransferOutcome waitForTransfer(TransferId id);

// Drives every transfer for `milliseconds`; returns false at once when a stop is asked for.
bool driveTransfers(int milliseconds);

// Ends the transfer `id`, queued, running or ended, and forgets it.
void dropTransfer(TransferId id);

// Ends and forgets every transfer. The handles and idle connections stay for the next run.
void dropAllTransfers();

// Called at the start of every run: the connections allowed go back to the configured number.
void resetTransferPool();

// How many connections a run may use at most; the program keeps the number the build names.
// Tests change it. Returns the number set before.
int setConnectionLimit(int connections);

// The number of connections the running update may use now: the configured one, or fewer once
// the server has refused more.
int connectionLimit();

// Which CAs a TLS server's certificate must be signed by: those of this PEM file, or with "" the
// system's. Tests trust their own CA with it; the program keeps the system's.
void setTransferCaFile(const std::string& pemFile);

// A file whose try reached its first byte sooner than this many milliseconds after it started
// is not held back for the server's final reply (see transfer_pool.cpp): across so short a link
// the hold costs more than it saves. Tests hold every file with 0; the program keeps the
// default. Returns the value set before.
int setShortestHeldTry(int milliseconds);

// How many files' last blocks have been held back for the final reply since the program began,
// for tests that must know the hold was exercised.
long heldFileEnds();

// How long a transfer may receive nothing before it fails. Tests shorten it; the program keeps
// the default of 60 s.
void setTransferIdleTimeout(int milliseconds);

// Wakes the transfers' wait so that it sees a stop request at once. Any thread.
void wakeTransfer();

// Releases what the transfers hold besides curlHandle. Main thread, after the last stop.
void closeTransfers();

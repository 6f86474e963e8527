// What a transfer receives into: a listing whole into memory, a file into its temporary on disk;
// and fetching one of either, waiting for it, through the transfer pool.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/platform.h"
#include "source/transfer_pool.h"

// The most a listing may hold; a server that sends more fails that listing.
inline constexpr std::uint64_t LISTING_LIMIT = 64ull * 1024 * 1024;

// The receive area grows in blocks of this size.
inline constexpr std::uint64_t TRANSFER_BLOCK = 3145728;

// A growable receive area. A new buffer has one block, `length` 0 and `blocks` 1; when that first
// block cannot be had, the process ends with the alert "Could not allocate buffer".
struct TransferBuffer {
    char* data = nullptr;
    std::uint64_t length = 0;
    std::int32_t blocks = 0;
    // A transfer that would take `length` past this fails at once; none: no limit. Zero is a
    // limit like any other, since an empty file must not turn into an endless one.
    std::optional<std::uint64_t> limit;
    // Why receiveCallback refused a block (the limit was passed, the area could not grow).
    std::string problem;

    TransferBuffer();
    ~TransferBuffer();
    TransferBuffer(const TransferBuffer&) = delete;
    TransferBuffer& operator=(const TransferBuffer&) = delete;
};

// Sets the options every run needs on curlHandle (the pool's other handles copy them): the write
// function, byte-for-byte transfers, FTP and FTPS only. Update thread, at the start of a run.
void prepareTransfers();


// libcurl's write function: posts PROGRESS_BYTES with the block's size, then appends the block.
// Returns the byte count, or 0 (which fails the transfer) when the block would pass the buffer's
// limit or the area cannot grow; `problem` then says which.
std::size_t receiveCallback(char* bytes, std::size_t size, std::size_t count, void* userdata);

class StreamHash;

// Where the bytes of a file go as they arrive: appended to a replacement of the local file.
struct FileReceiver {
    platform::PendingFile* file = nullptr;
    // When set, fed every byte written to the file, so that the file is hashed without being read
    // again; whoever starts the file again from its first byte resets it.
    StreamHash* hash = nullptr;
    // Bytes in the file so far, those of earlier tries included; a fetch resumes after them.
    std::uint64_t length = 0;
    // The listed size: a transfer that would pass it fails at once.
    std::uint64_t limit = 0;
    // Why receiveIntoFile refused a block (the limit was passed, the file could not be written).
    std::string problem;
    // True when the refusal was the local file's: `problem` is then the system's reason.
    bool writeFailed = false;
};

// libcurl's write function for files: posts PROGRESS_BYTES with the block's size, then appends
// the block to the file and adds it to the hash, if there is one. Returns the byte count, or 0 (which fails the transfer) when the block
// would pass the limit or cannot be written; `problem` then says which.
std::size_t receiveIntoFile(char* bytes, std::size_t size, std::size_t count, void* userdata);

struct FileFetch {
    bool completed = false;
    // A failure of the link (cut, reset, time-out) rather than of the file: worth another try.
    bool linkBroke = false;
    // The server would not start after the bytes already there: only a try from the start helps.
    bool resumeRefused = false;
    // What went wrong, for the log; empty when completed or stopped.
    std::string reason;
};

// Fetches the file at `url` through the pool into `receiver`, asking the server to start after
// the `receiver.length` bytes already there. Logs nothing; a stop ends it at once, not completed,
// with an empty reason. After a failure of TLS (see tls_setup.h) every further fetch of the run
// fails at once with a reason that says so. Update thread.
FileFetch fetchIntoFile(const std::string& url, FileReceiver& receiver);

// Waits `milliseconds` between two tries of a transfer, while the other transfers go on; returns
// false at once when a stop is asked for. Update thread.
bool pauseTransfers(int milliseconds);

// The targets of a listing's and of a file's transfer, for queueTransfer.
TransferTarget listingTarget(TransferBuffer& buffer);
TransferTarget fileTarget(FileReceiver& receiver);

// What a caller of fetchIntoBuffer learns from a listing's outcome (the failure logged), and what
// a caller of fetchIntoFile from a file's: for transfers queued ahead and waited for later.
bool listingArrived(const std::string& url, const TransferOutcome& outcome);
FileFetch fileFetched(const FileReceiver& receiver, const TransferOutcome& outcome);

// Fetches `url` into `buffer` through the pool. Returns true when the transfer completed; a
// failed one is logged as "fetchIntoBuffer: transfer failed: " with the URL (password masked) and
// libcurl's reason. A stop request ends it at once with false and no log line. After a failure of
// TLS (see tls_setup.h) every further fetch of the run returns false at once, with no line of its
// own: nothing more is taken from that server. Update thread.
bool fetchIntoBuffer(const std::string& url, TransferBuffer& buffer);

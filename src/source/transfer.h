// A listing or another small file received whole into memory, and fetching one through the
// transfer pool.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "source/transfer_pool.h"
#include "source/transfer_sink.h"

// The most a listing may hold; a server that sends more fails that listing.
inline constexpr std::uint64_t LISTING_LIMIT = 64ull * 1024 * 1024;

// The receive area grows in blocks of this size.
inline constexpr std::uint64_t TRANSFER_BLOCK = 3145728;

// A growable receive area. A new buffer has one block, `length` 0 and `blocks` 1; when that first
// block cannot be had, the process ends with the alert "Could not allocate buffer".
struct TransferBuffer : TransferSink {
    char* data = nullptr;
    std::uint64_t length = 0;
    std::int32_t blocks = 0;
    // A transfer that would take `length` past this fails at once; none: no limit. Zero is a
    // limit like any other, since an empty file must not turn into an endless one.
    std::optional<std::uint64_t> limit;
    // Why a block was refused (the limit was passed, the area could not grow).
    std::string problem;
    // Told of every block, taken or refused; none: nobody counts them.
    ReceiveObserver* observer = nullptr;
    // The try is to reach past any cache (TransferSink::pastCaches).
    bool pastCache = false;
    // A server that answers it has no such file has answered, not failed: fetchIntoBuffer then
    // sets `missing` and neither logs it nor tells the observer.
    bool missingIsAnswer = false;
    bool missing = false;

    explicit TransferBuffer(ReceiveObserver* observer = nullptr);
    ~TransferBuffer() override;
    TransferBuffer(const TransferBuffer&) = delete;
    TransferBuffer& operator=(const TransferBuffer&) = delete;

    bool write(const char* bytes, std::size_t count) override;
    std::uint64_t received() const override { return length; }
    const std::string& refusal() const override { return problem; }
    bool pastCaches() const override { return pastCache; }
};

// The write function of a transfer into a TransferBuffer (`userdata`): the observer is told of
// the block, then the block is appended. Returns the byte count, or 0 (which fails the transfer)
// when the block would pass the buffer's limit or the area cannot grow; `problem` then says which.
std::size_t receiveCallback(char* bytes, std::size_t size, std::size_t count, void* userdata);

// What the caller of a listing's transfer learns from its outcome: whether it arrived. A failure
// is logged as "fetchIntoBuffer: transfer failed: " with the URL (password masked) and the
// reason; a stop, and a transfer not asked for after a failure of TLS, are not.
bool listingArrived(const std::string& url, const TransferOutcome& outcome, const StopFlag& stop);

// Fetches `url` into `buffer` through `pool` and waits for it; true when it completed (see
// listingArrived). A try that failed in a way another may not (worthAnotherTry) goes again from
// the first byte, up to TRANSFER_TRIES tries in all, after a pause that grows with each try and
// in which the other transfers go on; each retry is logged as "fetchIntoBuffer: retrying " with
// the URL (password masked) and why. `first`, when given, is the outcome of a first try already
// made into `buffer` (fetched ahead). A stop ends it at once, also during a pause. Update thread.
bool fetchIntoBuffer(TransferPool& pool, const std::string& url, TransferBuffer& buffer, const StopFlag& stop,
                     const TransferOutcome* first = nullptr);

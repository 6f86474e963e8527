// Where one transfer's bytes go. The pool and the transports know only this: a listing fills a
// buffer in memory, a file a temporary on disk, and either may refuse a block.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "source/transfer_outcome.h"

// What a caller knows of the copy it already holds, so that a source able to ask for a file only
// if it changed (HTTP's If-None-Match and If-Modified-Since) need not send it again.
struct CopyValidator {
    std::string entityTag;     // as the server sent it, quotes included; empty: none
    std::string lastModified;  // an HTTP date as the server sent it; empty: none
    bool empty() const { return entityTag.empty() && lastModified.empty(); }
};

class TransferSink {
public:
    virtual ~TransferSink() = default;
    // Takes one block. False refuses it, which fails the transfer; refusal() then says why.
    virtual bool write(const char* bytes, std::size_t count) = 0;
    // The bytes taken so far, those of earlier tries included.
    virtual std::uint64_t received() const = 0;
    // Why a block was refused; empty while every block was taken.
    virtual const std::string& refusal() const = 0;
    // A transfer starts after this many bytes already there (0: from the first byte).
    virtual std::uint64_t resumeFrom() const { return 0; }
    // The whole length when it is known: once received() reaches it the server has nothing more
    // to send.
    virtual std::optional<std::uint64_t> wholeLength() const { return std::nullopt; }
    // Whether the try about to start is to ask the server when the file was last modified (with
    // FTP one command more), so that a later try resumes only after bytes of the same file.
    virtual bool wantsModificationTime() const { return false; }
    // Told before the first block of a try that asked: the file's modification time on the server
    // in seconds since 1970 (UTC), or none when the server did not give it.
    virtual void modificationTime(std::optional<std::int64_t> /*seconds*/) {}
    // The validator of the copy the caller holds; null: the transfer is wanted whole in any case.
    // A source that cannot ask conditionally (FTP) sends the file whole.
    virtual const CopyValidator* heldCopy() const { return nullptr; }
    // The server said the held copy is still current: the transfer completes with no bytes.
    virtual void unchanged() {}
    // The validator that came with the bytes, for a later conditional transfer.
    virtual void validatorArrived(const CopyValidator&) {}
    // Whether the try is to reach past any cache between here and the server: a copy a cache
    // held turned out wrong or missing. HTTP makes the URL one no cache has seen and asks caches
    // not to answer; FTP has no caches to pass and asks as ever.
    virtual bool pastCaches() const { return false; }
    // Whether the server may send the bytes compressed for the way (HTTP's Accept-Encoding), the
    // sink still getting them as they are on the server. Only for what is fetched whole from its
    // first byte: a range or a resumed try would count in the compressed bytes, not the file's.
    virtual bool mayArriveCompressed() const { return false; }
};

// Told of every block that crosses the link, taken or refused: the progress bar counts them.
class ReceiveObserver {
public:
    virtual ~ReceiveObserver() = default;
    virtual void received(std::size_t bytes) = 0;
    // A transfer through the observed buffer failed for good (its tries spent, not stopped).
    virtual void transferFailed(const TransferOutcome&) {}
};

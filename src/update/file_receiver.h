// Where the bytes of a file go as they arrive: appended to a replacement of the local file, and
// hashed on the way when the manifest holds the file. And fetching one file through the pool.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/stop_flag.h"
#include "platform/platform.h"
#include "source/transfer_pool.h"
#include "source/transfer_sink.h"
#include "trust/file_hash.h"
#include "update/zstd_stream.h"

// Files smaller than this start again from their first byte after a cut, without asking when they
// were modified: that question costs every first try a round trip, more than fetching the few
// small files that are cut again would.
inline constexpr std::uint64_t RESUMABLE_BYTES = 128 * 1024;

// A modification time less than this many seconds before now tells one version of the file from
// the next poorly: servers give whole seconds, and a file written again within the same second
// keeps its time. (Against this program's clock, which a server's may not share.)
inline constexpr std::int64_t SETTLED_SECONDS = 2;

// What turns the bytes of a compressed copy or a patch into the file's own as they arrive, with
// what the output must meet: the file's signed size, and its hash, fed as the output is written.
struct Decoding {
    // `oldContent`: what a patch applies to, empty for a compressed copy; `fileSize`: the signed
    // size of the file the stream decodes to.
    Decoding(std::string oldContent, std::uint64_t fileSize);
    // Before the stream, which refers to it.
    const std::string base;
    ZstdStream stream;
    StreamHash outputHash;
    const std::uint64_t fileSize;
    // Bytes of the file written so far by this stream.
    std::uint64_t written = 0;
    // For a stream fed again from its first byte.
    void restart();
};

// A file's part of the progress bar, its size, shared by the ways tried for it: each moves the
// bar by its bytes over its own size times the file's, and only past what the ways before it
// moved, so that the file has moved the bar by its size, once, when a way has come whole.
struct BarShare {
    std::uint64_t fileSize = 0;
    // What the bar has been told for the file, over every way tried.
    std::uint64_t told = 0;
    // Bytes of the current way that crossed the link, refused ones and those of every try
    // included.
    std::uint64_t seen = 0;
};

struct FileReceiver : TransferSink {
    platform::PendingFile* file = nullptr;
    // When set, fed every byte written to the file, so that the file is hashed without being read
    // again; whoever starts the file again from its first byte resets it.
    StreamHash* hash = nullptr;
    // Told of every block, taken or refused (the progress bar); with `share`, told the file's
    // share of each block instead (see BarShare).
    ReceiveObserver* observer = nullptr;
    BarShare* share = nullptr;
    // When set, what arrives is a compressed copy or a patch of the file: `length`, `limit` and
    // `hash` are then the stream's, and the decoded bytes go to the file.
    Decoding* decoding = nullptr;
    // Bytes in the file so far, those of earlier tries included; a fetch resumes after them.
    std::uint64_t length = 0;
    // The size the file must have: a transfer that would pass it fails at once.
    std::uint64_t limit = 0;
    // Why a block was refused (the limit was passed, the file could not be written).
    std::string problem;
    // True when the refusal was the local file's: `problem` is then the system's reason.
    bool writeFailed = false;
    // The server's modification time of the file as the try that began at its first byte saw it:
    // a later try continues those bytes only when it sees the same. None when it was not asked,
    // not given or too recent to tell (`notResumable` then says which).
    std::optional<std::int64_t> modifiedAtStart;
    std::string notResumable;
    // A try that resumed found the server's file changed since the bytes here arrived, and
    // refused its first block: the file must start again.
    bool changedOnServer = false;

    bool write(const char* bytes, std::size_t count) override;
    std::uint64_t received() const override { return length; }
    const std::string& refusal() const override { return problem; }
    std::uint64_t resumeFrom() const override { return length; }
    std::optional<std::uint64_t> wholeLength() const override { return limit; }
    bool wantsModificationTime() const override;
    void modificationTime(std::optional<std::int64_t> seconds) override;

    // Why a try may not resume after the bytes here (a resumed try could stitch two versions of the
    // file together); "" when it may: under a manifest, whose hash judges the whole, or after the
    // same file's bytes.
    std::string whyNotResumed() const;
    // Empties the file for a try from its first byte, and forgets what the earlier tries saw.
    // Returns "" or why the file could not be emptied.
    std::string startAgain();

private:
    void tellObserver(std::size_t count);
    bool writeDecoded(const char* bytes, std::size_t count);
};

struct FileFetch {
    bool completed = false;
    // A failure of the link (cut, reset, time-out) or the server's "not now" (a 4xx reply) rather
    // than of the file: worth another try.
    bool linkBroke = false;
    // The server would not start after the bytes already there: only a try from the start helps.
    bool resumeRefused = false;
    // What went wrong, for the log; empty when completed or stopped.
    std::string reason;
};

// What the caller of a file's transfer learns from its outcome. A try that found the server's file
// changed is worth another, from the first byte.
FileFetch fileFetched(const FileReceiver& receiver, const TransferOutcome& outcome, const StopFlag& stop);

// Fetches the file at `url` through `pool` into `receiver`, asking the server to start after the
// `receiver.length` bytes already there. Logs nothing; a stop ends it at once, not completed, with
// an empty reason. After a failure of TLS every further fetch of the run fails at once with a
// reason that says so. Update thread.
FileFetch fetchIntoFile(TransferPool& pool, const std::string& url, FileReceiver& receiver, const StopFlag& stop);

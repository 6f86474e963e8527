// A file being received: one object that owns its temporary, its hashes, its decoder and its
// share of the bar, the same for a file fetched ahead of the walk and one fetched at its turn.
// Received bytes pass an ordered chain of writers (update/file_writers.h):
//   progress -> same file -> size fetched -> hash fetched -> [decode -> size decoded ->
//   hash decoded] -> append to the temporary
// The bracket is there for a compressed copy or a patch only, the fetched hash for a file the
// manifest holds. And fetching one file through the pool. Update thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/stop_flag.h"
#include "source/transfer_outcome.h"
#include "source/transfer_pool.h"
#include "source/transfer_sink.h"
#include "trust/file_hash.h"
#include "update/file_way.h"
#include "update/file_writers.h"

// What a file being received is to become.
struct FileSinkTerms {
    // The local file the temporary replaces (a path from the program directory); a patch reads its
    // old content there when the sink is made.
    std::string path;
    // The file calls the temporary is made and put in place with; null: the real disk.
    platform::FileLayer* files = nullptr;
    // What is fetched: its size, and when it is judged by the manifest, its signed digest.
    std::uint64_t wayBytes = 0;
    // Hash what is fetched even without a digest to judge it by (a file planned as hashed).
    bool hashed = false;
    std::optional<FileDigest> wayHash;
    // A compressed copy or a patch (the patch's old content `base`) decodes to a file of
    // `fileSize` bytes whose digest must be `fileHash`.
    WayKind kind = WayKind::Whole;
    FileDigest base{};
    std::uint64_t fileSize = 0;
    FileDigest fileHash{};
    // Told of every block that crosses the link; null: nobody. With `share`, told the file's
    // share of each block instead (BarShare), starting from the share's state.
    ReceiveObserver* observer = nullptr;
    std::optional<BarShare> share;

    // Whether a sink made from `other` treats the bytes as this one would: the same way, hashed
    // and judged alike.
    // The tries are to reach past any cache (TransferSink::pastCaches).
    bool pastCaches = false;
    bool sameHandling(const FileSinkTerms& other) const;
};

struct SinkOpening;

class FileSink : public TransferSink {
public:
    ~FileSink() override = default;
    FileSink(const FileSink&) = delete;
    FileSink& operator=(const FileSink&) = delete;

    const FileSinkTerms& terms() const { return terms_; }

    // TransferSink: what the pool and the transports see.
    bool write(const char* bytes, std::size_t count) override;
    std::uint64_t received() const override { return fetchedSize_.passed(); }
    const std::string& refusal() const override { return problem_; }
    std::uint64_t resumeFrom() const override { return received(); }
    std::optional<std::uint64_t> wholeLength() const override { return terms_.wayBytes; }
    bool pastCaches() const override { return terms_.pastCaches; }
    bool wantsModificationTime() const override { return sameFile_.wantsTime(received()); }
    void modificationTime(std::optional<std::int64_t> seconds) override;

    // Whether a compressed copy or a patch is decoded straight into the temporary
    // (DecodeWriter::decodeInPlace), and what its decoder holds of memory of its own; false and 0
    // for a file that comes whole.
    bool decodesInPlace() const { return decode_ && decode_->inPlace(); }
    std::size_t decoderBytes() const { return decode_ ? decode_->decoderBytes() : 0; }
    // True when a block was refused because the temporary could not be written: refusal() is
    // then the system's reason.
    bool writeFailed() const { return append_.failed(); }
    // A try that resumed found the server's file changed since the bytes here arrived.
    bool changedOnServer() const { return sameFile_.changedOnServer(); }
    // Why a try may not resume after the bytes here; "" when it may: under a manifest, whose hash
    // judges the whole, or after the same file's bytes.
    std::string whyNotResumed() const { return sameFile_.whyNotResumed(); }
    // Empties the temporary for a try from its first byte and forgets what the earlier tries
    // saw, the bar's share aside. Returns "" or why the temporary could not be emptied (then
    // nothing is forgotten).
    std::string startAgain();
    // The bar's share as the ways so far left it; none when the bar was told bytes.
    const std::optional<BarShare>& share() const { return progress_.share(); }
    // Whether the bytes here began with a part an earlier run kept (then a try resumes after
    // them as after a try of this run's).
    bool resumedKept() const { return resumedKept_; }
    // After a stop: keeps the temporary for a later run to resume (platform::keepReplacement),
    // when part of the file arrived and a later run can tell whether it is still the file's
    // (resumeCheck); the sink then holds no temporary. Logs a part kept, or one that could not be.
    void keepAfterStop();

    // Once the transfer ended: "" when the temporary holds exactly the file (every size and
    // digest met, the stream ended), else the first reason why not ("received 3 of 5 bytes", "not
    // what the manifest signed", "its data ends inside a zstd frame", ...).
    std::string verdict() const { return chain_.verdict(); }
    // Renames the temporary over the local file. Returns "" or why not; on failure the local
    // file stays as it was. A sink that is not finished removes its temporary when it goes.
    // `bit`: whether the file is to be executable (platform/file_mode.h). A part still kept for the
    // file (for another way of fetching it) goes then.
    std::string finish(platform::ExecuteBit bit = platform::ExecuteBit::AsItIs);

private:
    friend SinkOpening openFileSink(const FileSinkTerms& terms);
    friend SinkOpening openFileSink(const FileSinkTerms& terms, FileSink& old);
    static SinkOpening open(const FileSinkTerms& terms, FileSink* old);
    FileSink(FileSinkTerms terms, std::unique_ptr<PatchBase> base);
    // What a kept part's bytes must still match for this sink to resume after them: the way, its
    // size and digest when a digest judges the whole, else the size and the time the first try
    // saw; "" when no later run could tell, or for a compressed copy or a patch, whose decoder
    // cannot be brought back.
    std::string resumeCheck() const;
    // Takes up the part kept for the file: its bytes pass the chain again (hashed as if they
    // arrived), its temporary becomes this sink's. Returns "" once resumed, else why not,
    // with the chain as it was and no temporary made; `otherWay` then says whether the part is of
    // another way of fetching the same file, and so still worth keeping.
    std::string resumeKept(const platform::KeptPart& kept, platform::FileLayer& files, bool& otherWay);

    FileSinkTerms terms_;
    ProgressWriter progress_;
    SameFileWriter sameFile_;
    SizeWriter fetchedSize_;
    std::optional<HashWriter> fetchedHash_;
    std::optional<DecodeWriter> decode_;
    std::optional<SizeWriter> decodedSize_;
    std::optional<HashWriter> decodedHash_;
    AppendWriter append_;
    WriterChain chain_;
    std::string problem_;
    bool resumedKept_ = false;
};

// What making a sink met.
struct SinkOpening {
    std::unique_ptr<FileSink> sink;
    // Why the temporary could not be made: the local file's problem, no other way can help.
    std::string cannotWrite;
    // Why a patch cannot serve ("the local file is not the content the patch applies to",
    // "cannot read the local file: ..."): another way may.
    std::string cannotDecode;
};

// Makes the sink for `terms`: the temporary beside `terms.path` first, then for a patch the old
// content, copied and checked against `terms.base` (update/patch_base.h). Update thread.
SinkOpening openFileSink(const FileSinkTerms& terms);
// The same with `old`'s temporary instead of a new one, emptied first when it holds bytes
// (`cannotWrite` then "cannot start again: " and the reason, and `old` keeps it): for bytes that
// arrived to be handled otherwise.
SinkOpening openFileSink(const FileSinkTerms& terms, FileSink& old);

struct FileFetch {
    bool completed = false;
    // A failure of the link (cut, reset, time-out) or the server's "not now" (a 4xx reply) rather
    // than of the file: worth another try.
    bool linkBroke = false;
    // The server would not start after the bytes already there: only a try from the start helps.
    bool resumeRefused = false;
    // The server answered that it has no such file.
    bool notThere = false;
    // What went wrong, for the log; empty when completed or stopped.
    std::string reason;
};

// What the caller of a file's transfer learns from its outcome. A try that found the server's file
// changed is worth another, from the first byte.
FileFetch fileFetched(const FileSink& sink, const TransferOutcome& outcome, const StopFlag& stop);

// Fetches the file at `url` through `pool` into `sink`, asking the server to start after the
// bytes already there. Logs nothing; a stop ends it at once, not completed, with an empty reason.
// After a failure of TLS every further fetch of the run fails at once with a reason that says
// so. Update thread.
FileFetch fetchIntoFile(TransferPool& pool, const std::string& url, FileSink& sink, const StopFlag& stop);

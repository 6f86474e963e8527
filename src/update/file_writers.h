// The links a received file's bytes pass through on their way to its temporary, each a small type
// with its own state and one write: what it does to a block, it does before or after handing the
// block on to the rest of the chain. A FileSink (update/file_sink.h) orders them; a new way to
// receive a file (staging, a check as it streams) is one more link. Update thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/file_layer.h"
#include "platform/file_view.h"
#include "platform/platform.h"
#include "source/transfer_sink.h"
#include "trust/file_hash.h"
#include "update/patch_base.h"
#include "update/zstd_stream.h"

class WriterChain;

// The links after one: what a link hands its output to.
class NextWriters {
public:
    NextWriters(WriterChain& chain, std::size_t at) : chain_(chain), at_(at) {}
    // Returns "" or why a later link refused the block; past the last link it takes everything.
    std::string write(const char* bytes, std::size_t count) const;

private:
    WriterChain& chain_;
    std::size_t at_;
};

class FileWriter {
public:
    virtual ~FileWriter() = default;
    // Takes one block, hands what it makes of it to `next`. Returns "" or why it (or a later
    // link) refused the block, which fails the transfer.
    virtual std::string write(const char* bytes, std::size_t count, const NextWriters& next) = 0;
    // For a transfer that starts again from its first byte. Returns "" or why the link cannot.
    virtual std::string restart() { return ""; }
    // Once the transfer has ended: "" when what passed this link is whole and right, else why
    // not, in the words the log gives it ("received 3 of 5 bytes").
    virtual std::string verdict() const { return ""; }
};

// Links in the order bytes pass them; the chain owns none of them.
class WriterChain {
public:
    void add(FileWriter& link) { links_.push_back(&link); }
    std::string write(const char* bytes, std::size_t count) { return writeFrom(0, bytes, count); }
    // Restarts the links from the last to the first, so that one that cannot (the temporary)
    // leaves the others as they were. Returns "" or the first link's reason.
    std::string restart();
    // The first link's complaint, in chain order; "" when every link is content.
    std::string verdict() const;

private:
    friend class NextWriters;
    std::string writeFrom(std::size_t at, const char* bytes, std::size_t count);
    std::vector<FileWriter*> links_;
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

// Tells the bar of every block that crosses the link, taken or refused: without a share, the
// block's bytes; with one, the file's share of them (BarShare). Never refuses, never restarts:
// what crossed the link did.
class ProgressWriter : public FileWriter {
public:
    // `observer` null: nobody is told. `wayBytes`: the size of what is fetched.
    ProgressWriter(ReceiveObserver* observer, std::optional<BarShare> share, std::uint64_t wayBytes)
        : observer_(observer), share_(share), wayBytes_(wayBytes) {}
    std::string write(const char* bytes, std::size_t count, const NextWriters& next) override;
    const std::optional<BarShare>& share() const { return share_; }

private:
    ReceiveObserver* observer_;
    std::optional<BarShare> share_;
    std::uint64_t wayBytes_;
};

// Files smaller than this start again from their first byte after a cut, without asking when they
// were modified: that question costs every first try a round trip, more than fetching the few
// small files that are cut again would.
inline constexpr std::uint64_t RESUMABLE_BYTES = 128 * 1024;

// A modification time less than this many seconds before now tells one version of the file from
// the next poorly: servers give whole seconds, and a file written again within the same second
// keeps its time. (Against this program's clock, which a server's may not share.)
inline constexpr std::int64_t SETTLED_SECONDS = 2;

// Keeps a resumed try to bytes of the same file: the server's modification time as the try that
// began at the first byte saw it, and a refusal of every block once a later try saw another.
class SameFileWriter : public FileWriter {
public:
    // `wayBytes`: the size of what is fetched; `judgedWhole`: a hash judges the whole file, so no
    // time is needed to resume.
    SameFileWriter(std::uint64_t wayBytes, bool judgedWhole) : wayBytes_(wayBytes), judgedWhole_(judgedWhole) {}
    std::string write(const char* bytes, std::size_t count, const NextWriters& next) override;
    std::string restart() override;

    // Whether a try that starts after `already` bytes is to ask for the time.
    bool wantsTime(std::uint64_t already) const;
    // The time a try saw (none: not given), after `already` bytes. Returns "" or, for a resumed
    // try that saw another time than the first, why its blocks are refused.
    std::string timeSeen(std::optional<std::int64_t> seconds, std::uint64_t already);
    bool changedOnServer() const { return changed_; }
    // The time the first try saw, when it may be resumed after.
    const std::optional<std::int64_t>& modifiedAtStart() const { return modifiedAtStart_; }
    // For bytes kept from an earlier run whose first try saw the time `seconds`: a try that
    // resumes after them asks again, and goes on only if the time is the same.
    void resumeAfter(std::int64_t seconds) { modifiedAtStart_ = seconds; }
    // Why a try may not resume (a resumed try could stitch two versions of the file together);
    // "" when it may.
    std::string whyNotResumed() const;

private:
    std::uint64_t wayBytes_;
    bool judgedWhole_;
    std::optional<std::int64_t> modifiedAtStart_;
    std::string notResumable_;
    bool changed_ = false;
};

// Counts the bytes that pass and refuses a block that would take them past a bound: a server
// that sends more than it listed (or the publisher signed) is cut off at once instead of filling
// the disk, and a stream that decodes to more than its file fails at its first byte too many.
class SizeWriter : public FileWriter {
public:
    enum class Of { Fetched, Decoded };
    SizeWriter(std::uint64_t size, Of of) : size_(size), of_(of) {}
    std::string write(const char* bytes, std::size_t count, const NextWriters& next) override;
    std::string restart() override;
    // "received 3 of 5 bytes" / "it decodes to 3 of the file's 5 bytes" unless exactly the size.
    std::string verdict() const override;
    std::uint64_t passed() const { return passed_; }

private:
    std::uint64_t size_;
    Of of_;
    std::uint64_t passed_ = 0;
};

// Hashes the bytes the rest of the chain took, so that nothing is read again; with `expected`,
// what passed must have that digest.
class HashWriter : public FileWriter {
public:
    enum class Of { Fetched, Decoded };
    HashWriter(std::optional<FileDigest> expected, Of of) : expected_(expected), of_(of) {}
    std::string write(const char* bytes, std::size_t count, const NextWriters& next) override;
    std::string restart() override;
    // "not what the manifest signed" / "it decodes to other content than the manifest signed".
    std::string verdict() const override;
    const std::optional<FileDigest>& expected() const { return expected_; }

private:
    std::optional<FileDigest> expected_;
    Of of_;
    // Finished at most once, by verdict(); mutable since judging is a read of what passed.
    mutable StreamHash hash_;
    mutable std::optional<FileDigest> digest_;
};

class AppendWriter;

// Turns a compressed copy or a patch (zstd) into the file's bytes as they arrive.
class DecodeWriter : public FileWriter {
public:
    // `base`: what a patch applies to, empty for a compressed copy.
    explicit DecodeWriter(std::string base) : base_(std::move(base)), stream_(base_) {}
    // The same with the content `patchBase` holds; null for a compressed copy.
    explicit DecodeWriter(std::unique_ptr<PatchBase> patchBase)
        : patchBase_(std::move(patchBase)), stream_(patchBase_ ? patchBase_->bytes() : std::string_view()) {}
    // Decodes straight into `temporary`'s file, made `fileSize` bytes long, rather than through a
    // window of the decoder's own, which for a patch is as big as the file; the bytes handed on
    // are then in the temporary already. Where the system offers no view of a file (or the
    // view cannot be made), nothing changes and the decoder keeps its window. Before the first
    // write.
    void decodeInPlace(AppendWriter& temporary, std::uint64_t fileSize);
    bool inPlace() const { return view_.isOpen(); }
    // What the decoder holds of memory of its own (ZstdStream::memoryBytes).
    std::size_t decoderBytes() const { return stream_.memoryBytes(); }
    // Lets the view and the patch's copy of the old content go, before the temporary is put in
    // place; the writer takes no more bytes after.
    void done() {
        view_.close();
        patchBase_.reset();
    }
    std::string write(const char* bytes, std::size_t count, const NextWriters& next) override;
    std::string restart() override;
    // "its data ends inside a zstd frame" unless the stream ended with a frame.
    std::string verdict() const override;

private:
    // Before the stream, which refers to them.
    const std::string base_;
    std::unique_ptr<PatchBase> patchBase_;
    ZstdStream stream_;
    platform::FileView view_;
    // What of the view was given back to the system (FileView::release).
    std::uint64_t released_ = 0;
};

// Appends to the temporary that replaces the local file; the last link. Owns the temporary: it
// is removed with the object unless finished.
class AppendWriter : public FileWriter {
public:
    AppendWriter() = default;
    ~AppendWriter() override { platform::abandonReplacement(file_); }
    AppendWriter(const AppendWriter&) = delete;
    AppendWriter& operator=(const AppendWriter&) = delete;

    // Creates the temporary beside `path` through `files`, which also puts it in place at the end.
    // Returns "" or why not.
    std::string begin(const std::string& path, platform::FileLayer& files = platform::disk()) {
        files_ = &files;
        return files.beginReplacement(path, file_);
    }
    // Takes over `other`'s temporary instead, emptied first when `empty` or when a view filled
    // it. Returns "" or why it could not be emptied; `other` then keeps it.
    std::string takeOver(AppendWriter& other, bool empty);
    // Opens the part `kept` (platform::resumeReplacement) for `path` through `files`, instead of
    // a new temporary. Returns "" or why not.
    std::string resume(const std::string& path, const platform::KeptPart& kept, platform::FileLayer& files) {
        files_ = &files;
        return files.resumeReplacement(path, kept, file_);
    }
    // Hands the unfinished temporary to the journal to keep (platform::keepReplacement); it
    // stays on disk. Returns "" or why not; the temporary is then still this writer's.
    std::string keep(const std::string& check) {
        std::string error = flush();
        return error.empty() ? platform::keepReplacement(file_, check) : error;
    }
    // While set, blocks pass without being written: bytes that are in the temporary already.
    void replaying(bool on) { replaying_ = on; }
    // Gathers blocks into writes of `bytes` from now on: a large file's blocks (16 KiB of an
    // HTTP/2 frame) cost a system call each, and written unaligned the system's page cache takes
    // them slower. A block gathered counts as written; a write that fails fails the block that
    // filled the gathering, and what is gathered is written before the temporary is put in
    // place or kept.
    void gather(std::size_t bytes) { gathering_.reserve(bytes); }
    // Makes the temporary `size` bytes long and `view` a view of it (platform::FileView::open),
    // which fills it from then on: blocks pass unwritten, and a restart leaves the file as it is
    // (the next bytes go over the old ones, and the sizes judge what came). Returns "" or why
    // not; the temporary is then empty again and written as before.
    std::string fillThrough(platform::FileView& view, std::uint64_t size);
    std::string write(const char* bytes, std::size_t count, const NextWriters& next) override;
    // Empties the temporary.
    std::string restart() override;
    // Renames the temporary over the local file, with the permissions `bit` asks for. Returns ""
    // or why not.
    // `check` says what the whole bytes are, for a start after a crash (PendingFile::check).
    std::string finish(platform::ExecuteBit bit = platform::ExecuteBit::AsItIs, const std::string& check = "") {
        std::string error = flush();
        if (!error.empty()) return error;
        platform::applyExecuteBit(file_, bit);
        file_.check = check;
        return files_->finishReplacement(file_);
    }
    // True once a write of the temporary failed: the local disk's fault, not the transfer's.
    bool failed() const { return failed_; }

private:
    // Writes what is gathered; "" or why not.
    std::string flush();

    platform::PendingFile file_;
    platform::FileLayer* files_ = &platform::disk();
    std::vector<char> gathering_;
    bool failed_ = false;
    bool replaying_ = false;
    bool filledThroughView_ = false;
};

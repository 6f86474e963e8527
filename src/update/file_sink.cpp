#include "update/file_sink.h"

#include <cstdio>

#include "base/debug_log.h"
#include "base/log_texts.h"

namespace {

// Files this large are written in gathered writes of this many bytes (AppendWriter::gather); a
// few of them at once may be fetched ahead, so smaller ones keep a write per block.
constexpr std::uint64_t kGatherFrom = 16ull << 20;
constexpr std::size_t kGatherBytes = 1 << 20;

}  // namespace

bool FileSinkTerms::sameHandling(const FileSinkTerms& other) const {
    return kind == other.kind && wayBytes == other.wayBytes && wayHash == other.wayHash && base == other.base &&
           fileSize == other.fileSize && fileHash == other.fileHash;
}

FileSink::FileSink(FileSinkTerms terms, std::unique_ptr<PatchBase> base)
    : terms_(std::move(terms)),
      progress_(terms_.observer, terms_.share, terms_.wayBytes),
      sameFile_(terms_.wayBytes, terms_.hashed || terms_.wayHash.has_value()),
      fetchedSize_(terms_.wayBytes, SizeWriter::Of::Fetched) {
    chain_.add(progress_);
    chain_.add(sameFile_);
    chain_.add(fetchedSize_);
    if (terms_.hashed || terms_.wayHash) chain_.add(fetchedHash_.emplace(terms_.wayHash, HashWriter::Of::Fetched));
    if (terms_.kind != WayKind::Whole) {
        chain_.add(decode_.emplace(std::move(base)));
        chain_.add(decodedSize_.emplace(terms_.fileSize, SizeWriter::Of::Decoded));
        chain_.add(decodedHash_.emplace(terms_.fileHash, HashWriter::Of::Decoded));
    }
    chain_.add(append_);
    if (terms_.kind == WayKind::Whole && terms_.wayBytes >= kGatherFrom) append_.gather(kGatherBytes);
}

bool FileSink::write(const char* bytes, std::size_t count) {
    std::string refused = chain_.write(bytes, count);
    if (refused.empty()) return true;
    problem_ = refused;
    return false;
}

void FileSink::modificationTime(std::optional<std::int64_t> seconds) {
    std::string changed = sameFile_.timeSeen(seconds, received());
    if (!changed.empty()) problem_ = changed;
}

std::string FileSink::startAgain() {
    std::string error = chain_.restart();
    if (!error.empty()) return error;
    problem_.clear();
    return {};
}

namespace {

// Blocks in which a kept part's bytes are read again.
constexpr std::size_t kReplayBlock = 64 * 1024;

// How a check names a way judged by its digest: "h <kind> <size> <digest>".
std::string wayCheck(const FileSinkTerms& terms) {
    return "h " + std::to_string(static_cast<int>(terms.kind)) + " " + std::to_string(terms.wayBytes) + " " +
           digestHex(*terms.wayHash);
}

}  // namespace

std::string FileSink::resumeCheck() const {
    // The temporary of a compressed copy or a patch holds what they decoded to, from which no
    // decoder can be brought back to where it stood.
    if (terms_.wayHash) return terms_.kind == WayKind::Whole ? wayCheck(terms_) : "";
    // Bytes that are to be hashed have no digest here to be judged by.
    if (terms_.hashed || !sameFile_.modifiedAtStart()) return "";
    return "t " + std::to_string(terms_.wayBytes) + " " + std::to_string(*sameFile_.modifiedAtStart());
}

void FileSink::keepAfterStop() {
    // A file that came whole has nothing left to resume; one no later run could judge goes as
    // ever.
    std::uint64_t bytes = received();
    if (bytes == 0 || bytes >= terms_.wayBytes || terms_.path.empty()) return;
    std::string check = resumeCheck();
    if (check.empty()) return;
    std::string error = append_.keep(check);
    if (error.empty())
        logStep(step::downloadFile, terms_.path + ": " + std::to_string(bytes) + " bytes kept to resume after the stop");
    else
        logStep(step::downloadFile, terms_.path + ": cannot keep the " + std::to_string(bytes) +
                " bytes received to resume: " + error);
}

std::string FileSink::resumeKept(const platform::KeptPart& kept, platform::FileLayer& files, bool& otherWay) {
    std::optional<std::int64_t> modified;
    if (terms_.wayHash) {
        std::string check = wayCheck(terms_);
        // "h <kind> ...": bytes of another way (fetched whole where this is a patch, say) wait
        // for that way.
        std::size_t kindEnd = check.find(' ', 2);
        if (kept.check.rfind("h ", 0) == 0 && kept.check.compare(0, kindEnd + 1, check, 0, kindEnd + 1) != 0) {
            otherWay = true;
            return "they are of another way of fetching the file";
        }
        if (kept.check != check) return "the manifest signs other bytes now";
    } else {
        std::string prefix = "t " + std::to_string(terms_.wayBytes) + " ";
        const std::string& seconds = kept.check;
        if (!terms_.hashed && seconds.rfind("t ", 0) == 0 && seconds.compare(0, prefix.size(), prefix) != 0)
            return "the server's file has another size now";
        if (terms_.hashed || seconds.compare(0, prefix.size(), prefix) != 0 || seconds.size() == prefix.size() ||
            seconds.find_first_not_of("-0123456789", prefix.size()) != std::string::npos)
            return "the file is fetched otherwise now";
        modified = std::stoll(seconds.substr(prefix.size()));
    }
    std::optional<std::int64_t> size = platform::fileSize(kept.temporary);
    if (!size || *size <= 0 || static_cast<std::uint64_t>(*size) >= terms_.wayBytes)
        return "they are not part of a file of " + std::to_string(terms_.wayBytes) + " bytes";
    std::FILE* in = platform::openFile(kept.temporary, "rb");
    if (in == nullptr) return "cannot read them: " + platform::lastErrorText();
    std::string refused;
    append_.replaying(true);
    std::string block(kReplayBlock, '\0');
    for (std::size_t n; refused.empty() && (n = std::fread(block.data(), 1, block.size(), in)) > 0;)
        refused = chain_.write(block.data(), n);
    if (refused.empty() && std::ferror(in) != 0) refused = "cannot read them: " + platform::lastErrorText();
    std::fclose(in);
    append_.replaying(false);
    if (refused.empty() && received() != static_cast<std::uint64_t>(*size)) refused = "they changed while read";
    if (refused.empty()) refused = append_.resume(terms_.path, kept, files);
    if (!refused.empty()) {
        (void)chain_.restart();
        return refused;
    }
    if (modified) sameFile_.resumeAfter(*modified);
    resumedKept_ = true;
    return "";
}

SinkOpening FileSink::open(const FileSinkTerms& terms, FileSink* old) {
    SinkOpening opening;
    // The old content goes into the sink, whose decoder refers to it; a file that cannot be
    // written is said so whatever its content.
    std::unique_ptr<PatchBase> base;
    std::string baseError;
    if (terms.kind == WayKind::Patch) {
        base = std::make_unique<PatchBase>();
        baseError = base->load(terms.path, terms.base);
    }
    std::unique_ptr<FileSink> sink(new FileSink(terms, std::move(base)));
    platform::FileLayer& files = terms.files != nullptr ? *terms.files : platform::disk();
    std::optional<platform::KeptPart> kept = old == nullptr ? platform::takeKeptPart(terms.path) : std::nullopt;
    bool otherWay = false;
    std::string notResumed = kept && baseError.empty() ? sink->resumeKept(*kept, files, otherWay) : "";
    if (kept && baseError.empty() && notResumed.empty()) {
        logStep(step::downloadFile, "resuming " + terms.path + " after the " + std::to_string(sink->received()) +
                " bytes kept from before");
    } else if (old == nullptr) {
        // A patch that cannot serve leaves them to the way after it as well.
        if (kept && (otherWay || !baseError.empty())) {
            platform::keepPartAgain(terms.path, *kept);
        } else if (kept) {
            platform::dropKeptPart(*kept);
            logStep(step::downloadFile, terms.path + ": the bytes kept from before are dropped: " + notResumed +
                    "; fetching it from the start");
        }
        opening.cannotWrite = sink->append_.begin(terms.path, files);
    } else {
        std::string error = sink->append_.takeOver(old->append_, old->received() > 0);
        if (!error.empty()) opening.cannotWrite = "cannot start again: " + error;
    }
    if (!opening.cannotWrite.empty()) return opening;
    if (sink->decode_ && baseError.empty()) sink->decode_->decodeInPlace(sink->append_, terms.fileSize);
    opening.cannotDecode = baseError;
    if (baseError.empty()) opening.sink = std::move(sink);
    return opening;
}

std::string FileSink::finish(platform::ExecuteBit bit) {
    if (decode_) decode_->done();
    // The file's own digest when one judged it, else its size: what a start after a crash checks
    // before it puts the file in place.
    std::optional<FileDigest> digest = terms_.kind != WayKind::Whole ? std::optional<FileDigest>(terms_.fileHash)
                                                                     : terms_.wayHash;
    std::uint64_t size = terms_.kind != WayKind::Whole ? terms_.fileSize : terms_.wayBytes;
    std::string error = append_.finish(bit, digest ? "h " + digestHex(*digest) : "n " + std::to_string(size));
    // Bytes kept for another way of fetching it serve no more.
    std::optional<platform::KeptPart> stale = error.empty() ? platform::takeKeptPart(terms_.path) : std::nullopt;
    if (stale) {
        platform::dropKeptPart(*stale);
        logStep(step::downloadFile, terms_.path + ": the bytes kept from before are dropped: the file came without them");
    }
    return error;
}

SinkOpening openFileSink(const FileSinkTerms& terms) {
    return FileSink::open(terms, nullptr);
}

SinkOpening openFileSink(const FileSinkTerms& terms, FileSink& old) {
    return FileSink::open(terms, &old);
}

FileFetch fileFetched(const FileSink& sink, const TransferOutcome& outcome, const StopFlag& stop) {
    FileFetch fetch;
    fetch.completed = outcome.completed;
    if (outcome.completed || stop.requested()) return fetch;
    fetch.reason = outcome.reason;
    if (sink.changedOnServer()) {
        fetch.linkBroke = true;
        fetch.resumeRefused = true;
        return fetch;
    }
    fetch.resumeRefused = outcome.failure == TransferFailure::ResumeRefused;
    fetch.notThere = outcome.failure == TransferFailure::NotThere && sink.refusal().empty();
    fetch.linkBroke = sink.refusal().empty() && worthAnotherTry(outcome.failure);
    return fetch;
}

FileFetch fetchIntoFile(TransferPool& pool, const std::string& url, FileSink& sink, const StopFlag& stop) {
    return fileFetched(sink, pool.fetch(url, sink), stop);
}

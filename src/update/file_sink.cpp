#include "update/file_sink.h"

bool FileSinkSpec::sameHandling(const FileSinkSpec& other) const {
    return kind == other.kind && wayBytes == other.wayBytes && wayHash == other.wayHash && base == other.base &&
           fileSize == other.fileSize && fileHash == other.fileHash;
}

FileSink::FileSink(FileSinkSpec spec, std::string base)
    : spec_(std::move(spec)),
      progress_(spec_.observer, spec_.share, spec_.wayBytes),
      sameFile_(spec_.wayBytes, spec_.hashed || spec_.wayHash.has_value()),
      fetchedSize_(spec_.wayBytes, SizeWriter::Of::Fetched) {
    chain_.add(progress_);
    chain_.add(sameFile_);
    chain_.add(fetchedSize_);
    if (spec_.hashed || spec_.wayHash) chain_.add(fetchedHash_.emplace(spec_.wayHash, HashWriter::Of::Fetched));
    if (spec_.kind != WayKind::Whole) {
        chain_.add(decode_.emplace(std::move(base)));
        chain_.add(decodedSize_.emplace(spec_.fileSize, SizeWriter::Of::Decoded));
        chain_.add(decodedHash_.emplace(spec_.fileHash, HashWriter::Of::Decoded));
    }
    chain_.add(append_);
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

SinkOpening FileSink::open(const FileSinkSpec& spec, FileSink* old) {
    SinkOpening opening;
    // The old content goes into the sink, whose decoder refers to it; a file that cannot be
    // written is said so whatever its content.
    std::string base;
    std::string baseError = spec.kind == WayKind::Patch ? readPatchBase(spec.path, spec.base, base) : "";
    std::unique_ptr<FileSink> sink(new FileSink(spec, std::move(base)));
    if (old == nullptr) {
        opening.cannotWrite = sink->append_.begin(spec.path, spec.files != nullptr ? *spec.files : platform::disk());
    } else {
        std::string error = sink->append_.takeOver(old->append_, old->received() > 0);
        if (!error.empty()) opening.cannotWrite = "cannot start again: " + error;
    }
    if (!opening.cannotWrite.empty()) return opening;
    opening.cannotDecode = baseError;
    if (baseError.empty()) opening.sink = std::move(sink);
    return opening;
}

SinkOpening openFileSink(const FileSinkSpec& spec) {
    return FileSink::open(spec, nullptr);
}

SinkOpening openFileSink(const FileSinkSpec& spec, FileSink& old) {
    return FileSink::open(spec, &old);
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
    fetch.linkBroke = sink.refusal().empty() && worthAnotherTry(outcome.failure);
    return fetch;
}

FileFetch fetchIntoFile(TransferPool& pool, const std::string& url, FileSink& sink, const StopFlag& stop) {
    return fileFetched(sink, pool.fetch(url, sink), stop);
}

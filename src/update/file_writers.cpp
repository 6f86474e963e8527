/*
 * Passes each block of a file down a chain of links, in which a link does its own work and calls
 * the next one through NextWriters. An empty string means that all went well; other text is a
 * reason, and it travels back up through every caller. Blocks and verdicts run from the first link
 * to the last, restarts from the last to the first. DecodeWriter and AppendWriter may share one
 * temporary: once a view fills it, the decoder writes the content and the appending link lets
 * blocks pass.
 */
#include "update/file_writers.h"

#include <algorithm>
#include <chrono>
#include <cstdint>

std::string NextWriters::write(const char* bytes, std::size_t count) const {
    return chain_.writeFrom(at_, bytes, count);
}

std::string WriterChain::writeFrom(std::size_t at, const char* bytes, std::size_t count) {
    if (at >= links_.size()) return "";
    return links_[at]->write(bytes, count, NextWriters(*this, at + 1));
}

std::string WriterChain::restart() {
    for (auto link = links_.rbegin(); link != links_.rend(); ++link) {
        std::string error = (*link)->restart();
        if (!error.empty()) return error;
    }
    return "";
}

std::string WriterChain::verdict() const {
    for (const FileWriter* link : links_) {
        std::string why = link->verdict();
        if (!why.empty()) return why;
    }
    return "";
}

std::string ProgressWriter::write(const char* bytes, std::size_t count, const NextWriters& next) {
    // A way of zero bytes takes this branch too, which keeps the division below from dividing by
    // zero.
    if (observer_ != nullptr && (!share_ || wayBytes_ == 0)) {
        observer_->received(count);
    } else if (observer_ != nullptr) {
        BarShare& s = *share_;
        s.seen += count;
        using Wide = unsigned __int128;
        // For a way of 100 bytes and a file of 400, 25 bytes seen give a part of 100. If an
        // earlier way already told 100, the bar waits until the part is larger. Retried bytes can
        // take `seen` past the way's size, so the part is capped at the file's size. The product
        // is made in 128 bits because two 64-bit sizes can overflow 64.
        std::uint64_t part =
            s.seen >= wayBytes_ ? s.fileSize : static_cast<std::uint64_t>(Wide(s.seen) * s.fileSize / wayBytes_);
        if (part > s.told) {
            observer_->received(static_cast<std::size_t>(part - s.told));
            s.told = part;
        }
    }
    return next.write(bytes, count);
}

std::string SameFileWriter::write(const char* bytes, std::size_t count, const NextWriters& next) {
    if (changed_) return "the file changed on the server since the try before";
    return next.write(bytes, count);
}

std::string SameFileWriter::restart() {
    modifiedAtStart_.reset();
    notResumable_.clear();
    changed_ = false;
    return "";
}

bool SameFileWriter::wantsTime(std::uint64_t already) const {
    if (judgedWhole_) return false;
    // A first try asks only when the way is big enough to resume; a later one only when there is a
    // first time to compare with.
    return already == 0 ? wayBytes_ >= RESUMABLE_BYTES : modifiedAtStart_.has_value();
}

std::string SameFileWriter::timeSeen(std::optional<std::int64_t> seconds, std::uint64_t already) {
    if (already > 0) {
        // Optionals are compared, so a time that is missing now but was given at the start counts
        // as a change.
        if (seconds == modifiedAtStart_) return "";
        changed_ = true;
        return "the file changed on the server since the try before";
    }
    auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    if (!seconds) {
        notResumable_ = "the server gave no modification time";
    } else if (*seconds > now.count() - SETTLED_SECONDS) {
        // With the clock at 1000, a time of 999 is too recent and 998 is accepted. A time ahead of
        // this clock is too recent as well.
        notResumable_ = "modified too recently to tell from a newer copy";
    } else {
        modifiedAtStart_ = seconds;
    }
    return "";
}

std::string SameFileWriter::whyNotResumed() const {
    if (judgedWhole_ || modifiedAtStart_) return {};
    if (wayBytes_ < RESUMABLE_BYTES) return "a small file is fetched again whole";
    return notResumable_.empty() ? "no modification time was asked for" : notResumable_;
}

std::string SizeWriter::write(const char* bytes, std::size_t count, const NextWriters& next) {
    // Tested before anything is handed on, so a block that crosses the bound is refused whole:
    // with size 5 and 3 passed, a block of 3 leaves the count at 3.
    if (passed_ + count > size_) {
        if (of_ == Of::Fetched) return "more bytes arrived than expected (" + std::to_string(size_) + ")";
        return "it decodes to more than the file's " + std::to_string(size_) + " bytes";
    }
    std::string refused = next.write(bytes, count);
    if (!refused.empty()) return refused;
    passed_ += count;
    return "";
}

std::string SizeWriter::restart() {
    passed_ = 0;
    return "";
}

std::string SizeWriter::verdict() const {
    if (passed_ == size_) return "";
    if (of_ == Of::Fetched) return "received " + std::to_string(passed_) + " of " + std::to_string(size_) + " bytes";
    return "it decodes to " + std::to_string(passed_) + " of the file's " + std::to_string(size_) + " bytes";
}

std::string HashWriter::write(const char* bytes, std::size_t count, const NextWriters& next) {
    std::string refused = next.write(bytes, count);
    if (!refused.empty()) return refused;
    hash_.add(bytes, count);
    return "";
}

std::string HashWriter::restart() {
    hash_.reset();
    // The cached digest must go with the hash, or verdict() would judge the new bytes by the old
    // ones.
    digest_.reset();
    return "";
}

std::string HashWriter::verdict() const {
    if (!expected_) return "";
    if (!digest_) digest_ = hash_.finish();
    if (*digest_ == *expected_) return "";
    return of_ == Of::Fetched ? "not what the manifest signed" : "it decodes to other content than the manifest signed";
}

namespace {

// How often a decoder writing into a view gives the pages behind it back: what the process holds
// of the file stays near twice this, what was written since and what was read back.
constexpr std::uint64_t kReleaseEvery = 128ull << 10;

}  // namespace

void DecodeWriter::decodeInPlace(AppendWriter& temporary, std::uint64_t fileSize) {
    // The sizes are tested first because fillThrough() changes the temporary. On any failure here
    // the stream is not given the view.
    if (fileSize == 0 || fileSize > SIZE_MAX || !temporary.fillThrough(view_, fileSize).empty()) return;
    stream_.decodeInto(view_.bytes(), static_cast<std::size_t>(fileSize));
}

std::string DecodeWriter::write(const char* bytes, std::size_t count, const NextWriters& next) {
    // Given back as each block of output is made: a few bytes of a patch can make megabytes.
    std::string refused = stream_.feed(bytes, count, [&](const char* out, std::size_t n) {
        if (view_.isOpen() && stream_.decodedInto() >= released_ + kReleaseEvery) {
            released_ = stream_.decodedInto();
            view_.release(released_);
            if (patchBase_) patchBase_->release();
        }
        return next.write(out, n);
    });
    // Asked before `refused` is returned, so that an overflow of the view is reported in terms of
    // the file's size.
    if (stream_.overflowed()) return "it decodes to more than the file's " + std::to_string(view_.size()) + " bytes";
    return refused;
}

std::string DecodeWriter::restart() {
    stream_.restart();
    released_ = 0;
    return "";
}

std::string DecodeWriter::verdict() const {
    return stream_.complete() ? "" : "its data ends inside a zstd frame";
}

std::string AppendWriter::fillThrough(platform::FileView& view, std::uint64_t size) {
    std::string error = view.open(file_, size);
    if (!error.empty()) {
        // Nothing is to stay of what the view tried.
        std::string emptied = platform::restartReplacement(file_);
        return emptied.empty() ? error : emptied;
    }
    filledThroughView_ = true;
    return "";
}

std::string AppendWriter::write(const char* bytes, std::size_t count, const NextWriters&) {
    if (replaying_ || filledThroughView_) return "";
    // No capacity means gather() was never called, and blocks are written directly. Clearing the
    // vector keeps its capacity, so gathering goes on after a flush.
    if (gathering_.capacity() == 0) {
        std::string error = platform::appendToReplacement(file_, bytes, count);
        if (!error.empty()) failed_ = true;
        return error;
    }
    while (count > 0) {
        // With a capacity of 64 and 50 gathered, a block of 30 gives 14 bytes to fill it, then a
        // flush, and the other 16 stay for later.
        std::size_t now = std::min(count, gathering_.capacity() - gathering_.size());
        gathering_.insert(gathering_.end(), bytes, bytes + now);
        bytes += now;
        count -= now;
        if (gathering_.size() < gathering_.capacity()) break;
        std::string error = flush();
        if (!error.empty()) return error;
    }
    return "";
}

std::string AppendWriter::flush() {
    if (gathering_.empty()) return "";
    std::string error = platform::appendToReplacement(file_, gathering_.data(), gathering_.size());
    gathering_.clear();
    if (!error.empty()) failed_ = true;
    return error;
}

std::string AppendWriter::restart() {
    if (filledThroughView_) return "";
    // Bytes gathered from the abandoned try would otherwise be written at the head of the new one.
    gathering_.clear();
    std::string error = platform::restartReplacement(file_);
    if (error.empty()) failed_ = false;
    return error;
}

std::string AppendWriter::takeOver(AppendWriter& other, bool empty) {
    // A view made the file its whole size at once, whatever arrived.
    if (empty || other.filledThroughView_) {
        std::string error = platform::restartReplacement(other.file_);
        if (!error.empty()) return error;
    }
    file_ = other.file_;
    files_ = other.files_;
    // Leaves the temporary one owner; otherwise the destructor of `other` would abandon the file
    // this writer now holds.
    other.file_ = {};
    return "";
}

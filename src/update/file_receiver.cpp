/*
 * Takes the blocks of a transfer into the pending file and judges afterwards whether another try
 * makes sense. Each block passes through write, which reports progress, checks the limit, stores
 * the bytes raw or decoded, and then advances hash and length together. When a resume depends on
 * the server's time, modificationTime has to run before the first block of a try. fileFetched
 * reads the state left behind.
 */
#include "update/file_receiver.h"

#include <chrono>

// The stream gets the member `base`, since the parameter has been moved from by then.
Decoding::Decoding(std::string oldContent, std::uint64_t size)
    : base(std::move(oldContent)), stream(base), fileSize(size) {}

void Decoding::restart() {
    stream.restart();
    outputHash.reset();
    written = 0;
}

// With a limit of 50 and a file of 200, 10 bytes seen give a part of 80 * 10 / 20 = 40; if an
// earlier way already told 100, the bar stands still until more than 25 bytes are seen.
void FileReceiver::tellObserver(std::size_t n) {
    if (observer == nullptr) return;
    if (share == nullptr || limit == 0) {
        observer->received(n);
        return;
    }
    BarShare& s = *share;
    s.seen += n;
    using Wide = unsigned __int128;
    // The product can exceed 64 bits, hence the wide type. At the limit the part is the file's
    // exact size, and bytes beyond it add nothing.
    std::uint64_t part = s.seen >= limit ? s.fileSize : static_cast<std::uint64_t>(Wide(s.seen) * s.fileSize / limit);
    if (part <= s.told) return;
    observer->received(static_cast<std::size_t>(part - s.told));
    s.told = part;
}

bool FileReceiver::writeDecoded(const char* bytes, std::size_t n) {
    Decoding& d = *decoding;
    std::string error = d.stream.feed(bytes, n, [&](const char* out, std::size_t count) -> std::string {
        // Checked before the append, so output past the signed size does not reach the file.
        if (d.written + count > d.fileSize)
            return "it decodes to more than the file's " + std::to_string(d.fileSize) + " bytes";
        std::string failure = platform::appendToReplacement(*file, out, count);
        if (!failure.empty()) {
            writeFailed = true;
            return failure;
        }
        d.outputHash.add(out, count);
        d.written += count;
        return "";
    });
    if (error.empty()) return true;
    problem = error;
    return false;
}

bool FileReceiver::write(const char* bytes, std::size_t n) {
    tellObserver(n);
    if (changedOnServer) return false;
    // At length 90 and limit 100, a block of 10 fits; one of 11 is refused whole.
    if (length + n > limit) {
        problem = "more bytes arrived than expected (" + std::to_string(limit) + ")";
        return false;
    }
    if (decoding != nullptr) {
        if (!writeDecoded(bytes, n)) return false;
    } else {
        std::string error = platform::appendToReplacement(*file, bytes, n);
        if (!error.empty()) {
            problem = error;
            writeFailed = true;
            return false;
        }
    }
    // Reached after the block was stored, so a resumed try continues from a length and hash that
    // agree.
    if (hash != nullptr) hash->add(bytes, n);
    length += n;
    return true;
}

bool FileReceiver::wantsModificationTime() const {
    if (hash != nullptr) return false;
    return length == 0 ? limit >= RESUMABLE_BYTES : modifiedAtStart.has_value();
}

void FileReceiver::modificationTime(std::optional<std::int64_t> seconds) {
    if (length > 0) {
        // A time that is now absent also differs from the one kept, and counts as a change.
        if (seconds != modifiedAtStart) {
            changedOnServer = true;
            problem = "the file changed on the server since the try before";
        }
        return;
    }
    auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    if (!seconds) {
        notResumable = "the server gave no modification time";
    } else if (*seconds > now.count() - SETTLED_SECONDS) {
        notResumable = "modified too recently to tell from a newer copy";
    } else {
        modifiedAtStart = seconds;
    }
}

std::string FileReceiver::whyNotResumed() const {
    if (hash != nullptr || modifiedAtStart) return {};
    if (limit < RESUMABLE_BYTES) return "a small file is fetched again whole";
    return notResumable.empty() ? "no modification time was asked for" : notResumable;
}

std::string FileReceiver::startAgain() {
    // Emptied first: on failure the counters and hashes stay as they were.
    std::string error = platform::restartReplacement(*file);
    if (!error.empty()) return error;
    length = 0;
    problem.clear();
    changedOnServer = false;
    modifiedAtStart.reset();
    notResumable.clear();
    if (hash != nullptr) hash->reset();
    if (decoding != nullptr) decoding->restart();
    return {};
}

FileFetch fileFetched(const FileReceiver& receiver, const TransferOutcome& outcome, const StopFlag& stop) {
    FileFetch fetch;
    fetch.completed = outcome.completed;
    if (outcome.completed || stop.requested()) return fetch;
    fetch.reason = outcome.reason;
    // Tested before `problem`, which is set in this case too and would rule out another try below.
    if (receiver.changedOnServer) {
        fetch.linkBroke = true;
        fetch.resumeRefused = true;
        return fetch;
    }
    fetch.resumeRefused = outcome.failure == TransferFailure::ResumeRefused;
    // A block the receiver refused itself is no fault of the link.
    fetch.linkBroke = receiver.problem.empty() && worthAnotherTry(outcome.failure);
    return fetch;
}

FileFetch fetchIntoFile(TransferPool& pool, const std::string& url, FileReceiver& receiver, const StopFlag& stop) {
    return fileFetched(receiver, pool.fetch(url, receiver), stop);
}

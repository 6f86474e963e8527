#include "update/download.h"

#include <memory>
#include <optional>

#include "base/debug_log.h"
#include "platform/platform.h"
#include "source/transfer_outcome.h"
#include "trust/file_hash.h"
#include "trust/manifest.h"
#include "update/captions.h"
#include "update/extract.h"
#include "update/file_receiver.h"
#include "update/files_ahead.h"
#include "update/run.h"

namespace {

// The replacement of one local file; whatever has not been finished is removed with it, so a
// stop or a failure never leaves a temporary file behind.
class Replacement {
public:
    ~Replacement() { platform::abandonReplacement(file); }
    platform::PendingFile file;
};

// Fetches the file into `receiver` (or takes `first`, the outcome of a try made ahead), trying
// again on a new connection when the link breaks: from where it stopped if the server can resume
// the same file, else from the start. Returns "" when the whole transfer arrived, else why not
// (empty as well after a stop).
std::string fetchWithRetries(Run& run, const std::string& url, const std::string& localName, FileReceiver& receiver,
                             std::optional<FileFetch> first) {
    for (int attempt = 1;; ++attempt) {
        FileFetch fetch = attempt == 1 && first ? *first : fetchIntoFile(run.transfers(), url, receiver, run.stopFlag());
        if (fetch.completed || run.stopped()) return {};
        if (!fetch.linkBroke || attempt == TRANSFER_TRIES) return fetch.reason;
        std::string why = fetch.reason;
        std::string notResumed = receiver.length > 0 && !fetch.resumeRefused ? receiver.whyNotResumed() : "";
        if (fetch.resumeRefused || !notResumed.empty()) {
            std::string error = receiver.startAgain();
            if (!error.empty()) return "cannot start again: " + error;
            if (!notResumed.empty()) why += "; not resumed: " + notResumed;
        }
        logLine("downloadFile: retrying " + localName + " at " + std::to_string(receiver.length) + ": " + why);
        // The other transfers go on meanwhile.
        if (!run.transfers().drive(FIRST_RETRY_PAUSE_MS * attempt)) return {};
    }
}

// What the file is to become before anything is fetched for it: the temporary it streams into,
// the hash it is checked against, and the outcome of a first try made ahead, if there was one.
struct Download {
    Replacement replacement;
    FileReceiver receiver;
    std::unique_ptr<StreamHash> hash;
    std::optional<FileFetch> first;
};

// Takes over the file fetched ahead, unless its bytes cannot serve: a write that failed while
// other files were ahead (a full disk, say) goes again alone, and nothing more runs ahead.
bool takeOverAhead(Run& run, const std::string& url, Download& d) {
    std::unique_ptr<FileAhead> ahead = run.filesAhead().take(url);
    if (ahead == nullptr) return false;
    d.replacement.file = ahead->file;
    ahead->file = {};
    d.receiver = ahead->receiver;
    d.hash = std::move(ahead->hash);
    d.first = ahead->fetch;
    if (d.receiver.writeFailed && platform::restartReplacement(d.replacement.file).empty()) {
        run.filesAhead().dropAll();
        d.receiver = FileReceiver{};
        if (d.hash != nullptr) d.hash->reset();
        d.first.reset();
    }
    return true;
}

}  // namespace

bool isArchiveName(const std::string& name) {
    return name.size() >= 3 && name.compare(name.size() - 3, 3, "tgz") == 0;
}

void downloadFile(Run& run, const std::string& url, const std::string& localName, std::int64_t listedSize,
                  const ManifestFile* signedCopy, const std::string& relativePath) {
    std::string caption = captionWithName("Downloading ", localName);
    run.caption(caption);
    logLine("Downloading " + localName);

    Download d;
    if (!takeOverAhead(run, url, d)) {
        if (run.stopped()) return;
        std::string error = platform::beginReplacement(localName, d.replacement.file);
        if (!error.empty()) {
            logLine("downloadFile: cannot write " + localName + ": " + error);
            run.countError();
            return;
        }
    }
    // The hash state lives across the tries, so the bytes a resumed try keeps are hashed once.
    // Bytes that arrived ahead without theirs cannot be checked: they come again.
    if (signedCopy != nullptr && d.hash == nullptr) {
        // Kept, the old bytes would stay ahead of the new ones, which alone the size and the hash
        // count: a file longer than signed would pass for the signed one.
        std::string error = d.receiver.length > 0 ? platform::restartReplacement(d.replacement.file) : "";
        if (!error.empty()) {
            logLine("downloadFile: cannot write " + localName + ": cannot start again: " + error);
            run.countError();
            return;
        }
        d.receiver = FileReceiver{};
        d.first.reset();
        d.hash = std::make_unique<StreamHash>();
    }
    FileReceiver& receiver = d.receiver;
    receiver.file = &d.replacement.file;
    receiver.hash = d.hash.get();
    receiver.observer = &run;
    const std::uint64_t expectedSize = signedCopy != nullptr ? signedCopy->size : static_cast<std::uint64_t>(listedSize);
    // A server that sends more than it listed (or the publisher signed) is cut off at once
    // instead of filling the disk.
    receiver.limit = expectedSize;

    std::string failure = fetchWithRetries(run, url, localName, receiver, d.first);
    if (run.stopped()) return;
    if (receiver.writeFailed) {
        logLine("downloadFile: cannot write " + localName + ": " + receiver.problem);
        run.countError();
        return;
    }
    if (!failure.empty()) {
        logLine("downloadFile: transfer failed: " + maskUrl(url) + ": " + failure);
        run.countError();
        return;
    }
    if (receiver.length != expectedSize) {
        // Writing it could only replace a good file with a wrong one.
        logLine("downloadFile: " + localName + ": received " + std::to_string(receiver.length) + " of " +
                std::to_string(expectedSize) + " bytes; local file left as it was");
        run.countError();
        return;
    }
    if (signedCopy != nullptr && d.hash->finish() != signedCopy->hash) {
        logLine("downloadFile: " + localName + ": not what the manifest signed; local file left as it was");
        run.countError();
        return;
    }
    std::string error = platform::finishReplacement(d.replacement.file);
    if (!error.empty()) {
        logLine("downloadFile: cannot write " + localName + ": " + error);
        run.countError();
        return;
    }
    if (signedCopy != nullptr && run.index() != nullptr) run.index()->record(relativePath, localName, signedCopy->hash);
    if (isArchiveName(localName)) extractArchive(run, localName);
}

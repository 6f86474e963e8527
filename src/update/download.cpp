#include "update/download.h"

#include <optional>

#include "platform/platform.h"
#include "shell/debug_log.h"
#include "update/captions.h"
#include "update/extract.h"
#include "update/file_hash.h"
#include "update/manifest.h"
#include "update/run_control.h"
#include "update/transfer.h"
#include "update/update_channel.h"

namespace {

// Tries of one file in all, and the pause before the second; each later pause is longer.
constexpr int kTries = 3;
constexpr int kFirstPauseMilliseconds = 250;

// The replacement of one local file; whatever has not been finished is removed with it, so a
// stop or a failure never leaves a temporary file behind.
class Replacement {
public:
    ~Replacement() { platform::abandonReplacement(file); }
    platform::PendingFile file;
};

// Fetches the file into `receiver`, trying again on a new connection when the link breaks: from
// where it stopped if the server can resume, else from the start. Returns "" when the whole
// transfer arrived, else why not (empty as well after a stop).
std::string fetchWithRetries(const std::string& url, const std::string& localName, FileReceiver& receiver) {
    for (int attempt = 1;; ++attempt) {
        FileFetch fetch = fetchIntoFile(url, receiver);
        if (fetch.completed || stopRequested()) return {};
        if (!fetch.linkBroke || attempt == kTries) return fetch.reason;
        if (fetch.resumeRefused) {
            std::string error = platform::restartReplacement(*receiver.file);
            if (!error.empty()) return "cannot start again: " + error;
            receiver.length = 0;
            if (receiver.hash != nullptr) receiver.hash->reset();
        }
        logLine("downloadFile: retrying " + localName + " at " + std::to_string(receiver.length) + ": " +
                fetch.reason);
        if (!pauseTransfers(kFirstPauseMilliseconds * attempt)) return {};
    }
}

}  // namespace

bool isArchiveName(const std::string& name) {
    return name.size() >= 3 && name.compare(name.size() - 3, 3, "tgz") == 0;
}

void downloadFile(const std::string& url, const std::string& localName, std::int64_t listedSize,
                  const ManifestFile* signedCopy) {
    std::string caption = captionWithName("Downloading ", localName);
    postCaption(caption);
    logLine("Downloading " + localName);

    Replacement replacement;
    std::string error = platform::beginReplacement(localName, replacement.file);
    if (!error.empty()) {
        logLine("downloadFile: cannot write " + localName + ": " + error);
        countError();
        return;
    }
    FileReceiver receiver;
    receiver.file = &replacement.file;
    // The hash state lives across the tries, so the bytes a resumed try keeps are hashed once.
    std::optional<StreamHash> hash;
    if (signedCopy != nullptr) receiver.hash = &hash.emplace();
    const std::uint64_t expectedSize = signedCopy != nullptr ? signedCopy->size : static_cast<std::uint64_t>(listedSize);
    // A server that sends more than it listed (or the publisher signed) is cut off at once
    // instead of filling the disk.
    receiver.limit = expectedSize;

    std::string failure = fetchWithRetries(url, localName, receiver);
    if (stopRequested()) return;
    if (receiver.writeFailed) {
        logLine("downloadFile: cannot write " + localName + ": " + receiver.problem);
        countError();
        return;
    }
    if (!failure.empty()) {
        logLine("downloadFile: transfer failed: " + maskUrl(url) + ": " + failure);
        countError();
        return;
    }
    if (receiver.length != expectedSize) {
        // Writing it could only replace a good file with a wrong one.
        logLine("downloadFile: " + localName + ": received " + std::to_string(receiver.length) + " of " +
                std::to_string(expectedSize) + " bytes; local file left as it was");
        countError();
        return;
    }
    if (hash && hash->finish() != signedCopy->hash) {
        logLine("downloadFile: " + localName + ": not what the manifest signed; local file left as it was");
        countError();
        return;
    }
    error = platform::finishReplacement(replacement.file);
    if (!error.empty()) {
        logLine("downloadFile: cannot write " + localName + ": " + error);
        countError();
        return;
    }
    if (isArchiveName(localName)) extractArchive(localName);
}

#include "update/download.h"

#include <memory>
#include <optional>

#include "platform/platform.h"
#include "shell/debug_log.h"
#include "update/captions.h"
#include "update/extract.h"
#include "update/fetch_ahead.h"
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

// Fetches the file into `receiver` (or takes `first`, the outcome of a try made ahead), trying again on a new connection when the link breaks: from
// where it stopped if the server can resume, else from the start. Returns "" when the whole
// transfer arrived, else why not (empty as well after a stop).
std::string fetchWithRetries(const std::string& url, const std::string& localName, FileReceiver& receiver,
                             std::optional<FileFetch> first) {
    for (int attempt = 1;; ++attempt) {
        FileFetch fetch = attempt == 1 && first ? *first : fetchIntoFile(url, receiver);
        if (fetch.completed || stopRequested()) return {};
        if (!fetch.linkBroke || attempt == kTries) return fetch.reason;
        if (fetch.resumeRefused) {
            std::string error = platform::restartReplacement(*receiver.file);
            if (!error.empty()) return "cannot start again: " + error;
            receiver.length = 0;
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

void downloadFile(const std::string& url, const std::string& localName, std::int64_t listedSize) {
    std::string caption = captionWithName("Downloading ", localName);
    postCaption(caption);
    logLine("Downloading " + localName);

    Replacement replacement;
    FileReceiver receiver;
    std::optional<FileFetch> first;
    if (std::unique_ptr<FileAhead> ahead = takeFileAhead(url)) {
        replacement.file = ahead->file;
        ahead->file = {};
        receiver = ahead->receiver;
        first = ahead->fetch;
        if (receiver.writeFailed && platform::restartReplacement(replacement.file).empty()) {
            // Files on their way ahead share the disk with this one (a full disk, say): with them
            // gone it may fit, so it goes again alone, and nothing more runs ahead in this run.
            dropEverythingAhead();
            receiver = FileReceiver{};
            receiver.limit = static_cast<std::uint64_t>(listedSize);
            first.reset();
        }
    } else {
        if (stopRequested()) return;
        std::string error = platform::beginReplacement(localName, replacement.file);
        if (!error.empty()) {
            logLine("downloadFile: cannot write " + localName + ": " + error);
            countError();
            return;
        }
        // A server that sends more than it listed is cut off at once instead of filling the disk.
        receiver.limit = static_cast<std::uint64_t>(listedSize);
    }
    receiver.file = &replacement.file;

    std::string failure = fetchWithRetries(url, localName, receiver, first);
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
    if (receiver.length != static_cast<std::uint64_t>(listedSize)) {
        // Writing it could only replace a good file with a wrong one.
        logLine("downloadFile: " + localName + ": received " + std::to_string(receiver.length) + " of " +
                std::to_string(listedSize) + " bytes; local file left as it was");
        countError();
        return;
    }
    std::string error = platform::finishReplacement(replacement.file);
    if (!error.empty()) {
        logLine("downloadFile: cannot write " + localName + ": " + error);
        countError();
        return;
    }
    if (isArchiveName(localName)) extractArchive(localName);
}

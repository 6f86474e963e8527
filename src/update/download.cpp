#include "update/download.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

#include "base/debug_log.h"
#include "platform/platform.h"
#include "source/transfer_outcome.h"
#include "trust/file_hash.h"
#include "trust/manifest.h"
#include "update/captions.h"
#include "update/extract.h"
#include "update/file_receiver.h"
#include "update/file_ways.h"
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
// (empty as well after a stop). `resumed` is set when a try went on after bytes already there.
std::string fetchWithRetries(Run& run, const std::string& url, const std::string& localName, FileReceiver& receiver,
                             std::optional<FileFetch> first, bool& resumed) {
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
        resumed = resumed || receiver.length > 0;
        logLine("downloadFile: retrying " + localName + " at " + std::to_string(receiver.length) + ": " + why);
        // The other transfers go on meanwhile.
        if (!run.transfers().drive(FIRST_RETRY_PAUSE_MS * attempt)) return {};
    }
}

// What the file is to become before anything is fetched for it: the temporary it streams into,
// the hash of what is fetched, the decoding of a compressed copy or a patch, and the outcome of a
// first try made ahead, if there was one.
struct Download {
    Replacement replacement;
    FileReceiver receiver;
    std::unique_ptr<StreamHash> hash;
    std::unique_ptr<Decoding> decoding;
    // What the try made ahead told the bar.
    BarShare aheadShare;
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
    d.decoding = std::move(ahead->decoding);
    d.aheadShare = ahead->share;
    d.receiver.share = nullptr;
    d.first = ahead->fetch;
    if (d.receiver.writeFailed && platform::restartReplacement(d.replacement.file).empty()) {
        run.filesAhead().dropAll();
        d.receiver = FileReceiver{};
        if (d.hash != nullptr) d.hash->reset();
        if (d.decoding != nullptr) d.decoding->restart();
        d.first.reset();
    }
    return true;
}

// How one way of fetching the file ended.
struct WayOutcome {
    bool written = false;  // the file is in place
    // No other way can do better: a stop, or the local file cannot be written.
    bool final = false;
    // Why not, as the log says it when no other way is left, and in short for the line that
    // names the next way.
    std::string line;
    std::string why;
};

WayOutcome finalFailure(std::string line) {
    return {false, true, std::move(line), ""};
}

WayOutcome failure(std::string line, std::string why) {
    return {false, false, std::move(line), std::move(why)};
}

// What `decoding` (none: the file came whole) made, against what the manifest signed; "" when it
// is the file.
std::string whyNotTheFile(Decoding* decoding, const ManifestFile& signedCopy) {
    if (decoding == nullptr) return "";
    if (!decoding->stream.complete()) return "its data ends inside a zstd frame";
    if (decoding->written != signedCopy.size)
        return "it decodes to " + std::to_string(decoding->written) + " of the file's " + std::to_string(signedCopy.size) +
               " bytes";
    if (decoding->outputHash.finish() != signedCopy.hash) return "it decodes to other content than the manifest signed";
    return "";
}

// Fetches the file `localName` by `way` into a temporary and puts it in place when it is exactly
// the file: `signedCopy`'s size and hash when the manifest holds it, else the listed size. With
// `share`, the way's bytes move the bar by the file's part of it (BarShare).
WayOutcome fetchWay(Run& run, const FileWay& way, const std::string& localName, const ManifestFile* signedCopy,
                    BarShare* share) {
    Download d;
    if (share != nullptr) share->seen = 0;
    if (takeOverAhead(run, way.url, d)) {
        if (share != nullptr && d.aheadShare.fileSize != 0) {
            share->seen = d.aheadShare.seen;
            share->told = std::max(share->told, d.aheadShare.told);
        }
    } else {
        if (run.stopped()) return finalFailure("");
        std::string error = platform::beginReplacement(localName, d.replacement.file);
        if (!error.empty()) return finalFailure("downloadFile: cannot write " + localName + ": " + error);
    }
    const bool decoded = way.kind != WayKind::Whole;
    // The hash state lives across the tries, so the bytes a resumed try keeps are hashed once.
    // Bytes that arrived ahead without theirs cannot be checked: they come again.
    if (signedCopy != nullptr && (d.hash == nullptr || (decoded && d.decoding == nullptr))) {
        // Kept, the old bytes would stay ahead of the new ones, which alone the size and the hash
        // count: a file longer than signed would pass for the signed one.
        std::string error = d.receiver.length > 0 ? platform::restartReplacement(d.replacement.file) : "";
        if (!error.empty())
            return finalFailure("downloadFile: cannot write " + localName + ": cannot start again: " + error);
        d.receiver = FileReceiver{};
        d.first.reset();
        d.hash = std::make_unique<StreamHash>();
        std::string why = startDecoding(way.kind, way.base, signedCopy->size, localName, d.decoding);
        if (!why.empty()) return failure("downloadFile: " + localName + ": " + why, why);
    }
    FileReceiver& receiver = d.receiver;
    receiver.file = &d.replacement.file;
    receiver.hash = d.hash.get();
    receiver.decoding = d.decoding.get();
    receiver.observer = &run;
    receiver.share = share;
    // A server that sends more than it listed (or the publisher signed) is cut off at once
    // instead of filling the disk.
    receiver.limit = way.size;

    bool resumed = false;
    std::string failed = fetchWithRetries(run, way.url, localName, receiver, d.first, resumed);
    std::optional<FileDigest> digest;
    if (failed.empty() && !run.stopped() && resumed && signedCopy != nullptr && receiver.length == way.size) {
        digest = d.hash->finish();
        if (*digest != way.hash) {
            // A server may answer a range with other bytes than it names: the file from its first
            // byte tells whether it is the server's file or its ranges that are wrong.
            digest.reset();
            std::string error = receiver.startAgain();
            if (!error.empty())
                return finalFailure("downloadFile: cannot write " + localName + ": cannot start again: " + error);
            logLine("downloadFile: retrying " + localName + " at 0: not what the manifest signed once resumed");
            FileFetch again = fetchIntoFile(run.transfers(), way.url, receiver, run.stopFlag());
            failed = again.completed || run.stopped() ? "" : again.reason;
        }
    }
    if (run.stopped()) return finalFailure("");
    if (receiver.writeFailed) return finalFailure("downloadFile: cannot write " + localName + ": " + receiver.problem);
    // A block the receiver refused (bad data, too many bytes) says why in its own words.
    if (!failed.empty())
        return failure("downloadFile: transfer failed: " + maskUrl(way.url) + ": " + failed,
                       receiver.problem.empty() ? "transfer failed: " + failed : receiver.problem);
    if (receiver.length != way.size) {
        // Writing it could only replace a good file with a wrong one.
        std::string received = "received " + std::to_string(receiver.length) + " of " + std::to_string(way.size) + " bytes";
        return failure("downloadFile: " + localName + ": " + received + "; local file left as it was", received);
    }
    if (signedCopy != nullptr && (digest ? *digest : d.hash->finish()) != way.hash)
        return failure("downloadFile: " + localName + ": not what the manifest signed; local file left as it was",
                       "not what the manifest signed");
    if (signedCopy != nullptr) {
        std::string why = whyNotTheFile(d.decoding.get(), *signedCopy);
        if (!why.empty()) return failure("downloadFile: " + localName + ": " + why + "; local file left as it was", why);
    }
    std::string error = platform::finishReplacement(d.replacement.file);
    if (!error.empty()) return finalFailure("downloadFile: cannot write " + localName + ": " + error);
    return {true, false, "", ""};
}

// The line that says how the file came, for the files the manifest holds.
std::string cameLine(const std::string& localName, const FileWay& way, const ManifestFile& signedCopy) {
    std::string size = std::to_string(signedCopy.size);
    switch (way.kind) {
    case WayKind::Patch:
        return "downloadFile: " + localName + " came as a patch: " + std::to_string(way.size) + " bytes for " + size;
    case WayKind::Compressed:
        return "downloadFile: " + localName + " came compressed: " + std::to_string(way.size) + " bytes for " + size;
    case WayKind::Whole:
        break;
    }
    return "downloadFile: " + localName + " came whole: " + size + " bytes";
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

    std::vector<FileWay> ways;
    if (signedCopy != nullptr) {
        ways = fileWays(run, url, relativePath, localName, *signedCopy);
    } else {
        ways.push_back({WayKind::Whole, url, static_cast<std::uint64_t>(listedSize), {}, {}});
    }
    BarShare share;
    share.fileSize = signedCopy != nullptr ? signedCopy->size : 0;
    for (std::size_t i = 0; i < ways.size(); ++i) {
        // A file fetched whole at once moves the bar by its bytes as they come, as ever; after a
        // way that failed, only by what that way did not.
        bool shared = ways[i].kind != WayKind::Whole || i > 0;
        WayOutcome outcome = fetchWay(run, ways[i], localName, signedCopy, shared ? &share : nullptr);
        if (run.stopped()) return;
        if (outcome.written) {
            if (signedCopy != nullptr) {
                logLine(cameLine(localName, ways[i], *signedCopy));
                if (run.index() != nullptr) run.index()->record(relativePath, localName, signedCopy->hash);
            }
            if (isArchiveName(localName)) extractArchive(run, localName);
            return;
        }
        if (outcome.final || i + 1 == ways.size()) {
            logLine(outcome.line);
            run.countError();
            return;
        }
        // The next way is another try at the same file, not an error of the run.
        logLine("downloadFile: " + localName + ": " + wayName(ways[i].kind) + " failed (" + outcome.why + "); trying " +
                wayName(ways[i + 1].kind));
    }
}

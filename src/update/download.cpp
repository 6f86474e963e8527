#include "update/download.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

#include "base/debug_log.h"
#include "base/log_texts.h"
#include "platform/platform.h"
#include "source/transfer_outcome.h"
#include "trust/file_hash.h"
#include "trust/manifest.h"
#include "update/captions.h"
#include "update/extract.h"
#include "update/file_modes.h"
#include "update/file_routes.h"
#include "update/file_sink.h"
#include "update/file_ways.h"
#include "update/files_ahead.h"
#include "update/local_copies.h"
#include "update/run.h"

namespace {

// Fetches the file into `sink` (or takes `first`, the outcome of a try made ahead), trying again
// on a new connection when the link breaks: from where it stopped if the server can resume the
// same file, else from the start. Returns "" when the whole transfer arrived, else why not (empty
// as well after a stop). `resumed` is set when a try went on after bytes already there, `linkFailed`
// when the last try failed by the link rather than by what the server sent, `notThere` when the
// server answered it has no such file.
std::string fetchWithRetries(Run& run, const std::string& url, const std::string& localName, FileSink& sink,
                             std::optional<FileFetch> first, bool& resumed, bool& linkFailed, bool& notThere) {
    for (int attempt = 1;; ++attempt) {
        FileFetch fetch = attempt == 1 && first ? *first : fetchIntoFile(run.transfers(), url, sink, run.stopFlag());
        linkFailed = fetch.linkBroke;
        notThere = fetch.notThere;
        if (fetch.completed || run.stopped()) return {};
        if (!fetch.linkBroke || attempt == TRANSFER_TRIES) return fetch.reason;
        std::string why = fetch.reason;
        std::string notResumed = sink.received() > 0 && !fetch.resumeRefused ? sink.whyNotResumed() : "";
        if (fetch.resumeRefused || !notResumed.empty()) {
            std::string error = sink.startAgain();
            if (!error.empty()) return "cannot start again: " + error;
            if (!notResumed.empty()) why += "; not resumed: " + notResumed;
        }
        resumed = resumed || sink.received() > 0;
        logStep(step::downloadFile, "retrying " + localName + " at " + std::to_string(sink.received()) + ": " + why);
        // The other transfers go on meanwhile.
        if (!run.transfers().drive(FIRST_RETRY_PAUSE_MS * attempt)) return {};
    }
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
    // What another route may mend (file_routes.h): a copy that arrived wrong or not at all may be a
    // cache's, so past the cache or on the next mirror; a link that kept failing is the mirror's,
    // so only on the next; a way that cannot serve here (its base is gone), on none.
    bool pastCacheHelps = true;
    bool mirrorHelps = true;
    bool notThere = false;  // the server answered it has no such file
    std::string reason;     // the transfer's own words, when it failed
};

WayOutcome finalFailure(std::string line) {
    return {false, true, std::move(line), "", false, false, false, ""};
}

WayOutcome failure(std::string line, std::string why) {
    return {false, false, std::move(line), std::move(why), true, true, false, ""};
}

// What the file `localName`, at `path`, fetched by `way` must become: `signedCopy`'s size and hash when the
// manifest holds it (hashed as it streams in, decoded unless it comes whole), else the listed
// size. With `share`, the way's bytes move the bar by the file's part of it (BarShare).
FileSinkTerms wayHandling(Run& run, const FileWay& way, const std::string& path, const ManifestFile* signedCopy,
                         const std::optional<BarShare>& share) {
    FileSinkTerms terms;
    terms.path = path;
    terms.files = &run.files();
    // A server that sends more than it listed (or the publisher signed) is cut off at once
    // instead of filling the disk.
    terms.wayBytes = way.size;
    terms.observer = &run;
    terms.share = share;
    if (signedCopy != nullptr) {
        terms.hashed = true;
        terms.wayHash = way.hash;
        terms.kind = way.kind;
        terms.base = way.base;
        terms.fileSize = signedCopy->size;
        terms.fileHash = signedCopy->hash;
    }
    return terms;
}

// The file being received, and the outcome of a first try made ahead if there was one.
struct Receiving {
    SinkOpening opening;
    std::optional<FileFetch> first;
};

// Takes over the file fetched ahead, if there is one: its bytes serve unless the sink treated
// them otherwise than `wanted` (bytes that arrived ahead without their hash cannot be checked),
// then its temporary is emptied for a sink as wanted, its part of the bar carried over; a write
// that failed while other files were ahead (a full disk, say) goes again alone, and nothing more
// runs ahead. Nothing when no file was ahead.
std::optional<Receiving> takeOverAhead(Run& run, const std::string& url, FileSinkTerms& wanted) {
    std::unique_ptr<FileAhead> ahead = run.filesAhead().take(url);
    if (ahead == nullptr) return std::nullopt;
    Receiving taken;
    const std::optional<BarShare>& aheadShare = ahead->sink->share();
    if (wanted.share && aheadShare) {
        wanted.share->seen = aheadShare->seen;
        wanted.share->told = std::max(wanted.share->told, aheadShare->told);
    }
    // Kept, bytes of another handling would stay ahead of the new ones, which alone the size and
    // the hash count: a file longer than signed would pass for the signed one.
    if (!ahead->sink->terms().sameHandling(wanted) || wanted.share.has_value() != aheadShare.has_value()) {
        taken.opening = openFileSink(wanted, *ahead->sink);
        return taken;
    }
    taken.opening.sink = std::move(ahead->sink);
    taken.first = ahead->fetch;
    if (taken.opening.sink->writeFailed() && taken.opening.sink->startAgain().empty()) {
        run.filesAhead().dropAll();
        taken.first.reset();
    }
    return taken;
}

// Fetches the file `localName`, at `path`, by `way` from `route` into a temporary and puts it in place when
// it is exactly the file (wayHandling). `share` carries the file's part of the bar from way to way. Only
// the way's first route may take over a file fetched ahead: the others are asked because it failed.
WayOutcome fetchWay(Run& run, const FileWay& way, const FileRoute& route, bool firstRoute, const std::string& localName,
                    const std::string& path, const ManifestFile* signedCopy, std::optional<BarShare>& share) {
    if (share) share->seen = 0;
    FileSinkTerms wanted = wayHandling(run, way, path, signedCopy, share);
    wanted.pastCaches = route.pastCaches;
    std::optional<Receiving> r;
    if (firstRoute) r = takeOverAhead(run, way.url, wanted);
    if (!r) {
        if (run.stopped()) return finalFailure("");
        r.emplace();
        r->opening = openFileSink(wanted);
    }
    SinkOpening& opening = r->opening;
    if (!opening.cannotWrite.empty())
        return finalFailure(stepLine(step::downloadFile, "cannot write " + localName + ": " + opening.cannotWrite));
    if (!opening.cannotDecode.empty()) {
        WayOutcome outcome = failure(stepLine(step::downloadFile, localName + ": " + opening.cannotDecode),
                                     opening.cannotDecode);
        outcome.pastCacheHelps = outcome.mirrorHelps = false;
        return outcome;
    }
    FileSink& sink = *opening.sink;
    bool resumed = sink.resumedKept();
    bool linkFailed = false;
    bool notThere = false;
    std::string failed = fetchWithRetries(run, route.url, localName, sink, r->first, resumed, linkFailed, notThere);
    if (failed.empty() && !run.stopped() && resumed && signedCopy != nullptr && sink.received() == way.size &&
        !sink.verdict().empty()) {
        // A server may answer a range with other bytes than it names: the file from its first
        // byte tells whether it is the server's file or its ranges that are wrong.
        std::string error = sink.startAgain();
        if (!error.empty())
            return finalFailure(
                stepLine(step::downloadFile, "cannot write " + localName + ": cannot start again: " + error));
        logStep(step::downloadFile, "retrying " + localName + " at 0: not what the manifest signed once resumed");
        FileFetch again = fetchIntoFile(run.transfers(), route.url, sink, run.stopFlag());
        failed = again.completed || run.stopped() ? "" : again.reason;
    }
    share = sink.share();
    if (run.stopped()) {
        sink.keepAfterStop();
        return finalFailure("");
    }
    if (sink.writeFailed())
        return finalFailure(stepLine(step::downloadFile, "cannot write " + localName + ": " + sink.refusal()));
    // A block the sink refused (bad data, too many bytes) says why in its own words.
    if (!failed.empty()) {
        WayOutcome outcome =
            failure(stepLine(step::downloadFile, "transfer failed: " + maskUrl(route.url) + ": " + failed),
                    sink.refusal().empty() ? "transfer failed: " + failed : sink.refusal());
        outcome.pastCacheHelps = !linkFailed || !sink.refusal().empty();
        outcome.notThere = notThere;
        outcome.reason = failed;
        return outcome;
    }
    // Writing anything less than the file could only replace a good file with a wrong one.
    std::string why = sink.verdict();
    if (!why.empty())
        return failure(stepLine(step::downloadFile, localName + ": " + why + "; local file left as it was"), why);
    std::string error = sink.finish(executeBitOf(signedCopy));
    if (!error.empty()) return finalFailure(stepLine(step::downloadFile, "cannot write " + localName + ": " + error));
    return {true, false, "", "", true, true, false, ""};
}

// Reads the file `localName`, at `path`, by `way` from `object` in a local copy into a temporary and
// puts it in place when it is exactly the file (wayHandling), as a fetched one would be.
WayOutcome readWayLocally(Run& run, const FileWay& way, const LocalCopies::Object& object, const std::string& localName,
                          const std::string& path, const ManifestFile& signedCopy, std::optional<BarShare>& share) {
    if (share) share->seen = 0;
    SinkOpening opening = openFileSink(wayHandling(run, way, path, &signedCopy, share));
    if (!opening.cannotWrite.empty())
        return finalFailure(stepLine(step::downloadFile, "cannot write " + localName + ": " + opening.cannotWrite));
    if (!opening.cannotDecode.empty())
        return failure(stepLine(step::downloadFile, localName + ": " + opening.cannotDecode), opening.cannotDecode);
    FileSink& sink = *opening.sink;
    // A part a stop kept is of the same bytes, but the copy is read from its first byte.
    if (sink.received() > 0) {
        std::string error = sink.startAgain();
        if (!error.empty())
            return finalFailure(
                stepLine(step::downloadFile, "cannot write " + localName + ": cannot start again: " + error));
    }
    std::string failed = readIntoSink(run.files(), object.path, sink, run.stopFlag());
    share = sink.share();
    if (run.stopped()) {
        sink.keepAfterStop();
        return finalFailure("");
    }
    if (sink.writeFailed())
        return finalFailure(stepLine(step::downloadFile, "cannot write " + localName + ": " + sink.refusal()));
    std::string why = failed.empty() ? sink.verdict() : failed;
    if (!why.empty()) return failure(stepLine(step::downloadFile, localName + ": " + why), why);
    std::string error = sink.finish(executeBitOf(&signedCopy));
    if (!error.empty()) return finalFailure(stepLine(step::downloadFile, "cannot write " + localName + ": " + error));
    return {true, false, "", "", true, true, false, ""};
}

// The line that says how the file came, for the files the manifest holds.
std::string cameLine(const std::string& localName, const FileWay& way, const ManifestFile& signedCopy) {
    std::string size = std::to_string(signedCopy.size);
    switch (way.kind) {
    case WayKind::Patch:
        return stepLine(step::downloadFile,
                        localName + " came as a patch: " + std::to_string(way.size) + " bytes for " + size);
    case WayKind::Compressed:
        return stepLine(step::downloadFile,
                        localName + " came compressed: " + std::to_string(way.size) + " bytes for " + size);
    case WayKind::Whole:
        break;
    }
    return stepLine(step::downloadFile, localName + " came whole: " + size + " bytes");
}

// The routes to ask `way` by: for a signed file every one (file_routes.h), else the URL alone.
std::vector<FileRoute> routesOf(Run& run, const FileWay& way, const ManifestFile* signedCopy) {
    if (signedCopy == nullptr) return {FileRoute{way.url, false, ""}};
    std::vector<std::string> bases{run.config().baseUrl};
    bases.insert(bases.end(), run.config().mirrors.begin(), run.config().mirrors.end());
    return fileRoutes(bases, run.baseUrl(), way.url);
}

// The line that says the file goes on by `next` after a route failed for `why`.
std::string nextRouteLine(const std::string& localName, const FileRoute& next, const std::string& why) {
    if (next.pastCaches) return stepLine(step::downloadFile, "retrying " + localName + " past any cache: " + why);
    return stepLine(step::downloadFile, localName + ": " + why + "; going on with " + maskUrl(next.base));
}

// What the run keeps of a file put in place by `way`: the bar's count, the line that says how it
// came (`line`; "" for the usual one) and the index's record.
void noteWritten(Run& run, const FileWay& way, const std::string& localName, const std::string& path,
                 const ManifestFile* signedCopy, const std::string& relativePath, const std::string& line = "") {
    run.log().fileWritten(static_cast<std::int64_t>(signedCopy != nullptr ? signedCopy->size : way.size));
    if (signedCopy == nullptr) return;
    logLine(line.empty() ? cameLine(localName, way, *signedCopy) : line);
    // The index notes the file once it is in place, after the switch.
    if (run.index() != nullptr) run.releaseSwitch().noteIndexed(path, relativePath, signedCopy->hash);
}

// How the local copies served the file: put in place, failed for good (logged and counted), or
// left to the network.
enum class LocalResult { Written, Failed, ToNetwork };

// Reads the file by each of `ways` in turn that a local copy holds, until one puts it in place.
// `carried` is the file's part of the bar, `tried` says whether a way was tried.
LocalResult readFromLocalCopies(Run& run, const std::vector<FileWay>& ways, const std::string& localName,
                                const std::string& path, const ManifestFile& signedCopy,
                                const std::string& relativePath, BarShare& carried, bool& tried) {
    for (const FileWay& way : ways) {
        std::optional<LocalCopies::Object> object = run.localCopies()->objectOf(way.hash, way.size);
        if (!object) continue;
        std::optional<BarShare> share;
        if (way.kind != WayKind::Whole || tried) share = carried;
        tried = true;
        WayOutcome outcome = readWayLocally(run, way, *object, localName, path, signedCopy, share);
        if (share) carried.told = share->told;
        if (run.stopped()) return LocalResult::Failed;
        if (outcome.written) {
            noteWritten(run, way, localName, path, &signedCopy, relativePath,
                        stepLine(step::downloadFile, localName + " came from the local copy " + object->dir + ": " +
                                 std::to_string(way.size) + " bytes" +
                                 (way.kind == WayKind::Whole ? "" : std::string(" (") + wayName(way.kind) + ")")));
            return LocalResult::Written;
        }
        if (outcome.final) {
            logLine(outcome.line);
            run.log().problem(outcome.line);
            run.countError();
            return LocalResult::Failed;
        }
        // Like a cache's broken copy: the network's is another try at the same file, not an error.
        logStep(step::downloadFile, localName + ": " + outcome.why + " in the local copy " + object->dir +
                "; going on with the network");
    }
    return LocalResult::ToNetwork;
}

// The lines of a signed file's tries while every one has found it missing: a release whose entry
// point went up before its files would say so for each file, where the run's end says it once
// (RunLog::fileOnNoServer). Once a try ends otherwise the lines held come out, in their order.
struct HeldLines {
    bool holding;
    std::vector<std::string> lines;

    void add(std::string line) {
        if (holding)
            lines.push_back(std::move(line));
        else
            logLine(line);
    }
    void release() {
        for (const std::string& line : lines) logLine(line);
        lines.clear();
        holding = false;
    }
};

// Fetches the file by each of `ways` in turn, each from each of its routes in turn, until one puts it
// in place; true when one did. A local copy that holds one of the ways is read first.
bool fetchByWays(Run& run, const std::vector<FileWay>& ways, const std::string& localName, const std::string& path,
                 const ManifestFile* signedCopy, const std::string& relativePath) {
    HeldLines held{signedCopy != nullptr, {}};
    BarShare carried;
    carried.fileSize = signedCopy != nullptr ? signedCopy->size : 0;
    bool triedLocally = false;
    if (signedCopy != nullptr && run.localCopies() != nullptr) {
        LocalResult local =
            readFromLocalCopies(run, ways, localName, path, *signedCopy, relativePath, carried, triedLocally);
        if (local != LocalResult::ToNetwork) return local == LocalResult::Written;
    }
    for (std::size_t i = 0; i < ways.size(); ++i) {
        const std::vector<FileRoute> routes = routesOf(run, ways[i], signedCopy);
        WayOutcome outcome;
        for (std::size_t r = 0; r < routes.size(); ++r) {
            // A file fetched whole at once moves the bar by its bytes as they come, as ever; after
            // a try that failed, only by what that try did not.
            bool shared = ways[i].kind != WayKind::Whole || i > 0 || r > 0 || triedLocally;
            std::optional<BarShare> share;
            if (shared) share = carried;
            outcome = fetchWay(run, ways[i], routes[r], r == 0, localName, path, signedCopy, share);
            if (share) carried.told = share->told;
            if (run.stopped()) return false;
            if (!outcome.notThere) held.release();
            if (outcome.written) {
                noteWritten(run, ways[i], localName, path, signedCopy, relativePath);
                return true;
            }
            std::size_t next = r + 1;
            while (next < routes.size() && routes[next].pastCaches && !outcome.pastCacheHelps) ++next;
            if (outcome.final || !outcome.mirrorHelps || next == routes.size()) break;
            // Another route is another try at the same file, not an error of the run.
            held.add(nextRouteLine(localName, routes[next], outcome.why));
            r = next - 1;
        }
        if (outcome.final || i + 1 == ways.size()) {
            if (held.holding) {
                run.log().fileOnNoServer(relativePath, outcome.reason);
                return false;
            }
            logLine(outcome.line);
            run.log().problem(outcome.line);
            run.countError();
            return false;
        }
        // The next way is another try at the same file, not an error of the run.
        held.add(stepLine(step::downloadFile, localName + ": " + wayName(ways[i].kind) + " failed (" + outcome.why +
                                                 "); trying " + wayName(ways[i + 1].kind)));
    }
    return false;
}

}  // namespace

void downloadFile(Run& run, const std::string& url, const std::string& localName, std::int64_t listedSize,
                  const ManifestFile* signedCopy, const std::string& relativePath, const LocalDir& local) {
    const std::string path = localPath(local, localName);
    std::string caption = captionWithName(CAPTION_DOWNLOADING, localName);
    run.caption(caption);
    run.notice(FILE_STARTED);
    logLine(LOG_DOWNLOADING + localName);

    std::vector<FileWay> ways;
    if (signedCopy != nullptr) {
        ways = fileWays(run.index(), run.files(), run.baseUrl(), url, relativePath, path, *signedCopy);
    } else {
        ways.push_back({WayKind::Whole, url, static_cast<std::uint64_t>(listedSize), {}, {}, {}});
    }
    bool written = fetchByWays(run, ways, localName, path, signedCopy, relativePath);
    // Unpacked once the switch has put it in place.
    if (written && isArchiveName(localName)) run.releaseSwitch().noteArchive(path, localName, local);
}
#include "update/manifest_steps.h"

#include "base/debug_log.h"
#include "source/transfer.h"
#include "source/url.h"
#include "trust/key_store.h"
#include "trust/version_store.h"
#include "update/run.h"

namespace {

// A minisign signature file is four short lines.
constexpr std::uint64_t kSignatureLimit = 8 * 1024;

// One of the two files fetched whole; the signature's first try goes beside the manifest's, so
// that across a slow link the check costs the round trips of one file, not of two.
struct WholeFile {
    WholeFile(Run& run, std::string fileUrl, std::uint64_t limit, const char* fileName)
        : url(std::move(fileUrl)), name(fileName), buffer(&run) {
        buffer.limit = limit;
    }
    std::string url;
    const char* name;
    TransferBuffer buffer;
};

// The whole of `file` into `text`, after `first` (a try already made, or none); "" or why not.
// A stop gives "" too.
std::string fetchWhole(Run& run, WholeFile& file, const TransferOutcome* first, std::string& text) {
    if (!fetchIntoBuffer(run.transfers(), file.url, file.buffer, run.stopFlag(), first))
        return std::string(file.name) + " could not be fetched";
    text.assign(file.buffer.data, static_cast<std::size_t>(file.buffer.length));
    return "";
}

// The manifest and its signature, fetched side by side; "" or why not.
std::string fetchBoth(Run& run, std::string& text, std::string& signature) {
    const std::string& baseUrl = run.config().baseUrl;
    WholeFile manifest(run, appendName(baseUrl, MANIFEST_NAME), LISTING_LIMIT, MANIFEST_NAME);
    WholeFile signatureFile(run, appendName(baseUrl, MANIFEST_SIGNATURE_NAME), kSignatureLimit, MANIFEST_SIGNATURE_NAME);
    TransferPool& pool = run.transfers();
    TransferId signatureTry = pool.queue(signatureFile.url, signatureFile.buffer);
    std::string problem = fetchWhole(run, manifest, nullptr, text);
    if (!problem.empty() || run.stopped()) {
        pool.drop(signatureTry);
        return problem;
    }
    TransferOutcome first = pool.wait(signatureTry);
    pool.drop(signatureTry);
    return fetchWhole(run, signatureFile, &first, signature);
}

// What the program directory trusts at the start of a run, and what the manifest changes of it.
struct Trust {
    std::int64_t appliedVersion = 0;
    KeyRing keys;
    std::optional<KeyRing> keysAfter;
};

// Why the run may not go on under the manifest at its base URL, or "" when it now holds it.
std::string fetchAndCheck(Run& run, Trust& trust) {
    StoredKeys keys = loadKeyRing(run.config().publisherKey, run.config().successorKey);
    if (!keys.problem.empty()) return "the keys trusted here cannot be read: " + keys.problem;
    trust.keys = keys.keys;
    StoredVersion stored = readStoredVersion();
    if (!stored.problem.empty()) return "the version applied here cannot be read: " + stored.problem;
    trust.appliedVersion = stored.version;
    std::string text, signature;
    std::string problem = fetchBoth(run, text, signature);
    if (!problem.empty() || run.stopped()) return problem;
    ManifestCheck check = checkManifest(text, signature, trust.keys, today(), stored.version);
    if (!check.manifest) return check.problem;
    trust.keysAfter = check.keysAfter;
    run.manifest().use(std::move(*check.manifest), std::move(text), std::move(signature));
    return "";
}

}  // namespace

bool loadRunManifest(Run& run) {
    if (run.config().publisherKey.empty()) return true;
    Trust trust;
    std::string problem = fetchAndCheck(run, trust);
    if (run.stopped()) return false;
    if (!problem.empty()) {
        logLine("downloadThread: manifest refused: " + problem);
        run.countError();
        return false;
    }
    std::int64_t version = run.manifest().manifest()->version;
    logLine("downloadThread: manifest version " + std::to_string(version) + " verified");
    // Like the version below, the keys change before a byte of the release is written: once a
    // signed manifest has retired a key, nothing that key signs is taken again, whatever becomes
    // of this run.
    if (trust.keysAfter) {
        std::string error = storeKeyRing(*trust.keysAfter);
        if (!error.empty()) {
            logLine("downloadThread: cannot store the keys trusted: " + error);
            run.countError();
            return false;
        }
        logLine("downloadThread: " + keyChangeText(trust.keys, *trust.keysAfter));
    }
    // Raised before a byte of the release is written: a run that then fails half-way must not
    // let an older signed release write its files back.
    if (version > trust.appliedVersion) {
        std::string error = storeVersionFloor(version);
        if (!error.empty()) {
            logLine("downloadThread: cannot store the version applied: " + error);
            run.countError();
            return false;
        }
    }
    return true;
}

void storeLocalIndex(Run& run) {
    LocalIndex* index = run.index();
    const std::optional<Manifest>& manifest = run.manifest().manifest();
    if (index == nullptr || !manifest) return;
    std::string error = index->save([&](const std::string& path) { return manifest->files.count(path) != 0; });
    if (!error.empty()) {
        logLine("downloadThread: cannot store the local index: " + error);
        run.countError();
    }
}

void storeRunManifest(Run& run) {
    const RunManifest& current = run.manifest();
    if (!current.manifest()) return;
    std::string error = storeAppliedRelease(current.manifest()->version, current.text(), current.signature());
    if (!error.empty()) {
        logLine("downloadThread: cannot store the version applied: " + error);
        run.countError();
    }
}

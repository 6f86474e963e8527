#include "update/manifest_steps.h"

#include <algorithm>
#include <array>
#include <ctime>
#include <vector>

#include "base/debug_log.h"
#include "base/log_texts.h"
#include "source/transfer.h"
#include "source/url.h"
#include "trust/key_store.h"
#include "trust/signature.h"
#include "trust/version_store.h"
#include "update/kept_manifest.h"
#include "update/rollout_step.h"
#include "update/local_copies.h"
#include "update/run.h"

namespace {

// How long the validator of the kept manifest may stand for the manifest on the server. nginx's
// and Apache's are the file's time and size, which the next release's manifest often shares (same
// size, times normalised or within the same second): past this the manifest is asked for whole,
// so such a validator holds an installation back a day at most.
constexpr std::int64_t kValidatorHintSeconds = 24 * 60 * 60;

std::int64_t secondsNow() {
    return static_cast<std::int64_t>(std::time(nullptr));
}

// Whether the kept copy's validator may still stand for the manifest on the server; a time ahead
// of the clock (the clock was put back) counts as old.
bool validatorFresh(const KeptManifest& kept) {
    std::int64_t age = secondsNow() - kept.fetchedAt;
    return age >= 0 && age <= kValidatorHintSeconds;
}

// The manifest's transfer: asked for only if it changed since the copy kept here, when one is.
// Its text compresses to under half, and across a slow link every file waits for its last byte,
// so a server or CDN that compresses text may send it so; the signature is checked over the text
// as decoded, and `limit` counts decoded bytes.
struct ManifestBuffer : TransferBuffer {
    using TransferBuffer::TransferBuffer;
    std::optional<CopyValidator> held;
    bool wasUnchanged = false;
    CopyValidator arrived;
    bool compressible = false;

    const CopyValidator* heldCopy() const override { return held ? &*held : nullptr; }
    bool mayArriveCompressed() const override { return compressible; }
    void unchanged() override { wasUnchanged = true; }
    void validatorArrived(const CopyValidator& validator) override { arrived = validator; }
};

// One of the two files fetched whole.
struct WholeFile {
    WholeFile(Run& run, std::string fileUrl, std::uint64_t limit, const char* fileName)
        : url(std::move(fileUrl)), name(fileName), buffer(&run) {
        buffer.limit = limit;
    }
    std::string url;
    const char* name;
    ManifestBuffer buffer;
};

// The whole of `file` into `text`, after `first` (a try already made, or none); "" or why not.
// A stop gives "" too.
std::string fetchWhole(Run& run, WholeFile& file, const TransferOutcome* first, std::string& text) {
    if (!fetchIntoBuffer(run.transfers(), file.url, file.buffer, run.stopFlag(), first))
        return std::string(file.name) + " could not be fetched";
    text.assign(file.buffer.data, static_cast<std::size_t>(file.buffer.length));
    return "";
}

// The manifest of one base URL as the run takes it: its text, its signature (none without a key),
// the validator its server sent, and whether it is the copy kept here.
struct FetchedManifest {
    std::string url;
    const char* name = MANIFEST_NAME;  // the entry point's file name, which its signature names
    std::string text;
    std::string signature;
    CopyValidator validator;
    std::int64_t fetchedAt = 0;
    bool unchanged = false;
    bool missing = false;  // the server has no such manifest (asked for as one that may be missing)
};

// A manifest and its signature at the top of the tree.
struct EntryPoint {
    const char* manifest;
    const char* signature;
};

constexpr EntryPoint kPlainEntry{MANIFEST_NAME, MANIFEST_SIGNATURE_NAME};
constexpr EntryPoint kObjectsEntry{OBJECTS_MANIFEST_NAME, OBJECTS_MANIFEST_SIGNATURE_NAME};

// The entry points in the order a run asks for them: first the one the release applied here came
// by (a release by content, format 4, by the objects' one), so that a run with nothing to do costs
// one request on a tree of either kind; with none applied, the objects' one, which an edge can
// serve without ever mixing releases.
struct EntryOrder {
    std::array<EntryPoint, 2> entries;
    bool known = false;  // the first is the one the release applied here came by
};

EntryOrder entryOrder() {
    std::optional<Manifest> applied = readAppliedRelease();
    if (!applied) return {{kObjectsEntry, kPlainEntry}, false};
    if (applied->format < 4) return {{kPlainEntry, kObjectsEntry}, true};
    return {{kObjectsEntry, kPlainEntry}, true};
}

// The manifest at `baseUrl` and, in a build with a key, its signature; "" or why not. With the
// manifest of the last update kept from there, it is asked for alone and only if it changed, and
// the kept copy stands in when it has not: a run with nothing to do costs one request. A kept copy
// whose validator is older than kValidatorHintSeconds, or none at all, means asking whole. Otherwise
// the signature's first try goes beside the manifest's, so that across a slow link the check
// costs the round trips of one file, not of two. With `pastCaches` both are asked so that no cache
// answers (TransferSink::pastCaches). With `mayBeMissing` a server that has no such manifest is
// an answer (out.missing), not logged: the tree may have the other entry point only; then the
// signature goes beside only when `likely` (the entry point is the one the last release came by).
std::string fetchBoth(Run& run, const std::string& baseUrl, EntryPoint entry, const std::optional<KeptManifest>& kept,
                      FetchedManifest& out, bool pastCaches = false, bool mayBeMissing = false, bool likely = true) {
    const bool signedRun = !run.config().publisherKey.empty();
    WholeFile manifest(run, appendName(baseUrl, entry.manifest), LISTING_LIMIT, entry.manifest);
    WholeFile signatureFile(run, appendName(baseUrl, entry.signature), SIGNATURE_FILE_LIMIT, entry.signature);
    manifest.buffer.missingIsAnswer = mayBeMissing;
    manifest.buffer.compressible = true;
    manifest.buffer.pastCache = pastCaches;
    signatureFile.buffer.pastCache = pastCaches;
    out.url = manifest.url;
    out.name = entry.manifest;
    const bool conditional = kept && kept->url == manifest.url && validatorFresh(*kept);
    if (conditional) manifest.buffer.held = kept->validator;
    TransferPool& pool = run.transfers();
    std::optional<TransferId> signatureTry;
    if (signedRun && !conditional && likely) signatureTry = pool.queue(signatureFile.url, signatureFile.buffer);
    std::string problem = fetchWhole(run, manifest, nullptr, out.text);
    if (!problem.empty() || run.stopped()) {
        if (signatureTry) pool.drop(*signatureTry);
        out.missing = manifest.buffer.missing;
        return problem;
    }
    out.validator = manifest.buffer.arrived;
    out.fetchedAt = secondsNow();
    if (manifest.buffer.wasUnchanged) {
        out.text = kept->text;
        out.signature = kept->signature;
        out.validator = kept->validator;
        out.fetchedAt = kept->fetchedAt;
        out.unchanged = true;
        return "";
    }
    if (!signedRun) return "";
    std::optional<TransferOutcome> first;
    if (signatureTry) {
        first = pool.wait(*signatureTry);
        pool.drop(*signatureTry);
    }
    return fetchWhole(run, signatureFile, first ? &*first : nullptr, out.signature);
}

// What the program directory trusts at the start of a run, and what the manifest changes of it.
struct Trust {
    std::int64_t appliedVersion = 0;
    KeyRing keys;
    bool keysFromFile = false;  // the keys are the key file's, not the build's
    std::optional<KeyRing> keysAfter;
};

// The keys and the version a signed manifest is checked against; "" or why they cannot be read.
// The version file names the key the key file must hold once there is one: without the key file
// the key built in would sign again, the very key a rotation retired.
std::string readTrust(Run& run, Trust& trust) {
    StoredKeys keys = loadKeyRing(run.config().publisherKey, run.config().successorKey);
    if (!keys.problem.empty()) return "the keys trusted here cannot be read: " + keys.problem;
    trust.keys = keys.keys;
    trust.keysFromFile = keys.fromFile;
    StoredVersion stored = readStoredVersion();
    if (!stored.problem.empty()) return "the version applied here cannot be read: " + stored.problem;
    if (!stored.keyId.empty() && !keys.fromFile)
        return "the keys trusted here cannot be read: " + std::string(KEY_STORE_NAME) + " is missing, but " +
               STORED_VERSION_NAME + " says manifests here are signed by key " + stored.keyId +
               "; put back " + KEY_STORE_NAME + " from a copy of this program directory, or install the program again";
    trust.appliedVersion = stored.version;
    return "";
}

// The manifest `fetched` as the run may take it, into `manifest`; "" or why not. A signed one is
// checked against `trust`, which learns what it changes of the keys.
std::string checkFetched(Run& run, const FetchedManifest& fetched, Trust& trust, std::optional<Manifest>& manifest) {
    if (!run.config().publisherKey.empty()) {
        ManifestCheck check =
            checkManifest(fetched.text, fetched.signature, trust.keys, today(), trust.appliedVersion, fetched.name);
        if (!check.manifest) return check.problem;
        trust.keysAfter = check.keysAfter;
        manifest = std::move(check.manifest);
        return "";
    }
    ManifestParse parse = parseManifest(fetched.text);
    if (!parse.manifest) return "malformed manifest: " + parse.problem;
    manifest = std::move(parse.manifest);
    return "";
}

// Why the run may not go on under the manifest at `baseUrl`, or "" when it now holds it. `kept` is
// the manifest of the last update, whose copy stands in when the server says it has not changed.
// The entry points are asked for in `order`, the second only when the server has not the first.
std::string fetchAndCheck(Run& run, const std::string& baseUrl, Trust& trust, const std::optional<KeptManifest>& kept,
                          const EntryOrder& order) {
    const bool signedRun = !run.config().publisherKey.empty();
    FetchedManifest fetched;
    EntryPoint entry = order.entries[0];
    std::string problem = fetchBoth(run, baseUrl, entry, kept, fetched, false, true, order.known);
    if (fetched.missing && !run.stopped()) {
        entry = order.entries[1];
        fetched = FetchedManifest{};
        problem = fetchBoth(run, baseUrl, entry, kept, fetched);
    }
    if (!problem.empty() || run.stopped()) return problem;
    std::optional<Manifest> manifest;
    problem = checkFetched(run, fetched, trust, manifest);
    // "Unchanged" rests on a validator another manifest may share: the server's own manifest may
    // well be one this run takes.
    if (!problem.empty() && fetched.unchanged) {
        logStep(step::downloadThread, "the copy kept here of " + maskUrl(fetched.url) + " is refused (" + problem +
                "); asking for the manifest again without a condition");
        fetched = FetchedManifest{};
        problem = fetchBoth(run, baseUrl, entry, std::nullopt, fetched);
        if (!problem.empty() || run.stopped()) return problem;
        problem = checkFetched(run, fetched, trust, manifest);
    }
    // A cache may hold the manifest and its signature for different times, so that a fresh one
    // meets a stale other.
    if (!problem.empty()) {
        logStep(step::downloadThread, "the manifest of " + maskUrl(baseUrl) + " did not pass (" + problem +
                "); asking again past any cache");
        fetched = FetchedManifest{};
        problem = fetchBoth(run, baseUrl, entry, std::nullopt, fetched, true);
        if (!problem.empty() || run.stopped()) return problem;
        problem = checkFetched(run, fetched, trust, manifest);
    }
    if (!problem.empty()) return problem;
    std::int64_t version = manifest->version;
    run.manifest().use(std::move(*manifest), std::move(fetched.text), std::move(fetched.signature));
    run.manifest().cameFrom(fetched.url, fetched.validator, fetched.fetchedAt);
    run.useBaseUrl(baseUrl);
    if (fetched.unchanged)
        logStep(step::downloadThread, "manifest unchanged since the last update; version " + std::to_string(version) +
                (signedRun ? " verified again from the copy kept here" : " taken from the copy kept here"));
    return "";
}

// The newest manifest among the local copies that passes the checks against `trust`, with the
// trust it leaves; nothing when no copy holds one. Each copy whose manifest cannot serve says why
// in one line: a stick may well hold an old release, and the network's then serves.
struct LocalChoice {
    std::string dir;
    LocalManifest read;
    Manifest manifest;
    Trust trust;
};

std::optional<LocalChoice> newestLocalManifest(Run& run, const Trust& trust) {
    std::optional<LocalChoice> newest;
    LocalCopies* copies = run.localCopies();
    if (copies == nullptr) return newest;
    // Nothing signs what lies on a stick: only a build with a key takes a manifest from one.
    if (run.config().publisherKey.empty()) {
        logStep(step::downloadThread, "no manifest is taken from the local copies: this build has no publisher key; "
                "their files still serve when the manifest names their hashes");
        return newest;
    }
    for (const std::string& dir : copies->present()) {
        LocalChoice candidate{dir, readLocalManifest(dir, run.files(), true), {}, trust};
        std::string problem = candidate.read.problem;
        if (problem.empty()) {
            FetchedManifest fetched;
            fetched.name = candidate.read.name;
            fetched.text = candidate.read.text;
            fetched.signature = candidate.read.signature;
            std::optional<Manifest> manifest;
            problem = checkFetched(run, fetched, candidate.trust, manifest);
            if (manifest) candidate.manifest = std::move(*manifest);
        }
        if (!problem.empty()) {
            logStep(step::downloadThread, "the manifest of the local copy " + dir + " refused: " + problem);
            continue;
        }
        if (!newest || candidate.manifest.version > newest->manifest.version) newest = std::move(candidate);
    }
    return newest;
}

// Takes the manifest of the local copy `local` for the run; its files missing from the copies
// still come from the run's base URL.
void useLocal(Run& run, LocalChoice& local, Trust& trust) {
    trust = local.trust;
    run.manifest().use(std::move(local.manifest), std::move(local.read.text), std::move(local.read.signature));
    run.manifest().cameFrom(local.read.url, CopyValidator{}, 0);
}

// Refused, with the one line that says why, and an error of the run.
bool refuse(Run& run, const std::string& problem) {
    logStep(step::downloadThread, "manifest refused: " + problem);
    run.log().problem("manifest refused: " + problem);
    run.countError();
    return false;
}

}  // namespace

bool loadRunManifest(Run& run) {
    const RunConfig& config = run.config();
    const bool signedRun = !config.publisherKey.empty();
    if (!signedRun && config.unsignedTree == UnsignedTree::Listings) return true;
    if (!signedRun && config.unsignedTree == UnsignedTree::Refused)
        return refuse(run, "this build has no publisher key, and nothing protects a manifest over " +
                               std::string("http:// on its way; use https:// or a build with a key"));
    Trust trust;
    if (signedRun) {
        std::string problem = readTrust(run, trust);
        if (!problem.empty()) return refuse(run, problem);
    }
    std::optional<KeptManifest> kept = readKeptManifest();
    // Checked against the trust as it stands before the network's manifest changes it.
    std::optional<LocalChoice> local = newestLocalManifest(run, trust);
    const EntryOrder order = entryOrder();
    std::vector<std::string> bases{config.baseUrl};
    bases.insert(bases.end(), config.mirrors.begin(), config.mirrors.end());
    std::string problem;
    for (std::size_t i = 0; i < bases.size(); ++i) {
        problem = fetchAndCheck(run, bases[i], trust, kept, order);
        if (run.stopped()) return false;
        if (problem.empty()) break;
        // The manifest decides what is right, so another mirror's may well be good.
        if (i + 1 < bases.size())
            logStep(step::downloadThread, "manifest of " + maskUrl(bases[i]) + " refused: " + problem + "; going on with " +
                    maskUrl(bases[i + 1]));
    }
    if (!problem.empty() && !local) return refuse(run, problem);
    // A machine off the network updates from its stick alone.
    if (!problem.empty()) {
        logStep(step::downloadThread, "no manifest from the network (" + problem + "); going on with the local copy " +
                local->dir);
        useLocal(run, *local, trust);
    } else if (local && local->manifest.version > run.manifest().manifest()->version) {
        logStep(step::downloadThread, "the local copy " + local->dir + " holds version " +
                std::to_string(local->manifest.version) + ", newer than the network's " +
                std::to_string(run.manifest().manifest()->version) + "; taking it");
        useLocal(run, *local, trust);
    }
    if (!takeRolloutChoice(run, trust.keys, signedRun ? trust.appliedVersion : readStoredVersion().version)) return false;
    std::int64_t version = run.manifest().manifest()->version;
    if (!signedRun) {
        logStep(step::downloadThread, "manifest version " + std::to_string(version) +
                " used unsigned: this build has no publisher key, so only TLS vouches for the files, and only for "
                "the host they come from");
        return true;
    }
    logStep(step::downloadThread, "manifest version " + std::to_string(version) + " verified");
    if (config.lookOnly) return true;
    // Like the version below, the keys change before a byte of the release is written: once a
    // signed manifest has retired a key, nothing that key signs is taken again, whatever becomes
    // of this run.
    if (trust.keysAfter) {
        std::string error = storeKeyRing(*trust.keysAfter);
        if (!error.empty()) {
            logStep(step::downloadThread, "cannot store the keys trusted: " + error);
            run.log().problem(error);
            run.countError();
            return false;
        }
        logStep(step::downloadThread, keyChangeText(trust.keys, *trust.keysAfter));
    }
    // Raised before a byte of the release is written: a run that then fails half-way must not
    // let an older signed release write its files back. With it goes the key the key file holds,
    // written after that file, so that a crash between the two leaves nothing that refuses.
    const KeyRing& keysNow = trust.keysAfter ? *trust.keysAfter : trust.keys;
    const std::string keyId = trust.keysAfter || trust.keysFromFile ? minisignKeyId(keysNow.current) : "";
    if (version > trust.appliedVersion || keyId != readStoredVersion().keyId) {
        std::string error = storeVersionFloor(std::max(version, trust.appliedVersion), keyId);
        if (!error.empty()) {
            logStep(step::downloadThread, "cannot store the version applied: " + error);
            run.log().problem(error);
            run.countError();
            return false;
        }
    }
    return true;
}

void storeLocalIndex(LocalIndex* index, const RunManifest& current, RunLog& runLog) {
    const std::optional<Manifest>& manifest = current.manifest();
    if (index == nullptr || !manifest) return;
    std::string error = index->save([&](const std::string& path) { return manifest->files.count(path) != 0; });
    if (!error.empty()) {
        logStep(step::downloadThread, "cannot store the local index: " + error);
        runLog.problem(error);
        runLog.countError();
    }
}

void storeRunManifest(const RunManifest& current, RunLog& runLog) {
    if (!current.manifest()) return;
    std::string error = storeAppliedRelease(current.manifest()->version, current.text(), current.signature());
    // The validator goes last and names the manifest it belongs to: a store cut short leaves
    // none that could stand for another manifest.
    if (error.empty())
        error = storeManifestValidator(current.url(), current.validator(), current.text(), current.fetchedAt());
    if (!error.empty()) {
        logStep(step::downloadThread, "cannot store the version applied: " + error);
        runLog.problem(error);
        runLog.countError();
    }
}

/*
 * Applies the rollout choice to the manifest the run already holds. takeRolloutChoice obtains a
 * number if the run is unattended, asks chooseRollout, and then leaves the manifest alone or has
 * takePrevious or stayAtApplied replace it through use(). Both helpers return "" or a reason, and
 * call use() only as their last step, so a failed attempt leaves the offered manifest in place for
 * the next fallback.
 */
#include "update/rollout_step.h"

#include <cstdio>
#include <optional>
#include <string>

#include "base/debug_log.h"
#include "base/log_texts.h"
#include "platform/platform.h"
#include "source/transfer.h"
#include "source/url.h"
#include "trust/signature.h"
#include "trust/version_store.h"
#include "update/previous_release.h"
#include "update/rollout.h"
#include "update/run.h"

namespace {


// The object `hash` at the run's base URL, whole, checked against its name; "" or why not.
std::string fetchObject(Run& run, const FileDigest& hash, std::uint64_t limit, std::string& text) {
    TransferBuffer buffer(&run);
    buffer.limit = limit;
    const std::string url = appendName(run.baseUrl(), objectPath(hash));
    if (!fetchIntoBuffer(run.transfers(), url, buffer, run.stopFlag())) return maskUrl(url) + " could not be fetched";
    text.assign(buffer.data, static_cast<std::size_t>(buffer.length));
    // The URL is built from the hash, so comparing the content with it ties what arrived to what
    // the offered manifest named.
    if (hashBytes(text) != hash) return maskUrl(url) + " is not the object its name says";
    return "";
}

// The previous release as the run may take it; "" or why not.
std::string takePrevious(Run& run, const PreviousRelease& previous, const KeyRing& keys, std::int64_t appliedVersion) {
    std::string text, signature;
    std::string problem = fetchObject(run, previous.manifestHash, LISTING_LIMIT, text);
    const bool signedRun = !run.config().publisherKey.empty();
    if (problem.empty() && signedRun) problem = fetchObject(run, previous.signatureHash, SIGNATURE_FILE_LIMIT, signature);
    // On a stop this may return "" with nothing taken, so the caller has to test stopped() before
    // it reads "" as success.
    if (!problem.empty() || run.stopped()) return problem;
    std::optional<Manifest> manifest;
    if (signedRun) {
        // Named only in an objects' entry point, it was published as one.
        ManifestCheck check = checkManifest(text, signature, keys, today(), appliedVersion, OBJECTS_MANIFEST_NAME);
        if (!check.manifest) return check.problem;
        manifest = std::move(check.manifest);
    } else {
        ManifestParse parse = parseManifest(text);
        if (!parse.manifest) return "malformed manifest: " + parse.problem;
        manifest = std::move(parse.manifest);
    }
    // The hash proves which bytes were meant, not which version they state; a mismatch with the
    // version announced is refused.
    if (manifest->version != previous.version)
        return "it is version " + std::to_string(manifest->version) + ", not " + std::to_string(previous.version);
    // `previous` refers into the manifest that use() replaces here, so it must not be read after
    // this call.
    run.manifest().use(std::move(*manifest), std::move(text), std::move(signature));
    return "";
}

// The release applied here, as the run's manifest; "" or why not.
std::string stayAtApplied(Run& run) {
    std::optional<Manifest> applied = readAppliedRelease();
    std::optional<std::string> text = readWholeFile(MANIFEST_NAME);
    std::optional<std::string> signature = readWholeFile(MANIFEST_SIGNATURE_NAME);
    if (!applied || !text) return std::string(MANIFEST_NAME) + " of the release applied here cannot be read";
    // A missing signature file is passed on as an empty string, while a missing manifest text is a
    // failure.
    run.manifest().use(std::move(*applied), std::move(*text), signature.value_or(""));
    return "";
}

}  // namespace

bool takeRolloutChoice(Run& run, const KeyRing& keys, std::int64_t appliedVersion) {
    // The run must already hold a manifest: it is dereferenced without a test.
    const Manifest& offered = *run.manifest().manifest();
    // The same test as in chooseRollout, made early so that no number is read or drawn when there
    // is nothing to decide.
    if (!offered.rollout || *offered.rollout >= 100 || offered.version <= appliedVersion) return true;
    std::optional<int> draw;
    // An attended run needs no number, since chooseRollout lets it in at any share above 0. `draw`
    // then stays empty.
    if (!run.config().attended) {
        RolloutDraw drawn = rolloutDraw(run.config().lookOnly);
        if (!drawn.problem.empty())
            logStep(step::downloadThread, "no number for staged rollouts can be kept here (" + drawn.problem +
                    "); taken as outside every rollout");
        draw = drawn.number;
    }
    RolloutChoice choice = chooseRollout(offered, run.config().attended, appliedVersion, draw);
    if (choice.take == RolloutTake::Release) return true;
    // Copied out because `offered` refers into the run's manifest, which the calls below may
    // replace.
    const std::int64_t offeredVersion = offered.version;
    std::string problem;
    if (choice.take == RolloutTake::Previous) {
        problem = takePrevious(run, *offered.previous, keys, appliedVersion);
        if (run.stopped()) return false;
        if (problem.empty()) {
            logStep(step::downloadThread, choice.why);
        } else if (appliedVersion == 0) {
            logStep(step::downloadThread, choice.why + ", which cannot be taken (" + problem + "); taking release " +
                    std::to_string(offeredVersion) + ", since nothing is installed here yet");
            // The offered manifest is still in place here. Returning now also keeps its validator,
            // which does belong to the release taken.
            return true;
        } else {
            logStep(step::downloadThread, choice.why + ", which cannot be taken (" + problem + "); staying at " +
                    std::to_string(appliedVersion));
            // Overwrites the reason just logged, so the check below judges only whether the
            // applied release could be read.
            problem = stayAtApplied(run);
        }
    } else {
        logStep(step::downloadThread, choice.why);
        problem = stayAtApplied(run);
    }
    // Reached with a reason only when stayAtApplied failed; a failed takePrevious has been dealt
    // with above.
    if (!problem.empty()) {
        logStep(step::downloadThread, problem);
        run.log().problem(problem);
        run.countError();
        return false;
    }
    // What the server sends next must be asked for whole: its validator stands for the release
    // offered, not for the one taken.
    run.manifest().cameFrom("", CopyValidator{}, 0);
    return true;
}

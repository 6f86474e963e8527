#include "update/worker.h"

#include <SDL.h>
#include <SDL_thread.h>

#include <cstdint>
#include <optional>
#include <string>

#include "base/debug_log.h"
#include "base/log_texts.h"
#include "trust/version_store.h"
#include "update/manifest_steps.h"
#include "update/previous_release.h"
#include "update/remote_tree.h"
#include "update/removals.h"
#include "update/repair_scope.h"
#include "update/run_downloads.h"
#include "update/size_survey.h"
#include "update/sync_pass.h"
#include "update/verify_tree.h"

namespace {

// The closing caption, the total once more and the closing lines.
void finishRun(Run& run, std::int64_t total) {
    int errors = run.errors();
    if (errors == 0) {
        run.caption(CAPTION_ALL_FILES_UPDATED);
    } else {
        run.caption(CAPTION_UPDATE_INCOMPLETE);
    }
    run.notice(PROGRESS_TOTAL, total);
    run.flush();
    run.summary();
    if (run.log().removals() != 0) logStep(step::downloadThread, "files removed: " + std::to_string(run.log().removals()));
    if (errors != 0) logStep(step::downloadThread, "errors: " + std::to_string(errors));
    logLine(LOG_DOWNLOAD_DONE);
}

// Under a manifest, what the release applied before (the kept manifest) says of this one, before
// the passes (so that a directory the release turned into a file, or back, is free): a file it
// held that this one does not goes (removals.h; in a build with a key only); and once a release
// here recorded modes, one that records none has no executable left, since the publisher's tool
// writes the flags whenever a file has one.
void compareWithLastRelease(Run& run, Walk& walk) {
    // A repair puts back files of the release applied; it has nothing to compare.
    if (!run.manifest().manifest() || run.config().onlyFiles) return;
    std::optional<Manifest> before = readAppliedRelease();
    if (before && before->format >= 3) run.manifest().takeUnrecordedModesAsPlain();
    if (!run.config().publisherKey.empty() && run.index() != nullptr)
        removeDroppedFiles(*run.manifest().manifest(), before ? &*before : nullptr, *run.index(), walk,
                           &run.releaseSwitch());
}

// A repair fetches from the release installed only; "" logged once the files are known.
bool repairMayGoOn(Run& run) {
    if (!run.config().onlyFiles) return true;
    if (!run.manifest().manifest()) {
        logStep(step::repairTree, "cannot repair: a repair needs a signed release");
        run.countError();
        return false;
    }
    std::string problem = repairScopeProblem(*run.manifest().manifest(), readAppliedRelease(), *run.config().onlyFiles);
    if (problem.empty()) {
        logStep(step::repairTree, "fetching the " + std::to_string(run.config().onlyFiles->size()) +
                " files the check found changed or missing, and nothing else");
        return true;
    }
    logStep(step::repairTree, "cannot repair: " + problem);
    run.log().problem("cannot repair: " + problem);
    run.countError();
    return false;
}

// The one line of a run whose release names files that no server has (its entry point went up
// before them, and an edge may keep the 404s a while): an error of the run, so that the release
// is not taken for applied, and the first run once they are there brings it in.
void reportUnpublished(Run& run) {
    const int missing = run.log().filesOnNoServer();
    if (missing == 0 || !run.manifest().manifest()) return;
    std::optional<Manifest> applied = readAppliedRelease();
    std::string here = applied ? LOG_UNPUBLISHED_VERSION + std::to_string(applied->version) : LOG_UNPUBLISHED_AS_IT_WAS;
    std::string line = LOG_UNPUBLISHED_RELEASE + std::to_string(run.manifest().manifest()->version) +
                       LOG_UNPUBLISHED_NO_MIRROR_HAS + std::to_string(missing) + LOG_UNPUBLISHED_OF_ITS_FILES +
                       run.log().firstOnNoServer() + LOG_UNPUBLISHED_STAYING_AT + here;
    logLine(line);
    run.log().problemInstead(line, TransferFailure::NotThere);
    run.countError();
}

void runSteps(Run& run) {
    logLine(LOG_CURL_OPTIONS_SET);
    run.caption(CAPTION_CHECKING_FILELIST);
    // Without the publisher's manifest, when the build names a publisher, nothing is written.
    if (!loadRunManifest(run)) {
        if (!run.stopped()) finishRun(run, 0);
        return;
    }

    if (!repairMayGoOn(run)) {
        finishRun(run, 0);
        return;
    }
    Walk walk = run.treeWalk();
    compareWithLastRelease(run, walk);
    if (run.stopped()) return;
    RemoteTree* tree = run.makeTree();
    if (tree == nullptr) {
        finishRun(run, 0);
        return;
    }
    const RemoteDir top{run.baseUrl(), ""};
    std::int64_t total = getTotalSize(*tree, run.filesAhead(), walk, top);
    if (run.stopped()) return;
    logLine(LOG_TOTALSIZE_FOUND);
    if (total == MAX_TOTAL) {
        logStep(step::downloadThread, "the listed sizes cannot be summed; the total stops at " + std::to_string(total));
        run.countError();
    }
    run.notice(PROGRESS_TOTAL, total);
    run.notice(FILES_PLANNED, run.walk().filesPlanned);
    run.caption(CAPTION_COMPARING_FILES);

    RunDownloads downloads(run);
    parseFileList(*tree, run.filesAhead(), downloads, walk, top);
    if (run.stopped()) return;
    logLine(LOG_FILELIST_PARSED);
    reportUnpublished(run);
    // A release is put in place whole or not at all: a run that missed a file leaves the tree as
    // it was, and the next one fetches again. Entries no run here could write (names this system
    // cannot hold) are no missing file: they would hold back every release for good.
    if (run.log().everyFileFetched())
        run.releaseSwitch().perform(run.log(), run.index());
    else
        run.releaseSwitch().abandon();
    if (run.stopped()) return;
    storeLocalIndex(run.index(), run.manifest(), run.log());
    // Only a run that brought every file in may raise the version that older manifests must meet.
    if (run.errors() == 0) storeRunManifest(run.manifest(), run.log());
    finishRun(run, total);
}

}  // namespace

int runUpdate(const UpdateSetup& setup) {
    // An update asked for ends a restore's pin, whatever it meets.
    unpinPrevious();
    // Whatever way the run ends, nothing it fetched ahead outlives it.
    Run run(setup.config, *setup.sources, *setup.channel, *setup.stop,
            setup.files != nullptr ? *setup.files : platform::disk());
    runSteps(run);
    return run.errors();
}

Worker::~Worker() {
    stop();
}

int Worker::runHere() {
    lastErrors_ = runUpdate(setup_);
    return lastErrors_;
}

int Worker::verifyHere() {
    const RunConfig& config = setup_.config;
    TreeVerdict verdict = verifyTree(config.publisherKey, config.successorKey, *setup_.channel, *setup_.stop);
    if (setup_.stop->requested()) return 0;
    RunSummary summary;
    if (!verdict.problem.empty()) {
        logStep(step::verifyTree, "cannot verify: " + verdict.problem);
        summary.errors = 1;
        summary.verdict = "Cannot verify: " + verdict.problem + ".";
    } else if (verdict.isRelease()) {
        setup_.channel->caption(CAPTION_VERIFIED);
        summary.verdict = "All " + std::to_string(verdict.files) + " files are release " +
                          std::to_string(verdict.version);
    } else {
        setup_.channel->caption(CAPTION_VERIFY_FOUND);
        summary.errors = static_cast<int>(verdict.wrongFiles().size());
        summary.verdict = std::to_string(summary.errors) + " of " + std::to_string(verdict.files) +
                          " files differ from release " + std::to_string(verdict.version) +
                          "; upd --repair fetches them again.";
    }
    setup_.channel->flush();
    setup_.channel->summary(summary);
    return summary.errors;
}

int Worker::downloadThread(void* worker) {
    Worker* self = static_cast<Worker*>(worker);
    if (self->verifying_) {
        self->verifyHere();
    } else {
        self->runHere();
    }
    return 0;
}

void Worker::startVerify() {
    verifying_ = true;
    setup_.stop->clear();
    thread_ = SDL_CreateThread(downloadThread, this);
    if (thread_ == nullptr) logStep(step::startWorker, std::string("cannot start the check: ") + SDL_GetError());
}

void Worker::start() {
    verifying_ = false;
    setup_.stop->clear();
    thread_ = SDL_CreateThread(downloadThread, this);
    if (thread_ == nullptr) logStep(step::startWorker, std::string("cannot start the update: ") + SDL_GetError());
}

void Worker::stop() {
    if (thread_ == nullptr) return;
    setup_.stop->request();
    setup_.sources->wake();
    SDL_WaitThread(thread_, nullptr);
    thread_ = nullptr;
    if (setup_.channel != nullptr) setup_.channel->discard();
    setup_.stop->clear();
}

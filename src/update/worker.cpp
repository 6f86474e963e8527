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
#include "update/run_downloads.h"
#include "update/size_survey.h"
#include "update/sync_pass.h"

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
    if (!run.manifest().manifest()) return;
    std::optional<Manifest> before = readAppliedRelease();
    if (before && before->format >= 3) run.manifest().takeUnrecordedModesAsPlain();
    if (!run.config().publisherKey.empty() && run.index() != nullptr)
        removeDroppedFiles(*run.manifest().manifest(), before ? &*before : nullptr, *run.index(), walk,
                           &run.releaseSwitch());
}

void runSteps(Run& run) {
    logLine(LOG_CURL_OPTIONS_SET);
    run.caption(CAPTION_CHECKING_FILELIST);
    // Without the publisher's manifest, when the build names a publisher, nothing is written.
    if (!loadRunManifest(run)) {
        if (!run.stopped()) finishRun(run, 0);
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

int Worker::downloadThread(void* worker) {
    static_cast<Worker*>(worker)->runHere();
    return 0;
}

void Worker::start() {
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

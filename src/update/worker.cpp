#include "update/worker.h"

#include <SDL.h>
#include <SDL_thread.h>

#include <cstdint>
#include <string>

#include "base/debug_log.h"
#include "update/manifest_steps.h"
#include "update/remote_tree.h"
#include "update/run_downloads.h"
#include "update/size_survey.h"
#include "update/sync_pass.h"

namespace {

// The closing caption, the total once more and the closing lines.
void finishRun(Run& run, std::int64_t total) {
    int errors = run.errors();
    if (errors == 0) {
        run.caption("All files updated");
    } else {
        run.caption("Update incomplete - see debug.log");
    }
    run.notice(PROGRESS_TOTAL, total);
    run.flush();
    run.summary();
    if (errors != 0) logLine("downloadThread: errors: " + std::to_string(errors));
    logLine("downloadThread: done");
}

void runSteps(Run& run) {
    logLine("downloadThread: curl options set");
    run.caption("Checking filelist");
    // Without the publisher's manifest, when the build names a publisher, nothing is written.
    if (!loadRunManifest(run)) {
        if (!run.stopped()) finishRun(run, 0);
        return;
    }

    RemoteTree* tree = run.makeTree();
    if (tree == nullptr) {
        finishRun(run, 0);
        return;
    }
    Walk walk = run.treeWalk();
    const RemoteDir top{run.baseUrl(), ""};
    std::int64_t total = getTotalSize(*tree, run.filesAhead(), walk, top);
    if (run.stopped()) return;
    logLine("downloadThread: totalsize found");
    if (total == MAX_TOTAL) {
        logLine("downloadThread: the listed sizes cannot be summed; the total stops at " + std::to_string(total));
        run.countError();
    }
    run.notice(PROGRESS_TOTAL, total);
    run.notice(FILES_PLANNED, run.walk().filesPlanned);
    run.caption("Comparing files");

    RunDownloads downloads(run);
    parseFileList(*tree, run.filesAhead(), downloads, walk, top);
    if (run.stopped()) return;
    logLine("downloadThread: filelist parsed");
    storeLocalIndex(run.index(), run.manifest(), run.log());
    // Only a run that brought every file in may raise the version that older manifests must meet.
    if (run.errors() == 0) storeRunManifest(run.manifest(), run.log());
    finishRun(run, total);
}

}  // namespace

int runUpdate(const UpdateSetup& setup) {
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
    if (thread_ == nullptr) logLine(std::string("startWorker: cannot start the update: ") + SDL_GetError());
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

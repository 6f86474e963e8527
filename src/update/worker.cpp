#include "update/worker.h"

#include <SDL.h>
#include <SDL_thread.h>

#include <cstdint>
#include <string>

#include "base/config.h"
#include "base/debug_log.h"
#include "source/fetch_ahead.h"
#include "source/ftp/listing_cache.h"
#include "update/run_control.h"
#include "update/run_manifest.h"
#include "update/size_survey.h"
#include "update/sync_pass.h"
#include "source/transfer.h"
#include "update/tree_walk.h"
#include "update/update_channel.h"

namespace {

SDL_Thread* workerThread = nullptr;

// Whatever way a run ends, nothing it fetched ahead outlives it.
struct AheadDropper {
    ~AheadDropper() { dropEverythingAhead(); }
};

// The closing caption, the total once more and the closing lines.
void finishRun(std::int64_t total) {
    int errors = runErrorCount();
    if (errors == 0) {
        postCaption("All files updated");
    } else {
        postCaption("Update incomplete - see debug.log");
    }
    postNotice(PROGRESS_TOTAL, total);
    flushChannel();
    if (errors != 0) logLine("downloadThread: errors: " + std::to_string(errors));
    logLine("downloadThread: done");
}

}  // namespace

int downloadThread(void*) {
    // Everything a run keeps from step to step starts afresh here, each with its owner.
    AheadDropper dropAhead;
    dropEverythingAhead();
    resetRunErrors();
    resetTreeWalk();
    clearListings();
    prepareTransfers();
    logLine("downloadThread: curl options set");
    postCaption("Checking filelist");
    // Without the publisher's manifest, when the build names a publisher, nothing is written.
    if (!loadRunManifest(baseUrl)) {
        if (!stopRequested()) finishRun(0);
        return 0;
    }

    std::int64_t total = getTotalSize(baseUrl);
    if (stopRequested()) return 0;
    logLine("downloadThread: totalsize found");
    if (total == MAX_TOTAL) {
        logLine("downloadThread: the listed sizes cannot be summed; the total stops at " + std::to_string(total));
        countError();
    }
    postNotice(PROGRESS_TOTAL, total);
    postCaption("Comparing files");

    parseFileList(baseUrl);
    if (stopRequested()) return 0;
    logLine("downloadThread: filelist parsed");
    // Only a run that brought every file in may raise the version that older manifests must meet.
    if (runErrorCount() == 0) storeRunManifest();
    finishRun(total);
    return 0;
}

int startWorker() {
    clearStop();
    workerThread = SDL_CreateThread(downloadThread, nullptr);
    if (workerThread == nullptr) logLine(std::string("startWorker: cannot start the update: ") + SDL_GetError());
    return 0;
}

int stopWorker() {
    if (workerThread == nullptr) return 0;
    requestStop();
    wakeTransfer();
    SDL_WaitThread(workerThread, nullptr);
    workerThread = nullptr;
    discardChannel();
    clearStop();
    return 0;
}

#include "update/worker.h"

#include <SDL.h>
#include <SDL_thread.h>

#include <atomic>

#include "shell/config.h"
#include "shell/debug_log.h"
#include "update/size_survey.h"
#include "update/sync_pass.h"
#include "update/transfer.h"
#include "update/update_channel.h"

namespace {

SDL_Thread* workerThread = nullptr;
std::atomic<bool> stopFlag{false};
// Touched by the update's thread only, and reset at the start of each run.
int errorCount = 0;

}  // namespace

bool stopRequested() {
    return stopFlag.load(std::memory_order_relaxed);
}

void countError(int count) {
    errorCount += count;
}

int runErrorCount() {
    return errorCount;
}

int downloadThread(void*) {
    errorCount = 0;
    prepareTransfers();
    logLine("downloadThread: curl options set");
    postCaption("Checking filelist");

    std::int64_t total = getTotalSize(baseUrl);
    if (stopRequested()) return 0;
    logLine("downloadThread: totalsize found");
    postNotice(PROGRESS_TOTAL, total);
    postCaption("Comparing files");

    parseFileList(baseUrl);
    if (stopRequested()) return 0;
    logLine("downloadThread: filelist parsed");
    if (errorCount == 0) {
        postCaption("All files updated");
    } else {
        postCaption("Update incomplete - see debug.log");
    }
    postNotice(PROGRESS_TOTAL, total);
    flushChannel();
    if (errorCount != 0) logLine("downloadThread: errors: " + std::to_string(errorCount));
    logLine("downloadThread: done");
    return 0;
}

int startWorker() {
    stopFlag = false;
    workerThread = SDL_CreateThread(downloadThread, nullptr);
    if (workerThread == nullptr) logLine(std::string("startWorker: cannot start the update: ") + SDL_GetError());
    return 0;
}

int stopWorker() {
    if (workerThread == nullptr) return 0;
    stopFlag = true;
    wakeTransfer();
    SDL_WaitThread(workerThread, nullptr);
    workerThread = nullptr;
    discardChannel();
    stopFlag = false;
    return 0;
}

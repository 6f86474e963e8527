// The one way the update reaches the window: progress notices and captions. The window hands
// the worker an implementation that queues them for the main thread; tests hand one that records
// them.
#pragma once

#include <cstdint>
#include <string>

#include "source/transfer_outcome.h"

// Notice codes carried by SDL user events.
enum NoticeCode : int {
    PROGRESS_BYTES = 1,  // value: bytes of one block received, or UNCHANGED_FILE_COST
    PROGRESS_TOTAL = 2,  // value: total work units of the run
    PROGRESS_STEP = 3,   // value: none
    // For the status line only, not the bar.
    FILES_PLANNED = 4,  // value: files the run means to fetch
    FILE_STARTED = 5,   // value: none; the next of them is on its way
    // Not a progress notice: tells the main thread that captions are waiting for it.
    CAPTION_NOTICE = 100,
    // Not a progress notice: the run's summary is waiting for the main thread.
    SUMMARY_NOTICE = 101,
};

// How a run that was not stopped ended, for the window to say in words.
struct RunSummary {
    int errors = 0;
    int filesWritten = 0;          // files put in place
    std::int64_t bytesWritten = 0;  // their sizes, summed
    // The first error the run met: how its transfer failed (None when it was no transfer's)
    // and the reason as the log gave it. Empty when the run met none.
    TransferFailure failure = TransferFailure::None;
    std::string why;
    // A check of the files rather than an update: what it found, in words the window shows as
    // they are ("All 6 files are release 1"). Empty for an update.
    std::string verdict = {};
};

// Called on the update's thread.
class UpdateChannel {
public:
    virtual ~UpdateChannel() = default;
    virtual void notice(int code, std::int64_t value) = 0;
    virtual void caption(const std::string& text) = 0;
    // Called once as a run that was not stopped ends, after its last caption.
    virtual void summary(const RunSummary&) {}
    // Called at the end of a run: whatever is still held back must reach the window now.
    virtual void flush() {}
    // Called after a stop (main thread): what a stopped run held back is dropped.
    virtual void discard() {}
};

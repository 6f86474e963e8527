// The one way the update reaches the window: progress notices and captions. The window hands
// the worker an implementation that queues them for the main thread; tests hand one that records
// them.
#pragma once

#include <cstdint>
#include <string>

// Notice codes carried by SDL user events.
enum NoticeCode : int {
    PROGRESS_BYTES = 1,  // value: bytes of one block received, or UNCHANGED_FILE_COST
    PROGRESS_TOTAL = 2,  // value: total work units of the run
    PROGRESS_STEP = 3,   // value: none
    // Not a progress notice: tells the main thread that captions are waiting for it.
    CAPTION_NOTICE = 100,
};

// Called on the update's thread.
class UpdateChannel {
public:
    virtual ~UpdateChannel() = default;
    virtual void notice(int code, std::int64_t value) = 0;
    virtual void caption(const std::string& text) = 0;
    // Called at the end of a run: whatever is still held back must reach the window now.
    virtual void flush() {}
    // Called after a stop (main thread): what a stopped run held back is dropped.
    virtual void discard() {}
};

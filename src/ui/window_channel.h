// The window's side of the update channel.
#pragma once

#include <SDL.h>

#include "base/stop_flag.h"
#include "update/update_channel.h"

// Queues notices and captions for the main thread through SDL's event queue. SDL's queue holds
// only 128 events and drops the window's own events (clicks, the close request) when it is
// full, so the worker keeps at most half of it; nothing of the worker's is dropped either: bytes
// that found no room ride on the next byte notice that gets through, and the other notices and
// captions wait for room (or for a stop). Called from the worker thread.
class QueuedWindowChannel : public UpdateChannel {
public:
    // `stop` is the worker's: a wait for room ends when it is asked for.
    explicit QueuedWindowChannel(const StopFlag& stop) : stop_(stop) {}
    void notice(int code, std::int64_t value) override;
    void caption(const std::string& text) override;
    void flush() override;
    void discard() override;

private:
    const StopFlag& stop_;
};

// Used when the update runs on the main thread with no window and no event loop: captions are set
// at once and notices are posted for nobody to read.
class WindowlessChannel : public UpdateChannel {
public:
    void notice(int code, std::int64_t value) override;
    void caption(const std::string& text) override;
};

// Main thread: sets, in order, every caption queued since the last call.
void applyQueuedCaptions();

// Main thread: one user event (a notice or a caption notice) has been taken out of the queue,
// which makes room for the worker to queue another. Events that were never counted (posted by
// hand) make no room beyond an empty queue.
void noticeTaken();

// The window's side of the update channel.
#pragma once

#include <SDL.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

#include "base/stop_flag.h"
#include "update/update_channel.h"

// Queues notices and captions for the main thread through SDL's event queue. SDL's queue holds
// only 128 events and drops the window's own events (clicks, the close request) when it is
// full, so the worker keeps at most half of it; nothing of the worker's is dropped either: bytes
// that found no room ride on the next byte notice that gets through, and the other notices and
// captions wait for room (or for a stop). The UpdateChannel calls come from the worker thread,
// noticeTaken and applyQueuedCaptions from the main thread.
class QueuedWindowChannel : public UpdateChannel {
public:
    // `stop` is the worker's: a wait for room ends when it is asked for.
    explicit QueuedWindowChannel(const StopFlag& stop) : stop_(stop) {}
    void notice(int code, std::int64_t value) override;
    void caption(const std::string& text) override;
    void summary(const RunSummary& summary) override;
    void flush() override;
    void discard() override;

    // Main thread: sets, in order, every caption queued since the last call, and shows each on
    // the status line.
    void applyQueuedCaptions();
    // Main thread: shows the summary queued, if one is, on the status line.
    void applyQueuedSummary();

    // Main thread: one user event (a notice or a caption notice) has been taken out of the queue,
    // which makes room for the worker to queue another. Events that were never counted (posted by
    // hand) make no room beyond an empty queue.
    void noticeTaken();

private:
    bool pushCounted(int code, std::int64_t value);
    // Waits for room in the queue; false when the worker is being stopped meanwhile.
    bool pushWaiting(int code, std::int64_t value);
    bool flushCarriedBytes();

    const StopFlag& stop_;
    // The worker's events in SDL's queue now: counted up by the worker, down by the main thread.
    std::atomic<int> queuedNotices_{0};
    std::mutex captionMutex_;
    std::deque<std::string> queuedCaptions_;
    std::optional<RunSummary> queuedSummary_;  // under captionMutex_
    // Bytes whose notice the queue refused; carried into the next byte notice that gets through.
    // Worker thread only (and the main thread's discard, once the worker has ended).
    std::int64_t carriedBytes_ = 0;
};

// Used when the update runs on the main thread with no window and no event loop: captions are set
// at once and the bar's notices are posted for nobody to read; the status line's are dropped.
class WindowlessChannel : public UpdateChannel {
public:
    void notice(int code, std::int64_t value) override;
    void caption(const std::string& text) override;

private:
    int posted_ = 0;  // notices in the queue, which nobody reads
};

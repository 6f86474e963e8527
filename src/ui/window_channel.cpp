#include "ui/window_channel.h"

#include "platform/platform.h"
#include "ui/status_view.h"

namespace {

// SDL's queue holds 128 events, and a click or close request that arrives while it is full is
// dropped; so the worker keeps at most this many of its own events queued, leaving room for them.
constexpr int kMaxQueuedNotices = 64;

// SDL 1.2 passes a caption to Windows in its ANSI code page: names in other scripts are set
// again in full.
void setCaption(const std::string& text) {
    SDL_WM_SetCaption(text.c_str(), nullptr);
    platform::showCaptionInFull(text);
}

bool pushNotice(int code, std::int64_t value) {
    SDL_Event event{};
    event.type = SDL_USEREVENT;
    event.user.code = code;
    event.user.data1 = reinterpret_cast<void*>(static_cast<std::intptr_t>(value));
    return SDL_PushEvent(&event) == 0;
}

}  // namespace

bool QueuedWindowChannel::pushCounted(int code, std::int64_t value) {
    if (queuedNotices_.fetch_add(1) >= kMaxQueuedNotices) {
        queuedNotices_.fetch_sub(1);
        return false;
    }
    if (pushNotice(code, value)) return true;
    queuedNotices_.fetch_sub(1);
    return false;
}

// Gives up only when the worker is being stopped, since the main thread then waits for the worker
// instead of reading the queue.
bool QueuedWindowChannel::pushWaiting(int code, std::int64_t value) {
    while (!pushCounted(code, value)) {
        if (stop_.requested()) return false;
        SDL_Delay(1);
    }
    return true;
}

bool QueuedWindowChannel::flushCarriedBytes() {
    if (carriedBytes_ == 0) return true;
    if (!pushWaiting(PROGRESS_BYTES, carriedBytes_)) return false;
    carriedBytes_ = 0;
    return true;
}

void QueuedWindowChannel::notice(int code, std::int64_t value) {
    if (code == PROGRESS_BYTES) {
        carriedBytes_ += value;
        if (pushCounted(PROGRESS_BYTES, carriedBytes_)) carriedBytes_ = 0;
        return;
    }
    if (flushCarriedBytes()) pushWaiting(code, value);
}

void QueuedWindowChannel::caption(const std::string& text) {
    if (!flushCarriedBytes()) return;
    {
        std::lock_guard lock(captionMutex_);
        queuedCaptions_.push_back(text);
    }
    pushWaiting(CAPTION_NOTICE, 0);
}

void QueuedWindowChannel::summary(const RunSummary& summary) {
    {
        std::lock_guard lock(captionMutex_);
        queuedSummary_ = summary;
    }
    pushWaiting(SUMMARY_NOTICE, 0);
}

void QueuedWindowChannel::flush() {
    flushCarriedBytes();
}

void QueuedWindowChannel::discard() {
    carriedBytes_ = 0;
    // A stopped run says "Stopped", not how a run it had finished ended.
    std::lock_guard lock(captionMutex_);
    queuedSummary_.reset();
}

void QueuedWindowChannel::noticeTaken() {
    int queued = queuedNotices_.load();
    while (queued > 0 && !queuedNotices_.compare_exchange_weak(queued, queued - 1)) {
    }
}

void QueuedWindowChannel::applyQueuedCaptions() {
    std::deque<std::string> captions;
    {
        std::lock_guard lock(captionMutex_);
        captions.swap(queuedCaptions_);
    }
    for (const std::string& text : captions) {
        setCaption(text);
        statusCaption(text);
    }
}

void QueuedWindowChannel::applyQueuedSummary() {
    std::optional<RunSummary> summary;
    {
        std::lock_guard lock(captionMutex_);
        summary.swap(queuedSummary_);
    }
    if (summary) statusSummary(*summary);
}

void WindowlessChannel::notice(int code, std::int64_t value) {
    if (code == FILES_PLANNED || code == FILE_STARTED) return;
    // Nobody takes them out again, so the queue keeps the same room as under the window's channel
    // and what comes after is lost.
    if (posted_ >= kMaxQueuedNotices) return;
    ++posted_;
    if (!pushNotice(code, value)) --posted_;
}

void WindowlessChannel::caption(const std::string& text) {
    setCaption(text);
}

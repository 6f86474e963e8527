#include "ui/window_channel.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

#include "platform/platform.h"

namespace {

// SDL's queue holds 128 events, and a click or close request that arrives while it is full is
// dropped; so the worker keeps at most this many of its own events queued, leaving room for them.
constexpr int kMaxQueuedNotices = 64;
std::atomic<int> queuedNotices{0};

std::mutex captionMutex;
std::deque<std::string> queuedCaptions;
// Bytes whose notice the queue refused; carried into the next byte notice that gets through.
std::int64_t carriedBytes = 0;

// SDL 1.2 passes a caption to Windows in its ANSI code page: names in other scripts are set
// again in full.
void setCaption(const std::string& text) {
    SDL_WM_SetCaption(text.c_str(), nullptr);
    platform::showCaptionInFull(text);
}

bool pushNotice(int code, std::int64_t value) {
    if (queuedNotices.fetch_add(1) >= kMaxQueuedNotices) {
        queuedNotices.fetch_sub(1);
        return false;
    }
    SDL_Event event{};
    event.type = SDL_USEREVENT;
    event.user.code = code;
    event.user.data1 = reinterpret_cast<void*>(static_cast<std::intptr_t>(value));
    if (SDL_PushEvent(&event) == 0) return true;
    queuedNotices.fetch_sub(1);
    return false;
}

// Waits for room in the queue; gives up only when the worker is being stopped, since the main
// thread then waits for the worker instead of reading the queue.
bool pushWaiting(int code, std::int64_t value, const StopFlag& stop) {
    while (!pushNotice(code, value)) {
        if (stop.requested()) return false;
        SDL_Delay(1);
    }
    return true;
}

bool flushCarriedBytes(const StopFlag& stop) {
    if (carriedBytes == 0) return true;
    if (!pushWaiting(PROGRESS_BYTES, carriedBytes, stop)) return false;
    carriedBytes = 0;
    return true;
}

}  // namespace

void QueuedWindowChannel::notice(int code, std::int64_t value) {
    if (code == PROGRESS_BYTES) {
        carriedBytes += value;
        if (pushNotice(PROGRESS_BYTES, carriedBytes)) carriedBytes = 0;
        return;
    }
    if (flushCarriedBytes(stop_)) pushWaiting(code, value, stop_);
}

void QueuedWindowChannel::caption(const std::string& text) {
    if (!flushCarriedBytes(stop_)) return;
    {
        std::lock_guard lock(captionMutex);
        queuedCaptions.push_back(text);
    }
    pushWaiting(CAPTION_NOTICE, 0, stop_);
}

void QueuedWindowChannel::flush() {
    flushCarriedBytes(stop_);
}

void QueuedWindowChannel::discard() {
    carriedBytes = 0;
}

void WindowlessChannel::notice(int code, std::int64_t value) {
    pushNotice(code, value);
}

void WindowlessChannel::caption(const std::string& text) {
    setCaption(text);
}

void noticeTaken() {
    int queued = queuedNotices.load();
    while (queued > 0 && !queuedNotices.compare_exchange_weak(queued, queued - 1)) {
    }
}

void applyQueuedCaptions() {
    std::deque<std::string> captions;
    {
        std::lock_guard lock(captionMutex);
        captions.swap(queuedCaptions);
    }
    for (const std::string& text : captions) setCaption(text);
}

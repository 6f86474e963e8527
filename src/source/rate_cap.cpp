#include "source/rate_cap.h"

#include <algorithm>

RateCap::RateCap(std::uint64_t bytesPerSecond, std::function<Clock::time_point()> now)
    : bytesPerSecond_(bytesPerSecond), now_(now ? std::move(now) : [] { return Clock::now(); }) {}

bool RateCap::pass(Hold& hold, std::size_t bytes) {
    if (bytesPerSecond_ == 0 || bytes == 0) return true;
    std::lock_guard<std::mutex> lock(mutex_);
    Clock::time_point now = now_();
    if (bytes > hold.paid) {
        // Time nobody used is not saved up: the bytes pay from now at the earliest, but for the
        // little a transport woke late (LATE).
        Clock::time_point from = std::max(paidUntil_, now - LATE);
        auto cost = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
            static_cast<double>(bytes - hold.paid) / static_cast<double>(bytesPerSecond_)));
        paidUntil_ = from + cost;
        hold.due = paidUntil_;
        hold.paid = bytes;
    }
    hold.held = now + EARLY < hold.due;
    if (hold.held) return false;
    hold.paid -= bytes;
    return true;
}

bool RateCap::due(const Hold& hold) const {
    return now_() + EARLY >= hold.due;
}

RateCap::Clock::duration RateCap::untilDue(const Hold& hold) const {
    Clock::time_point now = now_() + EARLY;
    return now >= hold.due ? Clock::duration::zero() : hold.due - now;
}

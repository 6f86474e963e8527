#include "source/rate_cap.h"

#include <algorithm>
#include <thread>

namespace {

// A wait looks at the stop flag at least this often.
constexpr auto kStopLook = std::chrono::milliseconds(20);

RateCap::Timing systemTiming() {
    return {[] { return RateCap::Clock::now(); },
            [](RateCap::Clock::time_point until) { std::this_thread::sleep_until(until); }};
}

}  // namespace

RateCap::RateCap(std::uint64_t bytesPerSecond) : RateCap(bytesPerSecond, systemTiming()) {}

RateCap::RateCap(std::uint64_t bytesPerSecond, Timing timing)
    : bytesPerSecond_(bytesPerSecond), timing_(std::move(timing)) {}

void RateCap::admit(std::size_t bytes, const StopFlag& stop) {
    if (bytesPerSecond_ == 0 || bytes == 0) return;
    Clock::time_point due;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Time nobody used is not saved up: the next block pays from now.
        Clock::time_point from = std::max(paidUntil_, timing_.now());
        auto cost = std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double>(static_cast<double>(bytes) / static_cast<double>(bytesPerSecond_)));
        paidUntil_ = from + cost;
        due = paidUntil_;
    }
    // The time is reserved under the lock; the wait is not, so other threads reserve behind it.
    for (Clock::time_point now = timing_.now(); now < due && !stop.requested(); now = timing_.now())
        timing_.sleepUntil(std::min(due, now + kStopLook));
}

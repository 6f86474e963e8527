// A cap on the bytes per second that every transfer of a run receives together, whichever
// connection or stream they come by: libcurl's own limit holds per transfer, so four connections
// would take four times the cap.
//
// Each block is paid for before it reaches its sink: the cap keeps the moment by which everything
// admitted so far has been paid at the rate, and a block waits until its own share of that time
// has passed. So over any stretch of time the blocks admitted come to no more than the rate times
// its length; idle time earns no credit for a burst later. A block that waits holds its transfer
// (the caller's thread, inside libcurl's write function), and the link's own flow control then
// holds the sender; blocks on other threads queue behind it in the order they came.
//
// Thread-safe: the transports may receive on any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>

#include "base/stop_flag.h"

class RateCap {
public:
    using Clock = std::chrono::steady_clock;
    // How the cap reads the time and waits; tests hand a clock of their own.
    struct Timing {
        std::function<Clock::time_point()> now;
        // Waits until the time given, or less; the cap looks at the stop flag between waits.
        std::function<void(Clock::time_point)> sleepUntil;
    };

    // `bytesPerSecond` 0: no cap, every block passes at once.
    explicit RateCap(std::uint64_t bytesPerSecond);
    RateCap(std::uint64_t bytesPerSecond, Timing timing);
    RateCap(const RateCap&) = delete;
    RateCap& operator=(const RateCap&) = delete;

    // Returns when a block of `bytes` may go to its sink: at once without a cap, else once it has
    // been paid for. A stop ends the wait at once (the transfer is about to be aborted anyway).
    void admit(std::size_t bytes, const StopFlag& stop);

    std::uint64_t bytesPerSecond() const { return bytesPerSecond_; }

private:
    const std::uint64_t bytesPerSecond_;
    const Timing timing_;
    std::mutex mutex_;
    Clock::time_point paidUntil_{};
};

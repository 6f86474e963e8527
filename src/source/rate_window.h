// What a link moved over the last window of time, to judge it against a least rate. The window
// slides: a transfer that stops after a good start is judged on its silence one window after
// its last bytes, not at the end of some window counted from its start. Pure; one thread.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>

class RateWindow {
public:
    using Clock = std::chrono::steady_clock;
    // The window is kept as this many slices; bytes are placed in the slice of the moment they
    // were seen, so the window judged spans between (slices - 1) and slices slices.
    static constexpr int SLICES = 32;

    // The clock starts at `now`; nothing moved yet.
    RateWindow(std::chrono::milliseconds window, Clock::time_point now);

    // `bytes` more were seen at `now` (never earlier than the last call's `now`).
    void add(std::uint64_t bytes, Clock::time_point now);
    // Whether a whole window has passed since the clock started, so that the rate may be judged.
    bool full(Clock::time_point now) const;
    // What moved within the window that ends at `now`.
    std::uint64_t moved(Clock::time_point now);

private:
    void advance(Clock::time_point now);

    Clock::duration slice_;
    Clock::time_point started_;
    std::int64_t current_ = 0;  // the slice `now` falls in, counted from the start
    std::array<std::uint64_t, SLICES> bytes_{};
};

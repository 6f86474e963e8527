/*
 * Counts bytes in a ring of slices: a slice's number since the start, modulo SLICES, is its place.
 * Adding and summing both advance the ring first, so a place is zeroed before it is used for a new
 * moment.
 */
#include "source/rate_window.h"

#include <algorithm>

RateWindow::RateWindow(std::chrono::milliseconds window, Clock::time_point now)
    : slice_(std::max<Clock::duration>(std::chrono::duration_cast<Clock::duration>(window) / SLICES, Clock::duration(1))),
      started_(now) {}

// Slices that the window has left behind are emptied for the moments they now stand for.
void RateWindow::advance(Clock::time_point now) {
    std::int64_t index = now <= started_ ? 0 : (now - started_) / slice_;
    if (index <= current_) return;
    // After a long silence one round empties the whole ring: from slice 3 to 40 it clears 32
    // places, not 37.
    std::int64_t emptied = std::min<std::int64_t>(index - current_, SLICES);
    for (std::int64_t i = 1; i <= emptied; ++i) bytes_[static_cast<std::size_t>((current_ + i) % SLICES)] = 0;
    current_ = index;
}

void RateWindow::add(std::uint64_t bytes, Clock::time_point now) {
    advance(now);
    bytes_[static_cast<std::size_t>(current_ % SLICES)] += bytes;
}

bool RateWindow::full(Clock::time_point now) const {
    return now - started_ >= slice_ * SLICES;
}

std::uint64_t RateWindow::moved(Clock::time_point now) {
    advance(now);
    std::uint64_t sum = 0;
    for (std::uint64_t b : bytes_) sum += b;
    return sum;
}

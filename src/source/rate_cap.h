// A cap on the bytes per second that every transfer of a run receives together, whichever
// connection or stream they come by: libcurl's own limit holds per transfer, so four connections
// would take four times the cap.
//
// The cap keeps the moment by which every byte let through so far is paid for at the rate. A
// transfer offers each block as it arrives: the bytes its hold has not paid for yet are paid now,
// after everything paid before, and the block passes once that time has come. Until then the
// transport holds the block (libcurl's pause), which stops reading from that socket and lets the
// link's own flow control hold the sender, while other transfers go on and pay behind it; so the
// transfers take turns in the order they offered, none waits for another to end, and over any
// stretch of time the bytes let through come to no more than the rate times its length. Idle
// time earns no credit for a burst later.
//
// The transports' one hook: pass() from their write function, due() from the drive that lets a
// held transfer go on. Thread-safe, so that a transport may receive on threads of its own.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>

class RateCap {
public:
    using Clock = std::chrono::steady_clock;

    // One transfer's account with the cap: bytes paid for and not yet let through, and the time
    // from which they may go. A new transfer starts with an empty one.
    struct Hold {
        std::size_t paid = 0;
        Clock::time_point due{};
        // The block was held: the transport is to let it go on once due() says so.
        bool held = false;
    };

    // `bytesPerSecond` 0: no cap, every block passes at once. `now` reads the time (tests hand a
    // clock of their own; none: the steady clock).
    explicit RateCap(std::uint64_t bytesPerSecond, std::function<Clock::time_point()> now = nullptr);
    RateCap(const RateCap&) = delete;
    RateCap& operator=(const RateCap&) = delete;

    bool capped() const { return bytesPerSecond_ != 0; }
    std::uint64_t bytesPerSecond() const { return bytesPerSecond_; }

    // Whether the block of `bytes` that arrived for the transfer of `hold` may go to its sink now.
    // False: it is held (hold.held), to be offered again, the same bytes or fewer, once due().
    bool pass(Hold& hold, std::size_t bytes);
    // Whether the time of the block `hold` holds has come.
    bool due(const Hold& hold) const;
    // How long until it comes: what a transport may wait at most before it offers the block
    // again. Zero when it has come.
    Clock::duration untilDue(const Hold& hold) const;

    // A block may pass this much before its time. A transport wakes in whole milliseconds, so a
    // single transfer whose blocks each cost less than that would otherwise get one block a wake
    // and stay far below the cap; it lets through at most this much of the rate's time early.
    static constexpr Clock::duration EARLY = std::chrono::microseconds(500);
    // And a transport that wakes this much after a held block's time (it sleeps in whole
    // milliseconds) loses none of it: a transfer alone would otherwise lose its lateness on every
    // block. Idle time beyond this earns no credit.
    static constexpr Clock::duration LATE = std::chrono::milliseconds(1);

private:
    const std::uint64_t bytesPerSecond_;
    const std::function<Clock::time_point()> now_;
    std::mutex mutex_;
    Clock::time_point paidUntil_{};
};

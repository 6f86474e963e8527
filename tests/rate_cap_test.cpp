#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/stop_flag.h"
#include "source/rate_cap.h"

namespace {

using Clock = RateCap::Clock;
using std::chrono::milliseconds;

// A clock that moves only when the cap waits: the times it lets blocks pass are exact.
struct FakeTime {
    Clock::time_point now = Clock::time_point{} + std::chrono::hours(1);
    StopFlag* stopAfterFirstWait = nullptr;
    int waits = 0;

    RateCap::Timing timing() {
        return {[this] { return now; },
                [this](Clock::time_point until) {
                    ++waits;
                    now = until;
                    if (stopAfterFirstWait != nullptr) stopAfterFirstWait->request();
                }};
    }
};

double secondsBetween(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

// Each block passes once the blocks before it and itself are paid at the rate, however the
// blocks come: back to back, after a long idle time (which buys no burst), of mixed sizes.
TEST(RateCap, EachBlockPassesWhenItIsPaidFor) {
    struct Step {
        double idleSeconds;  // time that passes before the block is offered
        std::size_t bytes;
        double passesAfter;  // seconds from the first offer, when it may pass
    };
    struct Case {
        const char* why;
        std::uint64_t rate;
        std::vector<Step> steps;
    } cases[] = {
        {"blocks back to back go at the rate", 1000,
         {{0, 500, 0.5}, {0, 500, 1.0}, {0, 2000, 3.0}}},
        {"an idle stretch is not saved up for a burst", 1000,
         {{0, 1000, 1.0}, {10, 1000, 12.0}, {0, 1000, 13.0}}},
        {"a block offered late pays from when it came", 4096,
         {{0, 4096, 1.0}, {0.25, 1024, 1.5}, {5, 8192, 8.5}}},
        {"a large rate and a small block", 100 * 1024 * 1024,
         {{0, 1024 * 1024, 0.01}, {0, 1024 * 1024, 0.02}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        FakeTime time;
        RateCap cap(c.rate, time.timing());
        StopFlag stop;
        const Clock::time_point start = time.now;
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            SCOPED_TRACE("block " + std::to_string(i));
            time.now += std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(c.steps[i].idleSeconds));
            cap.admit(c.steps[i].bytes, stop);
            EXPECT_NEAR(secondsBetween(start, time.now), c.steps[i].passesAfter, 1e-6);
        }
    }
}

TEST(RateCap, NoCapAndEmptyBlocksNeverWait) {
    FakeTime time;
    StopFlag stop;
    RateCap open(0, time.timing());
    open.admit(1 << 30, stop);
    RateCap capped(1024, time.timing());
    capped.admit(0, stop);
    EXPECT_EQ(time.waits, 0);
}

// A stop must not sit out the rest of a long wait: the transfer is about to be aborted.
TEST(RateCap, AStopEndsTheWait) {
    FakeTime time;
    StopFlag stop;
    time.stopAfterFirstWait = &stop;
    RateCap cap(1024, time.timing());
    const Clock::time_point start = time.now;
    cap.admit(1024 * 100, stop);  // 100 s of budget
    EXPECT_EQ(time.waits, 1);
    EXPECT_LT(secondsBetween(start, time.now), 1.0);
}

// Threads that receive at once share one budget: what they let through together stays under the
// rate over every stretch, and they reach it. Real time, generous bounds for a loaded machine.
TEST(RateCap, ThreadsShareOneBudget) {
    constexpr std::uint64_t kRate = 512 * 1024;
    constexpr std::size_t kBlock = 16 * 1024;
    constexpr int kThreads = 4;
    const auto kRun = milliseconds(1500);
    RateCap cap(kRate);
    StopFlag stop;
    std::mutex mutex;
    std::vector<std::pair<Clock::time_point, std::size_t>> passed;
    const Clock::time_point start = Clock::now();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            // Bounded by count as well as by time.
            for (int i = 0; i < 1000 && Clock::now() - start < kRun; ++i) {
                cap.admit(kBlock, stop);
                std::lock_guard<std::mutex> lock(mutex);
                passed.emplace_back(Clock::now(), kBlock);
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    std::sort(passed.begin(), passed.end());
    ASSERT_FALSE(passed.empty());
    // Never more than the rate allows up to each moment (a block's own time included).
    std::uint64_t total = 0;
    for (const auto& [when, bytes] : passed) {
        total += bytes;
        double allowed = secondsBetween(start, when) * kRate + 1;
        ASSERT_LE(static_cast<double>(total), allowed) << "after " << secondsBetween(start, when) << " s";
    }
    // And not far below it: four threads offering all the time keep the budget busy.
    double seconds = secondsBetween(start, passed.back().first);
    EXPECT_GT(static_cast<double>(total), 0.8 * seconds * kRate) << total << " bytes in " << seconds << " s";
}

}  // namespace

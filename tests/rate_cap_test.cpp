#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "source/rate_cap.h"

namespace {

using Clock = RateCap::Clock;

Clock::duration seconds(double s) {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
}

double secondsBetween(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

// How far ahead of its time a block may pass: early by EARLY, and on LATE's credit.
const double kSlack = std::chrono::duration<double>(RateCap::EARLY + RateCap::LATE).count();

// A transfer as a transport drives it: it offers a block, and a held block is offered again on
// each look until it passes. Returns when it passed, looking every millisecond of the fake clock.
Clock::time_point offerUntilPassed(RateCap& cap, RateCap::Hold& hold, std::size_t bytes, Clock::time_point& now) {
    for (int look = 0; look < 1000000; ++look) {
        if (!hold.held || cap.due(hold)) {
            if (cap.pass(hold, bytes)) return now;
        }
        now += std::chrono::milliseconds(1);
    }
    ADD_FAILURE() << "a block of " << bytes << " bytes never passed";
    return now;
}

// Each block passes once it and everything paid before it are paid for at the rate, however the
// blocks come: back to back, after an idle stretch (which buys no burst), offered late.
TEST(RateCap, EachBlockPassesWhenItIsPaidFor) {
    struct Step {
        double idleSeconds;  // time that passes before the block is offered
        std::size_t bytes;
        double passesAfter;  // seconds from the first offer
    };
    struct Case {
        const char* why;
        std::uint64_t rate;
        std::vector<Step> steps;
    } cases[] = {
        {"blocks back to back go at the rate", 1000, {{0, 500, 0.5}, {0, 500, 1.0}, {0, 2000, 3.0}}},
        {"an idle stretch is not saved up for a burst", 1000, {{0, 1000, 1.0}, {10, 1000, 12.0}, {0, 1000, 13.0}}},
        {"a block offered late pays from when it came", 4096, {{0, 4096, 1.0}, {0.25, 1024, 1.5}, {5, 8192, 8.5}}},
        {"a fast rate", 100 * 1024 * 1024, {{0, 1024 * 1024, 0.01}, {0, 1024 * 1024, 0.02}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        Clock::time_point now = Clock::time_point{} + std::chrono::hours(1);
        RateCap cap(c.rate, [&now] { return now; });
        RateCap::Hold hold;
        const Clock::time_point start = now;
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            SCOPED_TRACE("block " + std::to_string(i));
            now += seconds(c.steps[i].idleSeconds);
            Clock::time_point passed = offerUntilPassed(cap, hold, c.steps[i].bytes, now);
            // A block may pass a little early, and a transport's lateness is not lost (EARLY, LATE).
            EXPECT_NEAR(secondsBetween(start, passed), c.steps[i].passesAfter, kSlack + 0.002);
        }
    }
}

// libcurl hands a held block over again in smaller pieces: what was paid for once is not paid
// again, so the pieces pass at once and the rate is not halved.
TEST(RateCap, AHeldBlockOfferedAgainInPiecesIsPaidOnce) {
    Clock::time_point now = Clock::time_point{} + std::chrono::hours(1);
    RateCap cap(1000, [&now] { return now; });
    RateCap::Hold hold;
    const Clock::time_point start = now;
    EXPECT_FALSE(cap.pass(hold, 1000));
    EXPECT_TRUE(hold.held);
    now += seconds(1.0);
    ASSERT_TRUE(cap.due(hold));
    for (int piece = 0; piece < 4; ++piece) {
        SCOPED_TRACE("piece " + std::to_string(piece));
        EXPECT_TRUE(cap.pass(hold, 250));
    }
    EXPECT_EQ(hold.paid, 0u);
    EXPECT_NEAR(secondsBetween(start, offerUntilPassed(cap, hold, 1000, now)), 2.0, 0.0015);
}

TEST(RateCap, WithoutACapAndForEmptyBlocksNothingIsHeld) {
    Clock::time_point now{};
    RateCap open(0, [&now] { return now; });
    RateCap::Hold hold;
    EXPECT_TRUE(open.pass(hold, 1u << 30));
    EXPECT_FALSE(open.capped());
    RateCap capped(1024, [&now] { return now; });
    EXPECT_TRUE(capped.pass(hold, 0));
    EXPECT_FALSE(hold.held);
}

// Transfers that receive at once take turns: each pays behind the others, so none waits for
// another to end, and all of them together go at the rate.
TEST(RateCap, TransfersShareOneBudgetAndTakeTurns) {
    constexpr std::uint64_t kRate = 64 * 1024;
    constexpr std::size_t kBlock = 16 * 1024;
    constexpr int kTransfers = 4;
    Clock::time_point now = Clock::time_point{} + std::chrono::hours(1);
    const Clock::time_point start = now;
    RateCap cap(kRate, [&now] { return now; });
    std::vector<RateCap::Hold> holds(kTransfers);
    std::vector<std::vector<Clock::time_point>> passed(kTransfers);
    std::uint64_t total = 0;
    // Rounds of a pool: every transfer offers (or offers again) its block; time moves 1 ms.
    for (int round = 0; round < 20000 && total < 16 * kBlock; ++round) {
        for (int t = 0; t < kTransfers; ++t) {
            RateCap::Hold& hold = holds[t];
            if (hold.held && !cap.due(hold)) continue;
            if (cap.pass(hold, kBlock)) {
                passed[t].push_back(now);
                total += kBlock;
                ASSERT_LE(static_cast<double>(total), (secondsBetween(start, now) + kSlack) * kRate + 1) << "round " << round;
            }
        }
        now += std::chrono::milliseconds(1);
    }
    EXPECT_EQ(total, 16 * kBlock);
    EXPECT_NEAR(secondsBetween(start, now), 16.0 * kBlock / kRate, 0.01);
    for (int t = 0; t < kTransfers; ++t) {
        SCOPED_TRACE("transfer " + std::to_string(t));
        EXPECT_EQ(passed[t].size(), 4u) << "the transfers did not take turns";
    }
}

}  // namespace

#include <gtest/gtest.h>

#include <SDL.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/stop_flag.h"
#include "ui/window_channel.h"

namespace {

struct Taken {
    int code;
    std::int64_t value;
};

// The window channel against SDL's real event queue (the dummy video driver), with the test as
// the main thread that takes the events out.
class WindowChannelQueue : public ::testing::Test {
protected:
    void SetUp() override {
        // putenv, not setenv: Windows' C runtime has only the former.
        if (std::getenv("SDL_VIDEODRIVER") == nullptr) putenv(const_cast<char*>("SDL_VIDEODRIVER=dummy"));
        ASSERT_EQ(SDL_Init(SDL_INIT_VIDEO), 0) << SDL_GetError();
        takeAll();
    }
    void TearDown() override {
        ended = true;
        watchdog.join();
        SDL_Quit();
    }

    // Every user event now queued, each telling the channel it was taken, as the event loop does.
    std::vector<Taken> takeAll() {
        std::vector<Taken> taken;
        SDL_Event e;
        for (int i = 0; i < 1000 && SDL_PeepEvents(&e, 1, SDL_GETEVENT, SDL_EVENTMASK(SDL_USEREVENT)) == 1; ++i) {
            channel.noticeTaken();
            taken.push_back({e.user.code, static_cast<std::int64_t>(reinterpret_cast<std::intptr_t>(e.user.data1))});
        }
        return taken;
    }

    StopFlag stop;
    QueuedWindowChannel channel{stop};
    // A wait for room that never ends would hang the test: after 5 s a stop ends it, and the
    // counts then show the fault.
    std::atomic<bool> ended{false};
    std::thread watchdog{[this] {
        for (int i = 0; i < 500 && !ended; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (!ended) stop.request();
    }};
};

std::int64_t bytesIn(const std::vector<Taken>& taken) {
    std::int64_t sum = 0;
    for (const Taken& t : taken) {
        if (t.code == PROGRESS_BYTES) sum += t.value;
    }
    return sum;
}

// The worker keeps half of SDL's 128 events, so that a click still finds room; what found none
// is carried, never lost.
TEST_F(WindowChannelQueue, BytesBeyondItsShareRideOnTheNextNotice) {
    for (int i = 0; i < 100; ++i) channel.notice(PROGRESS_BYTES, 10);
    std::vector<Taken> first = takeAll();
    EXPECT_EQ(first.size(), 64u) << "the worker's share of the queue";
    channel.flush();
    std::vector<Taken> rest = takeAll();
    ASSERT_EQ(rest.size(), 1u) << "the carried bytes in one notice";
    EXPECT_EQ(bytesIn(first) + bytesIn(rest), 1000) << "every byte told once";
    // Taking them out made room again: the next notice goes at once, alone.
    channel.notice(PROGRESS_BYTES, 7);
    std::vector<Taken> after = takeAll();
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0].value, 7);
}

// A notice that must not be merged waits for room; a stop ends the wait, since the main thread
// then waits for the worker rather than read the queue. What the stopped run carried goes.
TEST_F(WindowChannelQueue, AWaitForRoomEndsAtAStop) {
    for (int i = 0; i < 70; ++i) channel.notice(PROGRESS_BYTES, 1);
    stop.request();
    channel.notice(PROGRESS_TOTAL, 5);
    channel.caption("Comparing files");
    channel.discard();
    stop.clear();
    std::vector<Taken> taken = takeAll();
    EXPECT_EQ(taken.size(), 64u);
    for (const Taken& t : taken) EXPECT_EQ(t.code, PROGRESS_BYTES);
    channel.flush();
    EXPECT_TRUE(takeAll().empty()) << "bytes carried from before the stop were told after it";
}

TEST_F(WindowChannelQueue, CaptionsAreSetInOrderByTheMainThread) {
    SDL_WM_SetCaption("before", nullptr);
    channel.caption("Checking filelist");
    channel.caption("Downloading a.txt");
    char* title = nullptr;
    SDL_WM_GetCaption(&title, nullptr);
    ASSERT_NE(title, nullptr);
    EXPECT_STREQ(title, "before") << "the worker's call set the caption itself";
    std::vector<Taken> taken = takeAll();
    ASSERT_EQ(taken.size(), 2u);
    EXPECT_EQ(taken[0].code, CAPTION_NOTICE);
    channel.applyQueuedCaptions();
    SDL_WM_GetCaption(&title, nullptr);
    EXPECT_STREQ(title, "Downloading a.txt") << "the last caption queued is the one shown";
}

}  // namespace

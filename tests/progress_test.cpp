// The progress bar as it lands on a real SDL window surface: notices go in, pixels are read back.
#include <gtest/gtest.h>

#include <SDL.h>

#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#ifdef __SANITIZE_ADDRESS__
#include <sanitizer/lsan_interface.h>
#endif

#include "ui/window.h"
#include "ui/event_loop.h"
#include "ui/progress.h"
#include "update/update_channel.h"

namespace {

// Not a notice: stands for what Update and Stop do to the bar (counters reset, background back).
constexpr int RESET = -1;

struct Notice {
    int code;
    std::intptr_t value;
};

// Colours chosen so that no two pieces can be mistaken for one another on a 16-bit surface.
constexpr Uint8 kBackground[3] = {40, 40, 40};
constexpr Uint8 kBar[3] = {248, 0, 0};
constexpr Uint8 kLeftPost[3] = {0, 252, 0};
constexpr Uint8 kRightPost[3] = {0, 0, 248};
constexpr Uint8 kPostGap[3] = {248, 252, 248};

constexpr int kBarX = 15, kBarY = 268, kBarHeight = 27, kBarRow = 281;
constexpr int kLeftPostX = 52, kRightPostX = 212, kPostWidth = 5, kPostY = 263, kPostHeight = 35;

SDL_Surface* solidSurface(int w, int h, const Uint8 (&rgb)[3]) {
    SDL_Surface* s = SDL_CreateRGBSurface(SDL_SWSURFACE, w, h, 24, 0xff0000, 0x00ff00, 0x0000ff, 0);
    SDL_FillRect(s, nullptr, SDL_MapRGB(s->format, rgb[0], rgb[1], rgb[2]));
    return s;
}

// Laid out like bin/sep.sys: the left post in columns 0-4, the right one in 7-11, a gap between
// in a colour that must never reach the window.
SDL_Surface* postsSurface() {
    SDL_Surface* s = solidSurface(12, kPostHeight, kPostGap);
    SDL_Rect left{0, 0, kPostWidth, kPostHeight};
    SDL_FillRect(s, &left, SDL_MapRGB(s->format, kLeftPost[0], kLeftPost[1], kLeftPost[2]));
    SDL_Rect right{7, 0, kPostWidth, kPostHeight};
    SDL_FillRect(s, &right, SDL_MapRGB(s->format, kRightPost[0], kRightPost[1], kRightPost[2]));
    return s;
}

SDL_Event userEvent(const Notice& n) {
    SDL_Event e{};
    e.type = SDL_USEREVENT;
    e.user.code = n.code;
    e.user.data1 = reinterpret_cast<void*>(n.value);
    return e;
}

bool inPost(int x) {
    return (x >= kLeftPostX && x < kLeftPostX + kPostWidth) ||
           (x >= kRightPostX && x < kRightPostX + kPostWidth);
}

// sdl12-compat's dummy video driver never frees the surfaces that SDL_SetVideoMode makes, not
// even at SDL_Quit. Only what this one call allocates on this thread is kept out of the leak
// check, so that a leak of the code under test still fails the test.
SDL_Surface* openScreen() {
#ifdef __SANITIZE_ADDRESS__
    __lsan::ScopedDisabler sdlOwnLeak;
#endif
    return SDL_SetVideoMode(270, 300, 16, 0);
}

class ProgressOnSurface : public ::testing::Test {
protected:
    void SetUp() override {
        // putenv, not setenv: Windows' C runtime has only the former.
        if (std::getenv("SDL_VIDEODRIVER") == nullptr) putenv(const_cast<char*>("SDL_VIDEODRIVER=dummy"));
        ASSERT_EQ(SDL_Init(SDL_INIT_VIDEO), 0) << SDL_GetError();
        screen = openScreen();
        ASSERT_NE(screen, nullptr) << SDL_GetError();
        ASSERT_EQ(screen->format->BitsPerPixel, 16);
        sepImage = postsSurface();
        useBar(239);
        resetProgress();
        paintBackground();
        drainQueue();
    }

    void TearDown() override {
        SDL_FreeSurface(barImage);
        SDL_FreeSurface(sepImage);
        barImage = sepImage = nullptr;
        screen = nullptr;
        resetProgress();
        SDL_Quit();
    }

    void useBar(int width) {
        SDL_FreeSurface(barImage);
        barImage = solidSurface(width, kBarHeight, kBar);
    }

    void paintBackground() {
        SDL_FillRect(screen, nullptr, mapped(kBackground));
    }

    static void drainQueue() {
        SDL_Event e;
        for (int i = 0; i < 1000 && SDL_PollEvent(&e) == 1; ++i) {
        }
    }

    static Uint32 mapped(const Uint8 (&rgb)[3]) {
        return SDL_MapRGB(screen->format, rgb[0], rgb[1], rgb[2]);
    }

    static Uint32 pixel(int x, int y) {
        if (SDL_MUSTLOCK(screen)) SDL_LockSurface(screen);
        auto row = static_cast<const Uint8*>(screen->pixels) + y * screen->pitch;
        Uint32 value = reinterpret_cast<const Uint16*>(row)[x];
        if (SDL_MUSTLOCK(screen)) SDL_UnlockSurface(screen);
        return value;
    }

    static std::vector<Uint32> allPixels() {
        std::vector<Uint32> out;
        for (int y = 0; y < screen->h; ++y)
            for (int x = 0; x < screen->w; ++x) out.push_back(pixel(x, y));
        return out;
    }

    // The bar's width on one row as the pixels show it: bar colour from x 15 up to its right
    // edge (the posts may cover it) and background after it; -1 with a reason when the row is
    // anything else.
    static int barWidthOnRow(int y, std::string* why) {
        int edge = kBarX - 1;
        for (int x = 0; x < screen->w; ++x)
            if (!inPost(x) && pixel(x, y) == mapped(kBar)) edge = x;
        for (int x = 0; x < screen->w; ++x) {
            if (inPost(x) && y >= kPostY && y < kPostY + kPostHeight) continue;
            bool bar = pixel(x, y) == mapped(kBar);
            bool wanted = x >= kBarX && x <= edge;
            if (bar != wanted || (!bar && pixel(x, y) != mapped(kBackground))) {
                *why = "row " + std::to_string(y) + " x " + std::to_string(x) + (bar ? " bar" : " not bar");
                return -1;
            }
        }
        return edge - kBarX + 1;
    }

    // Whether the two posts lie on the window (true), the background shows there (false).
    static int postsShown() {
        bool all = true, none = true;
        for (int y = kPostY; y < kPostY + kPostHeight; ++y) {
            for (int i = 0; i < kPostWidth; ++i) {
                bool left = pixel(kLeftPostX + i, y) == mapped(kLeftPost);
                bool right = pixel(kRightPostX + i, y) == mapped(kRightPost);
                all = all && left && right;
                none = none && !left && !right;
            }
        }
        return all ? 1 : none ? 0 : -1;
    }

    void apply(const Notice& n) {
        if (n.code == RESET) {
            resetProgress();
            paintBackground();
            return;
        }
        handleProgressNotice(userEvent(n));
    }
};

std::string describe(const std::vector<Notice>& notices) {
    std::ostringstream out;
    for (const Notice& n : notices) {
        switch (n.code) {
        case PROGRESS_STEP: out << "STEP "; break;
        case PROGRESS_TOTAL: out << "TOTAL " << n.value << " "; break;
        case PROGRESS_BYTES: out << "BYTES " << n.value << " "; break;
        case RESET: out << "reset "; break;
        default: out << "code " << n.code << " "; break;
        }
    }
    return out.str();
}

std::vector<Notice> steps(int n, std::vector<Notice> then) {
    std::vector<Notice> out(n, Notice{PROGRESS_STEP, 0});
    out.insert(out.end(), then.begin(), then.end());
    return out;
}

TEST_F(ProgressOnSurface, NoticesGiveTheBarWidthOnScreen) {
    struct Case {
        const char* why;
        int barImageWidth;
        std::vector<Notice> notices;
        int width;          // as the pixels show it, posts aside
        bool posts;         // the separators lie on top
        bool lastUnseen;    // the last notice leaves every pixel as it was
    } cases[] = {
        {"five steps, then half the work: 5 + 500 * 234 / 1000", 239,
         steps(5, {{PROGRESS_TOTAL, 1000}, {PROGRESS_BYTES, 500}}), 122, true, false},
        {"70.43 is truncated, not rounded", 239,
         steps(3, {{PROGRESS_TOTAL, 7}, {PROGRESS_BYTES, 2}}), 70, true, false},
        {"all the work done fills the bar whatever the steps", 239,
         steps(17, {{PROGRESS_TOTAL, 5000}, {PROGRESS_BYTES, 4999}, {PROGRESS_BYTES, 1}}), 239, true, false},
        {"bytes before any total draw no bar but the posts", 239,
         {{PROGRESS_BYTES, 500}}, 0, true, false},
        {"a total of 0 counts as no total", 239,
         {{PROGRESS_TOTAL, 0}, {PROGRESS_BYTES, 500}}, 0, true, false},
        {"one step draws one pixel", 239, steps(1, {}), 1, true, false},
        {"more received than the total is clipped to the image", 239,
         steps(2, {{PROGRESS_TOTAL, 100}, {PROGRESS_BYTES, 150}}), 239, true, false},
        {"an image wider than the window is clipped at the window's edge", 300,
         {{PROGRESS_TOTAL, 100}, {PROGRESS_BYTES, 200}}, 270 - kBarX, true, false},
        {"a stray step after a reset draws one pixel", 239,
         steps(4, {{PROGRESS_TOTAL, 100}, {PROGRESS_BYTES, 50}, {RESET, 0}, {PROGRESS_STEP, 0}}), 1, true, false},
        {"stray bytes after a reset draw no bar", 239,
         steps(4, {{PROGRESS_TOTAL, 100}, {PROGRESS_BYTES, 50}, {RESET, 0}, {PROGRESS_BYTES, 300}}), 0, true, false},
        {"the second total changes nothing on screen", 239,
         steps(2, {{PROGRESS_TOTAL, 1000}, {PROGRESS_BYTES, 1000}, {PROGRESS_TOTAL, 1000}}), 239, true, true},
        {"a total alone draws nothing", 239, {{PROGRESS_TOTAL, 1000}}, 0, false, true},
        {"nothing is erased: a narrower width leaves the wider bar", 239,
         {{PROGRESS_TOTAL, 100}, {PROGRESS_BYTES, 80}, {PROGRESS_TOTAL, 100}, {PROGRESS_BYTES, 10}}, 191, true, true},
        {"an unknown code draws nothing", 239, {{7, 123}}, 0, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.why) + ": " + describe(c.notices));
        useBar(c.barImageWidth);
        resetProgress();
        paintBackground();
        std::vector<Uint32> beforeLast;
        for (std::size_t i = 0; i < c.notices.size(); ++i) {
            if (i + 1 == c.notices.size()) beforeLast = allPixels();
            apply(c.notices[i]);
        }
        for (int y = kBarY - 4; y < kBarY + kBarHeight + 4; ++y) {
            std::string why;
            int expected = (y >= kBarY && y < kBarY + kBarHeight) ? c.width : 0;
            int actual = barWidthOnRow(y, &why);
            ASSERT_EQ(actual, expected) << "on row " << y << " " << why;
        }
        EXPECT_EQ(postsShown(), c.posts ? 1 : 0) << "posts: 1 shown, 0 absent, -1 partly";
        EXPECT_EQ(allPixels() == beforeLast, c.lastUnseen) << "whether the last notice changed no pixel";
    }
}

// The event loop applies a run of queued notices and draws once; drawing never erases, so the
// window must end up exactly as drawing after every notice would leave it.
TEST_F(ProgressOnSurface, ABatchDrawnOnceMatchesDrawingEachNotice) {
    const std::vector<Notice> notices = steps(
        6, {{PROGRESS_BYTES, 900},  // listing bytes while no total is known
            {PROGRESS_TOTAL, 4000},
            {PROGRESS_BYTES, 400},
            {PROGRESS_BYTES, 1600},
            {PROGRESS_BYTES, 16384},   // past the total: clipped
            {PROGRESS_TOTAL, 4000},    // the end of a run
            {PROGRESS_BYTES, 100},     // narrower than what is shown
            {PROGRESS_STEP, 0},
            {99, 5}});
    for (const Notice& n : notices) apply(n);
    const std::vector<Uint32> eachDrawn = allPixels();
    const ProgressState eachState = progress;

    resetProgress();
    paintBackground();
    ASSERT_NE(allPixels(), eachDrawn);
    for (const Notice& n : notices) {
        SDL_Event e = userEvent(n);
        ASSERT_EQ(SDL_PushEvent(&e), 0) << SDL_GetError();
    }
    // The video driver may queue window events of its own; dispatching them changes nothing.
    SDL_Event event;
    for (int i = 0; i < 1000 && SDL_PollEvent(&event) == 1; ++i) EXPECT_TRUE(dispatchEvent(event));
    SDL_Event left;
    ASSERT_EQ(SDL_PeepEvents(&left, 1, SDL_PEEKEVENT, SDL_EVENTMASK(SDL_USEREVENT)), 0);

    EXPECT_EQ(progress.steps, eachState.steps);
    EXPECT_EQ(progress.received, eachState.received);
    EXPECT_EQ(progress.total, eachState.total);
    std::string why;
    EXPECT_EQ(barWidthOnRow(kBarRow, &why), 239) << why;
    EXPECT_TRUE(allPixels() == eachDrawn) << "the batch left other pixels than drawing per notice";
}

}  // namespace

namespace {

// Update released over its region: with Shift held it puts the release before back (the loop's
// onRestore) and starts no update; without, it is a plain Update and never a restore.
TEST_F(ProgressOnSurface, ShiftUpdateRestoresAndAPlainUpdateDoesNot) {
    struct Case {
        const char* name;
        SDLMod held;
        int restores;
    };
    const Case cases[] = {
        {"Shift held", KMOD_LSHIFT, 1},
        {"the right Shift", KMOD_RSHIFT, 1},
        {"no key held", KMOD_NONE, 0},
        {"Ctrl alone", KMOD_LCTRL, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int restores = 0;
        LoopParts parts;
        parts.onRestore = [&] { ++restores; };
        SDL_SetModState(c.held);
        SDL_Event release{};
        release.type = SDL_MOUSEBUTTONUP;
        release.button.button = SDL_BUTTON_LEFT;
        release.button.x = 100;
        release.button.y = 90;
        EXPECT_TRUE(dispatchEvent(release, parts));
        SDL_SetModState(KMOD_NONE);
        EXPECT_EQ(restores, c.restores);
    }
}

}  // namespace

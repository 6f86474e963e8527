// Who takes a release under a staged rollout: the choice on its own, over a table, and the number
// each installation draws once.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "support/temp_dir.h"
#include "update/rollout.h"

namespace {

// Builds the manifest the choice is made on. Version 8 is what the applied column below is
// measured against: 6 and 7 lie behind it, 8 is the release itself and 0 is nothing installed.
// With no previous version given, manifest.previous stays unset, which is how a row names no
// release to fall back to.
Manifest offered(std::optional<int> rollout, std::optional<std::int64_t> previous) {
    Manifest manifest;
    manifest.format = 4;
    manifest.version = 8;
    manifest.rollout = rollout;
    if (previous) manifest.previous = PreviousRelease{*previous, {}, {}};
    return manifest;
}

TEST(Rollout, ChoosesWhatEachInstallationTakes) {
    struct Case {
        const char* name;
        std::optional<int> rollout;
        std::optional<std::int64_t> previous;  // the version the manifest names as the one before
        bool attended;
        std::int64_t applied;
        std::optional<int> draw;
        RolloutTake take;
    };
    // The rows pin the edge of a share: at 10 % the draw 999 is in and 1000 is out, so each
    // percent covers a hundred numbers counted from 0. A press of Update gets in at 1 % without
    // any number, yet not at 0 %.
    const Case cases[] = {
        {"no rollout", std::nullopt, std::nullopt, false, 6, 9999, RolloutTake::Release},
        {"to all", 100, std::nullopt, false, 6, 9999, RolloutTake::Release},
        {"inside", 10, std::nullopt, false, 6, 999, RolloutTake::Release},
        {"just outside", 10, std::nullopt, false, 6, 1000, RolloutTake::Stay},
        {"no number kept counts as outside", 50, std::nullopt, false, 6, std::nullopt, RolloutTake::Stay},
        {"a press of Update", 1, std::nullopt, true, 6, std::nullopt, RolloutTake::Release},
        {"halted for the press too", 0, std::nullopt, true, 6, std::nullopt, RolloutTake::Stay},
        {"halted, the lowest number", 0, std::nullopt, false, 6, 0, RolloutTake::Stay},
        {"outside, older than the one before", 10, 7, false, 6, 5000, RolloutTake::Previous},
        {"halted, older than the one before", 0, 7, true, 6, 0, RolloutTake::Previous},
        {"outside, at the one before", 10, 7, false, 7, 5000, RolloutTake::Stay},
        // Nothing installed yet: staying would leave nothing.
        {"outside, nothing installed", 10, std::nullopt, false, 0, 5000, RolloutTake::Release},
        {"outside, nothing installed, the one before named", 10, 7, false, 0, 5000, RolloutTake::Previous},
        {"at this release already", 10, 7, false, 8, 5000, RolloutTake::Release},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RolloutChoice choice = chooseRollout(offered(c.rollout, c.previous), c.attended, c.applied, c.draw);
        EXPECT_EQ(choice.take, c.take);
        // A reason comes with Stay and with Previous alike; only taking the offered release leaves
        // it empty.
        EXPECT_EQ(choice.why.empty(), c.take == RolloutTake::Release) << choice.why;
    }
}

// Widening a rollout only adds installations: each is inside from its own number up.
TEST(Rollout, WideningOnlyAddsInstallations) {
    // Stepping by 7, which has no factor in common with 100, moves the samples through different
    // places within a percent instead of testing the same one each time.
    for (int draw = 0; draw < ROLLOUT_DRAW_RANGE; draw += 7) {
        bool wasInside = false;
        for (int share = 0; share <= 100; ++share) {
            bool inside = chooseRollout(offered(share, std::nullopt), false, 6, draw).take == RolloutTake::Release;
            // Fails just when a draw that was inside at a smaller share is outside at this one;
            // going from outside to inside is allowed.
            ASSERT_TRUE(inside || !wasInside) << "draw " << draw << " left the rollout at " << share << " %";
            wasInside = inside;
        }
        // The last share tried is 100, so each sampled draw has to have come in by then.
        EXPECT_TRUE(wasInside);
    }
}

// Makes a directory current for the life of the object, because rolloutDraw takes no path and the
// tests look for its file by a relative name. Declare it after the TempDir: destruction runs in
// reverse, so the old directory is current again before the TempDir's destructor runs.
struct InDir {
    explicit InDir(const std::filesystem::path& dir) : before(std::filesystem::current_path()) {
        std::filesystem::current_path(dir);
    }
    ~InDir() { std::filesystem::current_path(before); }
    std::filesystem::path before;
};

// Binary mode keeps line ends as they are on disk. A file that does not open reads as an empty
// string.
std::string read(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(Rollout, DrawsOnceAndKeepsTheNumber) {
    TempDir dir;
    InDir in(dir.path());
    // A check draws nothing and writes nothing.
    RolloutDraw looked = rolloutDraw(true);
    EXPECT_FALSE(looked.number.has_value());
    EXPECT_FALSE(std::filesystem::exists(ROLLOUT_DRAW_NAME));
    RolloutDraw first = rolloutDraw(false);
    ASSERT_TRUE(first.number.has_value()) << first.problem;
    EXPECT_TRUE(first.drawnNow);
    // The kept form is exact: decimal digits and one newline, so 42 is stored as "42\n". The junk
    // "7" and "07\n" below differ from it by the missing newline and the leading zero alone.
    EXPECT_EQ(read(ROLLOUT_DRAW_NAME), std::to_string(*first.number) + "\n");
    for (int i = 0; i < 5; ++i) {
        // Even rounds are checks and odd ones are not; both have to return the number already
        // kept.
        RolloutDraw again = rolloutDraw(i % 2 == 0);
        EXPECT_EQ(again.number, first.number);
        EXPECT_FALSE(again.drawnNow);
    }
    // What this program did not write is drawn again.
    for (const char* junk : {"12345\n", "-1\n", "7", "07\n", "", "a number\n"}) {
        SCOPED_TRACE(junk);
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before rolloutDraw reads it.
        std::ofstream(ROLLOUT_DRAW_NAME, std::ios::binary | std::ios::trunc) << junk;
        RolloutDraw redrawn = rolloutDraw(false);
        ASSERT_TRUE(redrawn.number.has_value());
        // The flag is tested and not a changed number, since a new draw may happen to equal an
        // earlier one.
        EXPECT_TRUE(redrawn.drawnNow);
        EXPECT_LT(*redrawn.number, ROLLOUT_DRAW_RANGE);
    }
}

// Real draws, many of them: the share below 10 % of the range is within 1.5 points of 10 % (five
// standard deviations at this count), and the numbers reach both ends.
TEST(Rollout, DrawsEvenly) {
    TempDir dir;
    InDir in(dir.path());
    constexpr int kDraws = 20000;
    // Both extremes start outside the range, so the first draw replaces them.
    int inside = 0, lowest = ROLLOUT_DRAW_RANGE, highest = -1;
    for (int i = 0; i < kDraws; ++i) {
        // Without this, each pass after the first would get the kept number back. On the first
        // pass there is no file, which remove does not treat as an error.
        std::filesystem::remove(ROLLOUT_DRAW_NAME);
        RolloutDraw draw = rolloutDraw(false);
        ASSERT_TRUE(draw.number.has_value()) << draw.problem;
        inside += *draw.number < ROLLOUT_DRAW_RANGE / 10 ? 1 : 0;
        lowest = std::min(lowest, *draw.number);
        highest = std::max(highest, *draw.number);
    }
    // Of 20000 draws about 2000 should fall inside; the tolerance accepts roughly 1700 to 2300.
    EXPECT_NEAR(static_cast<double>(inside) / kDraws, 0.10, 0.015);
    EXPECT_LT(lowest, 50);
    EXPECT_GT(highest, ROLLOUT_DRAW_RANGE - 50);
}

}  // namespace

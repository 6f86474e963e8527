#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "app/console_progress.h"

namespace {

// What `channel` wrote to `file` so far.
std::string written(std::FILE* file) {
    std::fflush(file);
    long end = std::ftell(file);
    std::string text(static_cast<std::size_t>(end), '\0');
    std::rewind(file);
    std::size_t got = std::fread(text.data(), 1, text.size(), file);
    text.resize(got);
    return text;
}

TEST(ConsoleProgress, ATerminalGetsOneLineRewrittenAndOtherStreamsALinePerStep) {
    struct Case {
        const char* why;
        bool terminal;
        std::string expected;
    } cases[] = {
        // A shorter line blanks what the longer one before it leaves; the end blanks the line
        // before the summary takes it.
        {"a terminal", true, "\rComparing files\rDownloading a  \r             \rupd: up to date\n"},
        {"a pipe or a file", false, "Comparing files\nDownloading a\nupd: up to date\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        std::FILE* file = std::tmpfile();
        ASSERT_NE(file, nullptr);
        ConsoleProgress progress(file, c.terminal);
        progress.caption("Comparing files");
        progress.caption("Downloading a");
        progress.finish("upd: up to date");
        EXPECT_EQ(written(file), c.expected);
        std::fclose(file);
    }
}

TEST(ConsoleProgress, TheLineSaysTheShareOfTheWorkDone) {
    struct Case {
        const char* why;
        std::int64_t total;
        std::int64_t received;
        std::string expected;
    } cases[] = {
        {"no total yet: the caption alone", 0, 500, "Downloading a"},
        {"a quarter", 200, 50, "Downloading a  25%"},
        // The units are the survey's: more may arrive than it counted (a file grown since).
        {"more than the total", 200, 900, "Downloading a  100%"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        std::FILE* file = std::tmpfile();
        ASSERT_NE(file, nullptr);
        ConsoleProgress progress(file, false);
        progress.caption("Downloading a");
        if (c.total > 0) progress.notice(PROGRESS_TOTAL, c.total);
        progress.notice(PROGRESS_BYTES, c.received);
        EXPECT_EQ(progress.line(), c.expected);
        std::fclose(file);
    }
}

}  // namespace

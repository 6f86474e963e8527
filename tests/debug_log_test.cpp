#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include "shell/debug_log.h"
#include "support/temp_dir.h"

namespace {

TEST(DebugLog, WritesWholeLinesAndEmptiesAnOldLog) {
    TempDir dir;
    writeFile(dir / "debug.log", "a line from the run before\n");
    openLog(dir / "debug.log");
    logLine("SDL initialized");
    // Reaches the file at once, before the log is closed.
    EXPECT_EQ(readFile(dir / "debug.log"), "SDL initialized\n");
    closeLog();
}

TEST(DebugLog, LinesOfTwoThreadsDoNotMix) {
    TempDir dir;
    openLog(dir / "debug.log");
    const std::string a(300, 'a'), b(300, 'b');
    auto writer = [](const std::string& text) {
        for (int i = 0; i < 500; ++i) logLine(text);
    };
    std::thread first(writer, a), second(writer, b);
    first.join();
    second.join();
    closeLog();
    std::istringstream lines(readFile(dir / "debug.log"));
    int count = 0;
    for (std::string line; std::getline(lines, line); ++count) {
        ASSERT_TRUE(line == a || line == b) << "mixed line: " << line.substr(0, 80);
    }
    EXPECT_EQ(count, 1000);
}

TEST(DebugLog, WithoutALogFileNothingBreaks) {
    openLog("/nonexistent-dir/debug.log");
    logLine("goes nowhere");
    closeLog();
}

TEST(MaskUrl, HidesOnlyThePassword) {
    struct Case {
        std::string url, expected;
        const char* why;
    } cases[] = {
        {"ftp://user:secret@host/pub/", "ftp://user:***@host/pub/", "password replaced"},
        {"ftp://user@host/pub/", "ftp://user@host/pub/", "no password, nothing to hide"},
        {"ftp://host/pub/a@b:c", "ftp://host/pub/a@b:c", "an @ in the path is no login"},
        {"ftp://127.0.0.1:2121/x/", "ftp://127.0.0.1:2121/x/", "a port is no password"},
        {"ftps://u:p:q@host/", "ftps://u:***@host/", "a colon inside the password"},
        // Every scheme host.ini may name hides it alike: clear text, explicit and implicit TLS.
        {"ftpes://user:secret@host/pub/", "ftpes://user:***@host/pub/", "explicit TLS"},
        {"ftps://user:secret@host:990/pub/", "ftps://user:***@host:990/pub/", "implicit TLS, with a port"},
        {"FTPES://user:secret@host/", "FTPES://user:***@host/", "a scheme in capitals"},
        {"not a url", "not a url", "left alone"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(maskUrl(c.url), c.expected);
    }
}

}  // namespace

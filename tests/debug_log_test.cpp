#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>

#include "shell/debug_log.h"
#include "support/line_end.h"
#include "support/temp_dir.h"

namespace {

TEST(DebugLog, WritesWholeLinesAndEmptiesAnOldLog) {
    TempDir dir;
    writeFile(dir / "debug.log", "a line from the run before\n");
    openLog(dir / "debug.log");
    logLine("SDL initialized");
    // Reaches the file at once, before the log is closed.
    EXPECT_EQ(readFile(dir / "debug.log"), std::string("SDL initialized") + kLogLineEnd);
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
    std::string text = readFile(dir / "debug.log");
    int count = 0;
    for (std::size_t start = 0; start < text.size(); ++count) {
        std::size_t end = text.find(kLogLineEnd, start);
        ASSERT_NE(end, std::string::npos) << "a line without its line end at " << start;
        std::string line = text.substr(start, end - start);
        ASSERT_TRUE(line == a || line == b) << "mixed line: " << line.substr(0, 80);
        start = end + std::strlen(kLogLineEnd);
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
        {"not a url", "not a url", "left alone"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(maskUrl(c.url), c.expected);
    }
}

}  // namespace

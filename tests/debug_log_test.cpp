#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/debug_log.h"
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

std::vector<std::string> entriesOf(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir))
        names.push_back(entry.path().lexically_relative(dir).string());
    std::sort(names.begin(), names.end());
    return names;
}

// Several threads log at once, as the window and the worker do; false if any of them has not
// returned within the time.
bool logFromThreads(int threads, int lines, std::chrono::seconds limit) {
    std::atomic<int> finished{0};
    std::vector<std::thread> writers;
    for (int t = 0; t < threads; ++t) {
        writers.emplace_back([&finished, lines] {
            for (int i = 0; i < lines; ++i) logLine("goes nowhere");
            ++finished;
        });
    }
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (finished < threads && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    bool allReturned = finished == threads;
    for (std::thread& writer : writers) {
        // A writer stuck in logLine cannot be joined; the test fails instead of hanging.
        if (allReturned) writer.join(); else writer.detach();
    }
    return allReturned;
}

TEST(DebugLog, WithoutALogFileTheProgramGoesOnAndWritesNothingElsewhere) {
    struct Case {
        const char* why;
        const char* logName;
        void (*prepare)(const TempDir&);
    } cases[] = {
        {"the log's directory is missing", "no-such-dir/debug.log", [](const TempDir&) {}},
        {"a directory stands where the log would be", "debug.log",
         [](const TempDir& d) { std::filesystem::create_directory(d / "debug.log"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        TempDir dir, earlier;
        // A log of an earlier open must not receive what this one cannot take.
        openLog(earlier / "debug.log");
        logLine("the earlier log");
        closeLog();
        c.prepare(dir);
        const std::vector<std::string> before = entriesOf(dir.path());
        // Relative names are resolved here, so a fallback to the current directory would show.
        ScopedCurrentDir inside(dir.path());
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();

        openLog(dir / c.logName);
        logLine("goes nowhere");
        EXPECT_TRUE(logFromThreads(4, 200, std::chrono::seconds(10))) << "logLine did not return";
        closeLog();

        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(entriesOf(dir.path()), before) << "something was created or removed";
        EXPECT_EQ(readFile(earlier / "debug.log"), std::string("the earlier log") + kLogLineEnd);
    }
}

TEST(DebugLog, KeepsThePreviousLogAsDotOne) {
    struct Case {
        const char* why;
        const char* before;   // debug.log before the start; null: none
        const char* older;    // debug.log.1 before the start; null: none
        const char* expectedOne;  // debug.log.1 afterwards; null: none
    } cases[] = {
        {"a first start keeps nothing", nullptr, nullptr, nullptr},
        {"the previous log moves aside", "yesterday\n", nullptr, "yesterday\n"},
        {"an older kept log gives way to the previous one", "yesterday\n", "the day before\n", "yesterday\n"},
        {"without a previous log the older kept one stays", nullptr, "the day before\n", "the day before\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        TempDir dir;
        if (c.before != nullptr) writeFile(dir / "debug.log", c.before);
        if (c.older != nullptr) writeFile(dir / "debug.log.1", c.older);
        openLog(dir / "debug.log");
        logLine("today");
        closeLog();
        EXPECT_EQ(readFile(dir / "debug.log"), std::string("today") + kLogLineEnd);
        EXPECT_EQ(logFileProblem(), "");
        if (c.expectedOne == nullptr) {
            EXPECT_FALSE(std::filesystem::exists(dir / "debug.log.1"));
        } else {
            EXPECT_EQ(readFile(dir / "debug.log.1"), c.expectedOne);
        }
    }
}

TEST(DebugLog, SaysWhyTheLogCouldNotBeCreated) {
    TempDir dir;
    openLog(dir / "no-such-dir/debug.log");
    EXPECT_NE(logFileProblem(), "");
    closeLog();
    // The next start that can create it clears the reason.
    openLog(dir / "debug.log");
    EXPECT_EQ(logFileProblem(), "");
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

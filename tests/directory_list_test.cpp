// platform::listDirectory on the system the tests run on: names come back as the UTF-8 they were
// made with (on Windows through the wide calls), each with its own kind.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "support/temp_dir.h"

namespace {

using Kind = platform::DirectoryEntry::Kind;

// Through the program's own call, which names files in UTF-8 on every system.
void makeFile(const std::string& path, const std::string& content) {
    std::FILE* file = platform::openFile(path, "wb");
    ASSERT_NE(file, nullptr) << path;
    std::fwrite(content.data(), 1, content.size(), file);
    std::fclose(file);
}

TEST(DirectoryList, GivesEveryEntryWithItsKindAndItsUtf8Name) {
    TempDir dir;
    // "é" and "中" take two and three bytes in UTF-8: a name passed through a narrow code page
    // comes back as other bytes, or not at all.
    const std::string accented = "r\xc3\xa9sum\xc3\xa9.txt";
    const std::string wide = "\xe4\xb8\xad";
    makeFile(dir / accented, "a");
    makeFile(dir / "plain.bin", "b");
    ASSERT_TRUE(platform::makeDir(dir / wide));
    makeFile(dir / (wide + "/inner.txt"), "c");

    struct Case {
        const char* why;
        std::string directory;
        std::vector<std::pair<std::string, Kind>> entries;  // by name
    } cases[] = {
        {"files and a directory", dir.path(), {{"plain.bin", Kind::File}, {accented, Kind::File}, {wide, Kind::Directory}}},
        {"a directory named in UTF-8", dir / wide, {{"inner.txt", Kind::File}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        std::string error;
        auto listed = platform::listDirectory(c.directory, error);
        ASSERT_TRUE(listed.has_value()) << error;
        std::vector<std::pair<std::string, Kind>> got;
        for (const platform::DirectoryEntry& entry : *listed) got.emplace_back(entry.name, entry.kind);
        std::sort(got.begin(), got.end());
        auto expected = c.entries;
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(got, expected);
    }
}

TEST(DirectoryList, SaysWhyADirectoryCannotBeListed) {
    TempDir dir;
    makeFile(dir / "file.txt", "not a directory");
    for (const std::string& name : {dir / "missing", dir / "file.txt"}) {
        SCOPED_TRACE(name);
        std::string error;
        EXPECT_FALSE(platform::listDirectory(name, error).has_value());
        EXPECT_EQ(error.rfind("list(" + name + "): ", 0), 0u) << error;
        EXPECT_GT(error.size(), ("list(" + name + "): ").size()) << error;
    }
}

}  // namespace

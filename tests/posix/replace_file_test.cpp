/*
 * Checks platform::replaceFile against a real file system: each test prepares a temporary
 * directory, makes it current, replaces a file by its bare name and then looks at what is on the
 * disk. An empty string returned means success, anything else is the error text. A refusal must
 * leave the old entry as it was.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "platform/platform.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

TEST(ReplaceFile, ReplacesWholeOrNotAtAll) {
    struct Case {
        const char* why;
        void (*prepare)(const TempDir&);
        bool succeeds;
        std::string expected;  // content of "target" afterwards, or "" for a directory
    } cases[] = {
        {"a new file is created", [](const TempDir&) {}, true, "new content"},
        {"an old file is replaced", [](const TempDir& d) { writeFile(d / "target", "old content, longer"); },
         true, "new content"},
        {"a read-only file is left alone",
         [](const TempDir& d) {
             writeFile(d / "target", "protected");
             // A rename over the file needs write permission on the directory only, so mode 0444
             // alone would not stop one.
             chmod((d / "target").c_str(), 0444);
         },
         false, "protected"},
        {"a directory of that name is left alone", [](const TempDir& d) { fs::create_directory(d / "target"); },
         false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        TempDir dir;
        c.prepare(dir);
        ScopedCurrentDir inside(dir.path());
        // The length leaves out the terminating zero: "new content" is 11 bytes.
        std::string error = platform::replaceFile("target", "new content", 11);
        EXPECT_EQ(error.empty(), c.succeeds) << error;
        if (c.expected.empty())
            EXPECT_TRUE(fs::is_directory(dir / "target"));
        else
            EXPECT_EQ(readFile(dir / "target"), c.expected);
        // No temporary file is left behind either way.
        int entries = 0;
        for ([[maybe_unused]] auto& e : fs::directory_iterator(dir.path())) ++entries;
        // The one entry is "target" itself, whether created, replaced or refused.
        EXPECT_EQ(entries, 1);
    }
}

TEST(ReplaceFile, KeepsTheOldFilesPermissions) {
    TempDir dir;
    writeFile(dir / "tool.sh", "#!/bin/sh\n");
    // An unusual mode, so that a new file's default permissions cannot match it by chance.
    chmod((dir / "tool.sh").c_str(), 0751);
    ScopedCurrentDir inside(dir.path());
    ASSERT_EQ(platform::replaceFile("tool.sh", "#!/bin/sh\necho\n", 15), "");
    struct stat st{};
    ASSERT_EQ(stat("tool.sh", &st), 0);
    // The mask drops the file type bits but keeps setuid, setgid and sticky.
    EXPECT_EQ(st.st_mode & 07777, 0751u);
}

TEST(ReplaceFile, DoesNotWriteThroughALink) {
    TempDir dir, elsewhere;
    writeFile(elsewhere / "victim", "must stay");
    fs::create_symlink(elsewhere / "victim", dir / "target");
    ScopedCurrentDir inside(dir.path());
    ASSERT_EQ(platform::replaceFile("target", "new content", 11), "");
    EXPECT_EQ(readFile(elsewhere / "victim"), "must stay");
    EXPECT_FALSE(fs::is_symlink(dir / "target"));
    EXPECT_EQ(readFile(dir / "target"), "new content");
}

}  // namespace

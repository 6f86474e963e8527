#include <gtest/gtest.h>

#include <filesystem>

#include "platform/platform.h"
#include "shell/program_dir.h"
#include "support/temp_dir.h"

namespace {

// `path` with each "/" written as the platform's separator.
std::string native(std::string path) {
    for (char& c : path) {
        if (c == '/') c = platform::kSeparator;
    }
    return path;
}

TEST(FindProgramDir, IsAbsoluteAndEndsInTheSeparator) {
    TempDir dir;
    std::filesystem::create_directories(dir / "apps/upd");
    std::string root = std::filesystem::canonical(dir.path()).string();
    std::string exeDir = platform::absolutePath(std::filesystem::path(platform::executablePath()).parent_path().string());
    ScopedCurrentDir inside(root);
    std::string expected = root + native("/apps/upd/");
    struct Case {
        std::string argv0;
        std::string expected;
        const char* why;
    } cases[] = {
        {root + "/apps/upd/upd", expected, "absolute path"},
        {"apps/upd/upd", expected, "relative path made absolute at start-up"},
        {"./apps/upd/upd", expected, "dot-relative path"},
        {"upd", exeDir + platform::kSeparator, "bare name: the executable's own directory"},
#ifdef _WIN32
        {root + "\\apps\\upd\\upd.exe", expected, "Windows' own separator"},
        {"apps\\upd/upd.exe", expected, "both separators: the last one counts"},
        {"apps/upd\\upd.exe", expected, "both separators the other way round"},
#endif
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(findProgramDir(c.argv0.c_str()), c.expected) << "argv[0] = " << c.argv0;
    }
}

TEST(FindProgramDir, StaysValidAfterTheCurrentDirectoryMoves) {
    TempDir dir;
    std::filesystem::create_directories(dir / "app/deep/er");
    std::string programDir;
    {
        ScopedCurrentDir inside(dir.path());
        programDir = findProgramDir("app/upd");
    }
    ScopedCurrentDir deep(dir / "app/deep/er");
    ASSERT_TRUE(platform::changeDir(programDir));
    EXPECT_EQ(std::filesystem::canonical(std::filesystem::current_path()),
              std::filesystem::canonical(dir / "app"));
}

}  // namespace

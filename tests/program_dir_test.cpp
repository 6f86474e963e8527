#include <gtest/gtest.h>

#include <filesystem>

#include "platform/platform.h"
#include "shell/program_dir.h"
#include "support/temp_dir.h"

namespace {

TEST(FindProgramDir, IsAbsoluteAndEndsInTheSeparator) {
    TempDir dir;
    std::filesystem::create_directories(dir / "apps/upd");
    std::string root = std::filesystem::canonical(dir.path()).string();
    // Where CMake puts this test binary, found without the platform calls findProgramDir uses.
    std::string testBinaryDir = std::filesystem::canonical(UPD_BINARY_DIR "/tests").string();
    ScopedCurrentDir inside(root);
    struct Case {
        std::string argv0;
        std::string expected;
        const char* why;
    } cases[] = {
        {root + "/apps/upd/upd", root + "/apps/upd/", "absolute path"},
        {"apps/upd/upd", root + "/apps/upd/", "relative path made absolute at start-up"},
        {"./apps/upd/upd", root + "/apps/upd/", "dot-relative path"},
        {"upd", testBinaryDir + "/", "bare name: the executable's own directory"},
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

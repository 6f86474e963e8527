/*
 * Checks that findProgramDir turns an executable path or an argv[0] into the program's directory,
 * and that platform::lockForLife grants a lock file to one holder. A known executable path decides
 * the answer, and argv[0] counts only when that path is empty. Relative names are resolved against
 * the current directory, so the tests that use them first enter a temporary one.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/platform.h"
#include "base/program_dir.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// `path` with each "/" written as the platform's separator.
std::string native(std::string path) {
    for (char& c : path) {
        if (c == '/') c = platform::kSeparator;
    }
    return path;
}

TEST(FindProgramDir, IsTheRealDirectoryOfTheExecutable) {
    TempDir dir;
    fs::create_directories(dir / "apps/upd");
    fs::create_directories(dir / "home/bin");
    // The expected value is built on this root, so it must be free of links itself: where the
    // temporary directory is reached through one, a resolved result would not match an unresolved
    // root.
    std::string root = fs::canonical(dir.path()).string();
    writeFile(root + "/apps/upd/upd", "the program");
#ifndef _WIN32
    fs::create_symlink(root + "/apps/upd/upd", root + "/home/bin/upd");
    fs::create_directory_symlink(root + "/apps", root + "/linked-apps");
#endif
    ScopedCurrentDir inside(root);
    // The result ends with a separator, so a file name can be appended directly.
    std::string expected = root + native("/apps/upd/");
    struct Case {
        std::string executable;  // what the system says the executable is; "" when it cannot
        std::string argv0;
        std::string expected;
        const char* why;
    } cases[] = {
#ifndef _WIN32
        // Wine has no symbolic links; Windows' own are made only with a privilege.
        {root + "/apps/upd/upd", root + "/home/bin/upd", expected,
         "started through a link elsewhere: the executable's directory, not the link's"},
        {root + "/linked-apps/upd/upd", "upd", expected, "a linked directory on the way is resolved"},
        {"", "home/bin/upd", expected, "no executable known: argv[0] a link, resolved"},
#else
        {root + "\\apps\\upd\\upd.exe", "upd", expected, "Windows' own separator"},
        {"", "apps\\upd/upd.exe", expected, "both separators: the last one counts"},
        {"", "apps/upd\\upd.exe", expected, "both separators the other way round"},
#endif
        {"", root + "/apps/upd/upd", expected, "no executable known: an absolute argv[0]"},
        {"", "apps/upd/upd", expected, "no executable known: a relative argv[0] made absolute"},
        {"", "./apps/upd/upd", expected, "no executable known: a dot-relative argv[0]"},
        {"", "upd", "", "no executable known and a bare name: no directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(findProgramDir(c.executable, c.argv0.c_str()), c.expected)
            << "executable = " << c.executable << ", argv[0] = " << c.argv0;
    }
}

TEST(FindProgramDir, TheRunningProgramFindsItsOwnDirectory) {
    // parent_path() drops the separator at the end, so the comparison below adds it again. The
    // argv[0] there names a directory that plays no part, because the executable is known.
    std::string exeDir = fs::canonical(fs::path(platform::executablePath()).parent_path()).string();
    EXPECT_EQ(findProgramDir(platform::executablePath(), "somewhere/else/upd"), exeDir + platform::kSeparator);
}

TEST(FindProgramDir, StaysValidAfterTheCurrentDirectoryMoves) {
    TempDir dir;
    fs::create_directories(dir / "app/deep/er");
    std::string programDir;
    {
        ScopedCurrentDir inside(dir.path());
        // The name is relative to the temporary directory, and the answer must be absolute before
        // this block ends. A result such as "app/" would later be looked up below app/deep/er, and
        // changeDir would fail.
        programDir = findProgramDir("", "app/upd");
    }
    ScopedCurrentDir deep(dir / "app/deep/er");
    ASSERT_TRUE(platform::changeDir(programDir));
    EXPECT_EQ(fs::canonical(fs::current_path()), fs::canonical(dir / "app"));
}

TEST(LockForLife, OneHolderAtATime) {
    TempDir dir;
    ScopedCurrentDir inside(dir.path());
    // A second lock on the same file, even from this process, finds the first.
    EXPECT_EQ(platform::lockForLife("held.lock"), platform::LockResult::Held);
    // lockForLife returns a result and no handle, so nothing here could release the first lock
    // between the two calls.
    EXPECT_EQ(platform::lockForLife("held.lock"), platform::LockResult::HeldElsewhere);
    // Locks are kept per file: holding one name does not block another.
    EXPECT_EQ(platform::lockForLife("other.lock"), platform::LockResult::Held);
    EXPECT_EQ(readFile(dir / "held.lock"), "") << "the lock file is never written";
}

}  // namespace

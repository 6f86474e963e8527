// The Windows platform layer where it differs from POSIX: which program a bare name starts, the
// error a failure reports, files in use replaced, and the post-install script's private copy.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

std::string systemDir() {
    char buffer[MAX_PATH];
    UINT n = GetSystemDirectoryA(buffer, sizeof buffer);
    return std::string(buffer, n);
}

// Waits at most `ms` for `condition`; whether it came true.
template <typename Condition>
bool waitFor(Condition condition, int ms) {
    for (int waited = 0; waited < ms; waited += 20) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return condition();
}

std::vector<std::string> scriptCopies() {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(fs::temp_directory_path())) {
        std::string name = entry.path().filename().string();
        if (name.rfind("upd-postinstall-", 0) == 0) found.push_back(name);
    }
    return found;
}

TEST(LaunchHidden, ABareNameIsTakenOnlyFromTheSystemDirectory) {
    TempDir dir;
    ScopedCurrentDir inside(dir.path());
    // A program of that name in the current directory, as an update could have put it there.
    fs::copy_file(systemDir() + "\\hostname.exe", dir / "updprobe.exe");
    struct Case {
        const char* program;
        bool launched;
        const char* why;
    } cases[] = {
        {"hostname", true, "a system program by its bare name"},
        {"hostname.exe", true, "with its extension"},
        {"updprobe", false, "only in the current directory: not looked for there"},
        {"no-such-program", false, "nowhere: an error, and no message box to wait for"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        auto started = std::chrono::steady_clock::now();
        platform::Process process = platform::launchHidden(c.program, "");
        EXPECT_EQ(process.launched, c.launched) << c.program;
        if (!process.launched) {
            EXPECT_NE(process.error, "") << c.program;
            EXPECT_NE(platform::lastErrorText(), "") << c.program;
            EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
            continue;
        }
        ASSERT_EQ(platform::waitProcess(process, 20000), platform::WaitResult::Ended);
        EXPECT_EQ(process.status, 0);
    }
}

TEST(LastErrorText, NamesTheFailureThatCameLast) {
    TempDir dir;
    ScopedCurrentDir inside(dir.path());
    const std::string noSuchFile = std::strerror(ENOENT);
    // What Windows says of the failed SetCurrentDirectory below.
    ASSERT_FALSE(platform::changeDir("no-such-dir"));
    const std::string windowsText = platform::lastErrorText();
    ASSERT_NE(windowsText, "");
    ASSERT_NE(windowsText, noSuchFile);

    struct Case {
        bool (*fail)();
        std::string expected;
        const char* why;
    } cases[] = {
        {[] { return std::fopen("missing.txt", "rb") == nullptr; }, noSuchFile,
         "a C runtime call: its errno, not the Win32 error before it"},
        {[] { return !platform::changeDir("no-such-dir"); }, windowsText,
         "a Win32 call after a C runtime failure: its own error"},
        {[] { return !platform::isDirectory("x") && !platform::changeDir("no-such-dir"); }, windowsText,
         "the same again, with a call in between that failed without an error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        ASSERT_TRUE(c.fail());
        EXPECT_EQ(platform::lastErrorText(), c.expected);
    }
}

TEST(ReplaceInUse, ALoadedImageIsSetAsideAndReplaced) {
    TempDir dir;
    ScopedCurrentDir inside(dir.path());
    ASSERT_EQ(platform::openTemporaryJournal("upd.journal").problem, "");
    // Named like a file set aside, but no replacement's: it stays, and its name is passed over.
    writeFile(dir / "held.exe.upd-old", "someone else's");
    fs::copy_file(systemDir() + "\\hostname.exe", dir / "held.exe");
    // Mapped as an image, the way a running program and its DLLs are.
    HMODULE held = LoadLibraryExA((dir / "held.exe").c_str(), nullptr, DONT_RESOLVE_DLL_REFERENCES);
    ASSERT_NE(held, nullptr);
    writeFile(dir / "other.exe", "other");
    ASSERT_FALSE(MoveFileExA("other.exe", "held.exe", MOVEFILE_REPLACE_EXISTING)) << "not in use after all";
    fs::remove(dir / "other.exe");
    const std::string fresh = pattern(5000, 1);
    EXPECT_EQ(platform::replaceFile("held.exe", fresh.data(), fresh.size()), "");
    EXPECT_EQ(readFile(dir / "held.exe"), fresh);

    FreeLibrary(held);
    // The next start.
    platform::JournalOpening opening = platform::openTemporaryJournal("upd.journal");
    platform::closeTemporaryJournal();
    EXPECT_EQ(opening.removedSetAside, std::vector<std::string>{"held.exe.1.upd-old"});
    EXPECT_EQ(opening.failed, std::vector<std::string>{});
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(dir.path())) left.push_back(entry.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"held.exe", "held.exe.upd-old", "upd.journal"}))
        << "what was set aside is gone at the next start, and only that";
    EXPECT_EQ(readFile(dir / "held.exe.upd-old"), "someone else's");
}

// Copies are looked for by the name of this program's copies only, so other tests' copies (which
// may run at the same time) are left alone.
std::vector<std::string> copiesNamed(const std::string& marker) {
    std::vector<std::string> found;
    for (const std::string& name : scriptCopies()) {
        if (readFile((fs::temp_directory_path() / name).string()).find(marker) != std::string::npos)
            found.push_back(name);
    }
    return found;
}

TEST(LaunchScriptText, ThePrivateCopyGoesWhenTheScriptIsDone) {
    TempDir dir;
    ScopedCurrentDir inside(dir.path());
    struct Case {
        const char* end;
        const char* why;
    } cases[] = {
        {"", "a script that returns"},
        {"exit 3\r\n", "one that ends its cmd.exe"},
        {"not-a-command\r\n", "one that fails"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        // Named for this process, so that no copy left by an earlier run passes for this one's.
        std::string marker = "ran-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(++n) + ".txt";
        ASSERT_EQ(platform::launchScriptText("@echo off\r\necho ran> " + marker + "\r\n" + c.end), "");
        ASSERT_TRUE(waitFor([&] { return !readFile(marker).empty(); }, 60000)) << "the script did not run";
        EXPECT_TRUE(waitFor([&] { return copiesNamed(marker).empty(); }, 30000));
    }
}

TEST(RemoveLeftovers, TakesOnlyScriptCopiesADayOld) {
    struct Case {
        const char* name;
        int hoursOld;
        bool removed;
        const char* why;
    } cases[] = {
        {"upd-postinstall-1-1.bat", 25, true, "its cmd.exe was ended long ago"},
        {"upd-postinstall-1-2.bat", 1, false, "a script may still run from it"},
        {"upd-other-1.bat", 25, false, "not a copy of this program's"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        std::string path = (fs::temp_directory_path() / c.name).string();
        writeFile(path, "rem\r\n");
        HANDLE file = CreateFileA(path.c_str(), FILE_WRITE_ATTRIBUTES, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(file, INVALID_HANDLE_VALUE);
        FILETIME now;
        GetSystemTimeAsFileTime(&now);
        ULONGLONG then = ((static_cast<ULONGLONG>(now.dwHighDateTime) << 32) | now.dwLowDateTime) -
                         static_cast<ULONGLONG>(c.hoursOld) * 60 * 60 * 10000000;
        FILETIME old{static_cast<DWORD>(then), static_cast<DWORD>(then >> 32)};
        ASSERT_TRUE(SetFileTime(file, nullptr, nullptr, &old));
        CloseHandle(file);
        platform::removeLeftovers();
        EXPECT_EQ(!fs::exists(path), c.removed) << c.name;
        fs::remove(path);
    }
}

}  // namespace

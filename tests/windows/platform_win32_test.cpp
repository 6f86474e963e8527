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
#include <optional>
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

// A temporary kept after a stop is closed, left by the next start, and opened again to go on at
// its end: the bytes written before and after meet in the file put in place.
TEST(KeptPart, AKeptTemporaryIsResumedAfterANewStart) {
    TempDir dir;
    ScopedCurrentDir inside(dir.path());
    fs::create_directory(dir / "data");
    ASSERT_EQ(platform::openTemporaryJournal("upd.journal").problem, "");
    platform::PendingFile first;
    ASSERT_EQ(platform::beginReplacement("data\\big.bin", first), "");
    ASSERT_EQ(platform::appendToReplacement(first, "before|", 7), "");
    const std::string temporary = first.temporaryName;
    ASSERT_EQ(platform::keepReplacement(first, "check"), "");
    // Closed: another handle may open it at once.
    EXPECT_EQ(readFile(temporary), "before|");
    platform::closeTemporaryJournal();

    platform::JournalOpening opening = platform::openTemporaryJournal("upd.journal");
    EXPECT_EQ(opening.removed, std::vector<std::string>{});
    EXPECT_EQ(opening.removedKept, std::vector<std::string>{});
    std::optional<platform::KeptPart> kept = platform::takeKeptPart("data/big.bin");
    ASSERT_TRUE(kept.has_value()) << "not kept for the same file named with another separator";
    EXPECT_EQ(kept->check, "check");
    platform::PendingFile resumed;
    ASSERT_EQ(platform::resumeReplacement("data\\big.bin", *kept, resumed), "");
    ASSERT_EQ(platform::appendToReplacement(resumed, "after", 5), "");
    ASSERT_EQ(platform::finishReplacement(resumed), "");
    platform::closeTemporaryJournal();
    EXPECT_EQ(readFile(dir / "data/big.bin"), "before|after");
    EXPECT_FALSE(fs::exists(temporary));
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

// The content of a script copy, read so that the del that removes it meanwhile still can: a plain
// read shares no deletion, and a del that met it would leave the copy for good.
std::string readSharingDeletion(const fs::path& path) {
    HANDLE file = CreateFileW(path.wstring().c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return {};
    std::string content(64 * 1024, '\0');
    DWORD n = 0;
    if (!ReadFile(file, content.data(), static_cast<DWORD>(content.size()), &n, nullptr)) n = 0;
    CloseHandle(file);
    content.resize(n);
    return content;
}

// Copies are looked for by the name of this program's copies only, so other tests' copies (which
// may run at the same time) are left alone.
std::vector<std::string> copiesNamed(const std::string& marker) {
    std::vector<std::string> found;
    for (const std::string& name : scriptCopies()) {
        if (readSharingDeletion(fs::temp_directory_path() / name).find(marker) != std::string::npos)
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

// The names Windows holds in a directory, as UTF-8, read through the wide call.
std::vector<std::string> namesIn(const std::wstring& directory) {
    std::vector<std::string> names;
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW((directory + L"\\*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return names;
    do {
        std::wstring name = found.cFileName;
        if (name == L"." || name == L"..") continue;
        std::optional<std::string> utf8 = platform::utf8FromUtf16(std::u16string(name.begin(), name.end()));
        names.push_back(utf8 ? *utf8 : "?");
    } while (FindNextFileW(search, &found));
    FindClose(search);
    std::sort(names.begin(), names.end());
    return names;
}

std::wstring wideOf(const std::string& utf8) {
    std::u16string units = platform::utf16FromUtf8(utf8).value();
    return std::wstring(units.begin(), units.end());
}

TEST(WideNames, EveryCallKeepsTheNameAsGiven) {
    TempDir dir;
    ScopedCurrentDir inside(dir.path());
    const std::string folder = "\xC3\xBCn\xC3\xAF" "c\xC3\xB8" "d\xC3\xA9";  // ünïcødé
    const std::string file = "\xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80.txt";   // two CJK letters, an emoji
    ASSERT_TRUE(platform::makeDir(folder)) << platform::lastErrorText();
    EXPECT_TRUE(platform::isDirectory(folder));
    ASSERT_TRUE(platform::changeDir(folder)) << platform::lastErrorText();
    EXPECT_EQ(platform::currentDir(), platform::windowsAbsolutePath("", dir.path()) + "\\" + folder);
    const std::string content = pattern(3000, 7);
    ASSERT_EQ(platform::replaceFile(file, content.data(), content.size()), "");
    EXPECT_EQ(platform::fileSize(file), static_cast<std::int64_t>(content.size()));
    EXPECT_TRUE(platform::fileStamp(file).has_value());
    std::FILE* read = platform::openFile(file, "rb");
    ASSERT_NE(read, nullptr) << platform::lastErrorText();
    std::string back(content.size() + 1, '\0');
    back.resize(std::fread(back.data(), 1, back.size(), read));
    std::fclose(read);
    EXPECT_EQ(back, content);
    // What Windows itself holds: the names as they were given, not their bytes in a code page.
    const std::wstring here = wideOf(platform::windowsAbsolutePath("", dir.path()));
    EXPECT_EQ(namesIn(here), std::vector<std::string>{folder});
    EXPECT_EQ(namesIn(here + L"\\" + wideOf(folder)), std::vector<std::string>{file});
    ASSERT_TRUE(platform::renameFile(file, "\xC3\x85.bin"));
    EXPECT_EQ(namesIn(here + L"\\" + wideOf(folder)), std::vector<std::string>{"\xC3\x85.bin"});
    EXPECT_TRUE(platform::removeFile("\xC3\x85.bin"));
    ASSERT_TRUE(platform::changeDir(".."));
    EXPECT_EQ(platform::currentDir(), platform::windowsAbsolutePath("", dir.path()));
    // A name that is not UTF-8 reaches no file at all.
    EXPECT_FALSE(platform::makeDir("caf\xE9"));
    EXPECT_EQ(namesIn(here), std::vector<std::string>{folder});
}

// Removes a tree that std::filesystem cannot reach, deepest first, through the long form.
class DeepTree {
public:
    DeepTree(std::string top, std::vector<std::string> levels) : top_(std::move(top)), levels_(std::move(levels)) {}
    ~DeepTree() {
        for (std::size_t depth = levels_.size(); depth > 0; --depth) {
            std::string path = "\\\\?\\" + top_;
            for (std::size_t i = 0; i < depth; ++i) path += "\\" + levels_[i];
            DeleteFileW(wideOf(path + "\\file.bin").c_str());
            RemoveDirectoryW(wideOf(path).c_str());
        }
    }
    DeepTree(const DeepTree&) = delete;
    DeepTree& operator=(const DeepTree&) = delete;

private:
    std::string top_;
    std::vector<std::string> levels_;
};

TEST(WideNames, PathsPastMaxPathAreWrittenAndRead) {
    TempDir dir;
    ScopedCurrentDir inside(dir.path());
    // Six directories of 50 characters: every path below the third passes MAX_PATH.
    std::vector<std::string> levels;
    for (int i = 0; i < 6; ++i) levels.push_back(std::string(49, static_cast<char>('a' + i)) + "\xC3\xA9");
    DeepTree cleanup(platform::windowsAbsolutePath("", dir.path()), levels);
    // Every level named by its path from the top, as the walk names it.
    std::string relative;
    for (const std::string& level : levels) {
        ASSERT_TRUE(platform::makeDir(relative + level)) << relative << ": " << platform::lastErrorText();
        relative += level + "\\";
    }
    const std::string top = platform::windowsAbsolutePath("", dir.path());
    ASSERT_GT(top.size() + relative.size(), 300u);
    const std::string content = pattern(70000, 3);
    ASSERT_EQ(platform::replaceFile(relative + "file.bin", content.data(), content.size()), "");
    EXPECT_EQ(platform::fileSize(relative + "file.bin"), static_cast<std::int64_t>(content.size()));
    // A streamed replacement, over the file just written.
    platform::PendingFile pending;
    ASSERT_EQ(platform::beginReplacement(relative + "file.bin", pending), "");
    ASSERT_EQ(platform::appendToReplacement(pending, "new", 3), "");
    ASSERT_EQ(platform::finishReplacement(pending), "");
    EXPECT_EQ(platform::fileSize(relative + "file.bin"), 3);
    // A program cannot be started this deep: refused with a reason, never started elsewhere.
    platform::Process process = platform::launchHidden("cmd.exe", "/c exit", nullptr, relative);
    EXPECT_FALSE(process.launched);
    EXPECT_NE(process.error, "");
    // Nor can the process's own directory go there; it stays where it was.
    EXPECT_FALSE(platform::changeDir(relative));
    EXPECT_EQ(platform::currentDir(), top);
    // The same file from the top, by its relative path with either separator, and by its absolute
    // one as Windows' own calls see it.
    std::string slashes = relative;
    std::replace(slashes.begin(), slashes.end(), '\\', '/');
    EXPECT_EQ(platform::fileSize(relative + "file.bin"), 3);
    EXPECT_EQ(platform::fileSize(slashes + "file.bin"), 3);
    std::wstring extended = wideOf("\\\\?\\" + top + "\\" + relative + "file.bin");
    EXPECT_NE(GetFileAttributesW(extended.c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_TRUE(platform::removeFile(relative + "file.bin"));
    EXPECT_EQ(GetFileAttributesW(extended.c_str()), INVALID_FILE_ATTRIBUTES);
}

TEST(WideNames, AProgramStartsInADirectoryOutsideAscii) {
    TempDir dir;
    ScopedCurrentDir inside(dir.path());
    const std::string folder = "\xD0\xBF\xD0\xB0\xD0\xBF\xD0\xBA\xD0\xB0";  // Cyrillic
    ASSERT_TRUE(platform::makeDir(folder));
    const std::string here = platform::currentDir();
    platform::Process process = platform::launchHidden("cmd.exe", "/c type nul > mark.txt", nullptr, folder);
    ASSERT_TRUE(process.launched) << process.error;
    platform::WaitResult result = platform::WaitResult::Running;
    for (int i = 0; i < 300 && result == platform::WaitResult::Running; ++i) result = platform::waitProcess(process, 100);
    EXPECT_EQ(result, platform::WaitResult::Ended);
    EXPECT_TRUE(platform::fileSize(folder + "\\mark.txt").has_value()) << "cmd.exe ran somewhere else";
    EXPECT_EQ(platform::currentDir(), here) << "the launch moved this process's directory";
}

TEST(WideNames, NamesEqualUnderWindowsCaseRules) {
    struct Case {
        const char* a;
        const char* b;
        bool same;
        const char* why;
    } cases[] = {
        {"README.txt", "readme.txt", true, "ASCII case"},
        {"\xC3\x84rger.txt", "\xC3\xA4rger.txt", true, "A-umlaut and a-umlaut"},
        {"\xCE\xA3\xCE\xB1", "\xCF\x83\xCE\xB1", true, "Greek capital and small sigma"},
        {"\xD0\x96", "\xD0\xB6", true, "Cyrillic zhe"},
        {"stra\xC3\x9F" "e", "STRASSE", false, "sharp s is one letter, never two"},
        {"a\xC3\xA9", "ae\xCC\x81", false, "composed and decomposed forms are different names"},
        {"a.txt", "b.txt", false, "different names"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(platform::sameName(c.a, c.b), c.same);
        EXPECT_EQ(platform::nameKey(c.a) == platform::nameKey(c.b), c.same);
    }
    // And as the file system itself has it: the second name opens the first's file.
    TempDir dir;
    ScopedCurrentDir inside(dir.path());
    ASSERT_EQ(platform::replaceFile("\xC3\x84rger.txt", "x", 1), "");
    EXPECT_EQ(platform::fileSize("\xC3\xA4rger.txt"), 1);
}

}  // namespace

// Windows implementation of the platform layer.
#include "platform/platform.h"

#include <windows.h>
#include <shellapi.h>
#include <direct.h>
#include <io.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace platform {

const char kSeparator = '\\';

namespace {

// The last Win32 error of a failed call on this thread. errno is cleared with it, so that a C
// runtime call failing afterwards (which sets errno) is reported with its own error instead.
thread_local DWORD lastError = 0;

void remember() {
    lastError = GetLastError();
    errno = 0;
}

// Windows' own directory (System32), without a trailing separator; empty when it cannot be had.
std::string systemDir() {
    char buffer[MAX_PATH];
    UINT n = GetSystemDirectoryA(buffer, sizeof buffer);
    if (n == 0 || n >= sizeof buffer) {
        remember();
        return {};
    }
    return std::string(buffer, n);
}

// A bare program name stands for the program of that name in the system directory. Windows' own
// lookup would try the program's directory and the current one first, and both are filled from
// the update server.
std::string systemProgram(const std::string& program) {
    if (program.find_first_of("\\/:") != std::string::npos) return program;
    std::string dir = systemDir();
    if (dir.empty()) return {};
    std::string path = dir + "\\" + program;
    if (path.size() < 4 || _stricmp(path.c_str() + path.size() - 4, ".exe") != 0) path += ".exe";
    return path;
}

// Starts `file` hidden with `parameters` in the current directory. SEE_MASK_FLAG_NO_UI: a failure
// comes back as an error code instead of a message box that would block this thread until someone
// dismissed it.
HANDLE shellStart(const std::string& file, const std::string& parameters) {
    SHELLEXECUTEINFOA info{};
    info.cbSize = sizeof info;
    info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_FLAG_NO_UI | SEE_MASK_NOASYNC;
    info.lpVerb = "open";
    info.lpFile = file.c_str();
    info.lpParameters = parameters.c_str();
    info.nShow = SW_HIDE;
    if (!ShellExecuteExA(&info)) {
        remember();
        return nullptr;
    }
    if (info.hProcess == nullptr) {
        // Started through something that gave no process to wait for.
        SetLastError(ERROR_INVALID_HANDLE);
        remember();
    }
    return info.hProcess;
}

}  // namespace

Process launchHidden(const std::string& program, const std::string& parameters) {
    Process process;
    std::string path = systemProgram(program);
    if (path.empty()) return process;
    HANDLE handle = shellStart(path, parameters);
    if (handle == nullptr) return process;
    process.launched = true;
    process.handle = reinterpret_cast<std::intptr_t>(handle);
    return process;
}

WaitResult waitProcess(Process& process, int timeoutMs) {
    if (!process.launched) return WaitResult::Failed;
    if (process.ended) return WaitResult::Ended;
    HANDLE handle = reinterpret_cast<HANDLE>(process.handle);
    DWORD r = WaitForSingleObject(handle, static_cast<DWORD>(timeoutMs));
    if (r == WAIT_TIMEOUT) return WaitResult::Running;
    if (r != WAIT_OBJECT_0) {
        remember();
        return WaitResult::Failed;
    }
    DWORD code = static_cast<DWORD>(-1);
    if (!GetExitCodeProcess(handle, &code)) remember();
    CloseHandle(handle);
    process.ended = true;
    process.status = static_cast<int>(code);
    return WaitResult::Ended;
}

void abandonProcess(Process& process) {
    if (!process.launched || process.ended) return;
    // The process goes on by itself; only our handle to it is let go.
    CloseHandle(reinterpret_cast<HANDLE>(process.handle));
    process.launched = false;
}

namespace {

// Private copies of the post-install script in the temporary directory carry this prefix, so that
// removeLeftovers can find one that was not deleted because its cmd.exe was ended from outside.
constexpr const char* kScriptCopyPrefix = "upd-postinstall-";
// Only a copy older than this is taken for such a one: a younger one may be what a script (of
// this program or another copy of it) is running from.
constexpr ULONGLONG kScriptCopyAge = 24ULL * 60 * 60 * 10000000;  // in 100 ns units

std::string tempDir() {
    char buffer[MAX_PATH];
    DWORD n = GetTempPathA(sizeof buffer, buffer);
    if (n == 0 || n >= sizeof buffer) {
        remember();
        return {};
    }
    return std::string(buffer, n);
}

// A new file, which no one else can have opened, holding exactly `content`.
std::string writeScriptCopy(const std::string& content) {
    std::string dir = tempDir();
    if (dir.empty()) return {};
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string path = dir + kScriptCopyPrefix + std::to_string(GetCurrentProcessId()) + "-" +
                           std::to_string(GetTickCount64() + attempt) + ".bat";
        HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE) {
            remember();
            if (lastError == ERROR_FILE_EXISTS) continue;
            return {};
        }
        DWORD written = 0;
        bool ok = WriteFile(file, content.data(), static_cast<DWORD>(content.size()), &written, nullptr) &&
                  written == content.size();
        if (!ok) remember();
        if (!CloseHandle(file) && ok) {
            remember();
            ok = false;
        }
        if (ok) return path;
        DeleteFileA(path.c_str());
        return {};
    }
    return {};
}

}  // namespace

bool launchScriptText(const std::string& content) {
    // cmd.exe reads a batch file only from disk, and line by line while it runs: the script gets a
    // fresh private copy in the temporary directory, run by an inner cmd.exe, and the outer one
    // deletes the copy once the inner has ended, even through an "exit" in the script.
    std::string script = writeScriptCopy(content);
    if (script.empty()) return false;
    std::string cmd = systemProgram("cmd.exe");
    if (cmd.empty()) {
        DeleteFileA(script.c_str());
        return false;
    }
    // /s: the outer quotes go and the rest runs as it stands; /d: no AutoRun commands first.
    std::string parameters = "/d /s /c \"\"" + cmd + "\" /d /c call \"" + script + "\" & del \"" + script + "\"\"";
    HANDLE process = shellStart(cmd, parameters);
    if (process == nullptr) {
        DWORD error = lastError;
        DeleteFileA(script.c_str());
        lastError = error;
        return false;
    }
    // Not waited for: the script outlives the program.
    CloseHandle(process);
    return true;
}

void showAlert(const std::string& text) {
    std::fprintf(stderr, "Alert: %s\n", text.c_str());
    std::fflush(stderr);
    MessageBoxA(nullptr, text.c_str(), "Alert", MB_OK);
}

void exitFailure() {
    std::exit(-1);
}

bool changeDir(const std::string& path) {
    if (SetCurrentDirectoryA(path.c_str())) return true;
    remember();
    return false;
}

bool makeDir(const std::string& name) {
    if (CreateDirectoryA(name.c_str(), nullptr)) return true;
    remember();
    return lastError == ERROR_ALREADY_EXISTS && isDirectory(name);
}

bool isDirectory(const std::string& name) {
    DWORD attributes = GetFileAttributesA(name.c_str());
    // A junction or directory link is not entered as if it were ours.
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) &&
           !(attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

std::optional<std::int64_t> fileSize(const std::string& name) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExA(name.c_str(), GetFileExInfoStandard, &data)) {
        remember();
        return std::nullopt;
    }
    if (data.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) return std::nullopt;
    return (static_cast<std::int64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

namespace {

// Where a file in use goes when it is replaced: "<name>.upd-old", or "<name>.<n>.upd-old" while an
// earlier one is still in use too.
constexpr const char* kAsideSuffix = ".upd-old";
constexpr int kAsideNames = 10;

// Writes `size` bytes to a new temporary file in the current directory; its name, or "" with
// `error` set.
std::string writeTemporary(const char* data, std::size_t size, std::string& error) {
    char temp[MAX_PATH];
    if (GetTempFileNameA(".", "upd", 0, temp) == 0) {
        remember();
        error = lastErrorText();
        return {};
    }
    errno = 0;
    std::FILE* file = std::fopen(temp, "wb");
    if (file == nullptr) {
        error = std::strerror(errno);
    } else {
        if (size > 0 && std::fwrite(data, 1, size, file) != size) error = std::strerror(errno);
        if (std::fclose(file) != 0 && error.empty()) error = std::strerror(errno);
    }
    if (error.empty()) return temp;
    DeleteFileA(temp);
    return {};
}

// A running program or a loaded DLL cannot be written over, but it can be renamed: the old file
// moves aside (and is deleted at once when it was not really in use, else by removeLeftovers at
// the next start) so that the new one can take its name.
bool moveAsideAndReplace(const std::string& temp, const std::string& name) {
    for (int n = 0; n < kAsideNames; ++n) {
        std::string aside = n == 0 ? name + kAsideSuffix : name + "." + std::to_string(n) + kAsideSuffix;
        // A file set aside by an earlier update that is no longer in use goes first.
        DeleteFileA(aside.c_str());
        if (!MoveFileA(name.c_str(), aside.c_str())) continue;
        if (MoveFileA(temp.c_str(), name.c_str())) {
            DeleteFileA(aside.c_str());
            return true;
        }
        remember();
        DWORD error = lastError;
        MoveFileA(aside.c_str(), name.c_str());
        lastError = error;
        return false;
    }
    return false;
}

}  // namespace

std::string replaceFile(const std::string& name, const char* data, std::size_t size) {
    DWORD attributes = GetFileAttributesA(name.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES) {
        if (attributes & FILE_ATTRIBUTE_DIRECTORY) return "a directory has that name";
        if (attributes & FILE_ATTRIBUTE_READONLY) return "the file is read-only";
    }
    std::string error;
    std::string temp = writeTemporary(data, size, error);
    if (temp.empty()) return error;
    if (MoveFileExA(temp.c_str(), name.c_str(), MOVEFILE_REPLACE_EXISTING)) return "";
    remember();
    DWORD refused = lastError;
    bool inUse = attributes != INVALID_FILE_ATTRIBUTES &&
                 (refused == ERROR_ACCESS_DENIED || refused == ERROR_SHARING_VIOLATION);
    if (inUse && moveAsideAndReplace(temp, name)) return "";
    error = lastErrorText();
    DeleteFileA(temp.c_str());
    return error;
}

namespace {

ULONGLONG ticks(const FILETIME& time) {
    return (static_cast<ULONGLONG>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

}  // namespace

void removeLeftovers() {
    WIN32_FIND_DATAA found;
    HANDLE search = FindFirstFileA((std::string("*") + kAsideSuffix).c_str(), &found);
    if (search != INVALID_HANDLE_VALUE) {
        do {
            // Still in use (a program started from it runs on): it goes at a later start.
            DeleteFileA(found.cFileName);
        } while (FindNextFileA(search, &found));
        FindClose(search);
    }
    std::string dir = tempDir();
    if (dir.empty()) return;
    search = FindFirstFileA((dir + kScriptCopyPrefix + "*.bat").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return;
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    do {
        ULONGLONG written = ticks(found.ftLastWriteTime);
        if (written < ticks(now) && ticks(now) - written > kScriptCopyAge)
            DeleteFileA((dir + found.cFileName).c_str());
    } while (FindNextFileA(search, &found));
    FindClose(search);
}

bool removeFile(const std::string& name) {
    if (DeleteFileA(name.c_str())) return true;
    remember();
    return false;
}

bool renameFile(const std::string& from, const std::string& to) {
    if (MoveFileA(from.c_str(), to.c_str())) return true;
    remember();
    return false;
}

bool isSafeName(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    for (char c : name) {
        unsigned char byte = static_cast<unsigned char>(c);
        // Separators, drive letters and streams (":"), and what Windows names cannot hold.
        if (byte < 0x20 || std::strchr("/\\:*?\"<>|", c) != nullptr) return false;
    }
    // Windows drops a trailing dot or space, so such a name would land on another file.
    if (name.back() == '.' || name.back() == ' ') return false;
    std::string base(name.substr(0, name.find('.')));
    for (char& c : base) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    static const char* const reserved[] = {"CON", "PRN", "AUX", "NUL", "COM1", "COM2", "COM3", "COM4",
                                           "COM5", "COM6", "COM7", "COM8", "COM9", "LPT1", "LPT2", "LPT3",
                                           "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9"};
    for (const char* device : reserved) {
        if (base == device) return false;
    }
    return true;
}

std::string executablePath() {
    std::vector<char> buffer(32768);
    DWORD n = GetModuleFileNameA(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0 || n >= buffer.size()) return {};
    return std::string(buffer.data(), n);
}

std::string absolutePath(const std::string& path) {
    char resolved[MAX_PATH];
    errno = 0;
    if (_fullpath(resolved, path.c_str(), sizeof resolved) == nullptr) return {};
    return resolved;
}

std::string currentDir() {
    char buffer[MAX_PATH];
    errno = 0;
    if (_getcwd(buffer, sizeof buffer) == nullptr) return {};
    std::string dir = buffer;
    // A drive's root is "C:\"; every other directory comes without the separator.
    if (dir.size() > 3 && dir.back() == kSeparator) dir.pop_back();
    return dir;
}

std::string lastErrorText() {
    // A C runtime call that failed after the last Win32 failure set errno: that error is the news.
    if (errno != 0) return std::strerror(errno);
    char* text = nullptr;
    DWORD n = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, lastError, 0, reinterpret_cast<char*>(&text), 0, nullptr);
    std::string message = n > 0 ? std::string(text, n) : "error " + std::to_string(lastError);
    LocalFree(text);
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == '.'))
        message.pop_back();
    return message;
}

}  // namespace platform

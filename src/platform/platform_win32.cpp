// Windows implementation of the platform layer.
#include "platform/platform.h"

#include <winsock2.h>
#include <windows.h>
#include <shellapi.h>
#include <direct.h>
#include <io.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace platform {

const char kSeparator = '\\';

namespace {

DWORD lastError = 0;

void remember() {
    lastError = GetLastError();
}

}  // namespace

Process launchHidden(const std::string& program, const std::string& parameters) {
    SHELLEXECUTEINFOA info{};
    info.cbSize = sizeof info;
    info.fMask = SEE_MASK_NOCLOSEPROCESS;
    info.lpVerb = "open";
    info.lpFile = program.c_str();
    info.lpParameters = parameters.c_str();
    info.nShow = SW_HIDE;
    Process process;
    if (!ShellExecuteExA(&info) || info.hProcess == nullptr) {
        remember();
        return process;
    }
    process.launched = true;
    process.handle = reinterpret_cast<std::intptr_t>(info.hProcess);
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
    DWORD code = 0;
    GetExitCodeProcess(handle, &code);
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

bool launchScriptText(const std::string& content) {
    // cmd.exe reads a batch file only from disk: a fresh copy in the temporary directory, which the
    // name's ".bat" ending lets ShellExecute run.
    char dir[MAX_PATH];
    char temp[MAX_PATH];
    if (GetTempPathA(sizeof dir, dir) == 0 || GetTempFileNameA(dir, "upd", 0, temp) == 0) {
        remember();
        return false;
    }
    std::string script = std::string(temp) + ".bat";
    if (!MoveFileA(temp, script.c_str())) {
        remember();
        DeleteFileA(temp);
        return false;
    }
    std::FILE* file = std::fopen(script.c_str(), "wb");
    bool written = file != nullptr && std::fwrite(content.data(), 1, content.size(), file) == content.size();
    if (file != nullptr && std::fclose(file) != 0) written = false;
    if (!written) {
        DeleteFileA(script.c_str());
        return false;
    }
    SHELLEXECUTEINFOA info{};
    info.cbSize = sizeof info;
    info.lpVerb = "open";
    info.lpFile = script.c_str();
    info.lpParameters = "";
    info.nShow = SW_HIDE;
    if (!ShellExecuteExA(&info)) {
        remember();
        return false;
    }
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
    if (!GetFileAttributesExA(name.c_str(), GetFileExInfoStandard, &data)) return std::nullopt;
    if (data.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) return std::nullopt;
    return (static_cast<std::int64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

std::string beginReplacement(const std::string& name, PendingFile& file) {
    DWORD attributes = GetFileAttributesA(name.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES) {
        if (attributes & FILE_ATTRIBUTE_DIRECTORY) return "a directory has that name";
        if (attributes & FILE_ATTRIBUTE_READONLY) return "the file is read-only";
    }
    // Beside the file, so that the rename that replaces it stays within one directory.
    std::string::size_type separator = name.find_last_of("\\/");
    std::string directory = separator == std::string::npos ? std::string(".") : name.substr(0, separator + 1);
    char temp[MAX_PATH];
    if (GetTempFileNameA(directory.c_str(), "upd", 0, temp) == 0) {
        remember();
        return lastErrorText();
    }
    // Not inherited, so that no program this one starts keeps the file open.
    HANDLE handle = CreateFileA(temp, GENERIC_WRITE, 0, nullptr, TRUNCATE_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        remember();
        std::string error = lastErrorText();
        DeleteFileA(temp);
        return error;
    }
    file.name = name;
    // GetTempFileName gives a path that begins with the directory it was given.
    file.temporaryName = temp;
    file.handle = reinterpret_cast<std::intptr_t>(handle);
    return {};
}

std::string appendToReplacement(PendingFile& file, const char* data, std::size_t size) {
    HANDLE handle = reinterpret_cast<HANDLE>(file.handle);
    while (size > 0) {
        DWORD chunk = size > 0x40000000 ? 0x40000000 : static_cast<DWORD>(size);
        DWORD written = 0;
        if (!WriteFile(handle, data, chunk, &written, nullptr) || written == 0) {
            remember();
            return lastErrorText();
        }
        data += written;
        size -= written;
    }
    return {};
}

std::string restartReplacement(PendingFile& file) {
    HANDLE handle = reinterpret_cast<HANDLE>(file.handle);
    LARGE_INTEGER start{};
    if (!SetFilePointerEx(handle, start, nullptr, FILE_BEGIN) || !SetEndOfFile(handle)) {
        remember();
        return lastErrorText();
    }
    return {};
}

std::string finishReplacement(PendingFile& file) {
    std::string error;
    if (!CloseHandle(reinterpret_cast<HANDLE>(file.handle))) {
        remember();
        error = lastErrorText();
    }
    file.handle = -1;
    if (error.empty() && !MoveFileExA(file.temporaryName.c_str(), file.name.c_str(), MOVEFILE_REPLACE_EXISTING)) {
        remember();
        error = lastErrorText();
    }
    if (!error.empty()) DeleteFileA(file.temporaryName.c_str());
    file.temporaryName.clear();
    return error;
}

void abandonReplacement(PendingFile& file) {
    if (file.handle != -1) CloseHandle(reinterpret_cast<HANDLE>(file.handle));
    file.handle = -1;
    if (!file.temporaryName.empty()) DeleteFileA(file.temporaryName.c_str());
    file.temporaryName.clear();
}

bool isReplacementTemporary(std::string_view name) {
    // GetTempFileName's names: the prefix, up to four hexadecimal digits, ".tmp".
    if (name.size() < 9 || name.size() > 11) return false;
    if (_strnicmp(name.data(), "upd", 3) != 0 || _strnicmp(name.data() + name.size() - 4, ".tmp", 4) != 0)
        return false;
    for (char c : name.substr(3, name.size() - 7)) {
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    }
    return true;
}

std::vector<std::string> directoryNames(const std::string& path) {
    std::vector<std::string> names;
    WIN32_FIND_DATAA found;
    HANDLE search = FindFirstFileA((path + "\\*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return names;
    do {
        std::string name = found.cFileName;
        if (name != "." && name != "..") names.push_back(name);
    } while (FindNextFileA(search, &found));
    FindClose(search);
    return names;
}

std::string replaceFile(const std::string& name, const char* data, std::size_t size) {
    PendingFile file;
    std::string error = beginReplacement(name, file);
    if (!error.empty()) return error;
    error = appendToReplacement(file, data, size);
    if (!error.empty()) {
        abandonReplacement(file);
        return error;
    }
    return finishReplacement(file);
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

void shutDownSocket(std::intptr_t socket) {
    shutdown(static_cast<SOCKET>(socket), SD_BOTH);
}

std::string executablePath() {
    std::vector<char> buffer(32768);
    DWORD n = GetModuleFileNameA(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0 || n >= buffer.size()) return {};
    return std::string(buffer.data(), n);
}

std::string absolutePath(const std::string& path) {
    char resolved[MAX_PATH];
    if (_fullpath(resolved, path.c_str(), sizeof resolved) == nullptr) return {};
    return resolved;
}

std::string currentDir() {
    char buffer[MAX_PATH];
    if (_getcwd(buffer, sizeof buffer) == nullptr) return {};
    return buffer;
}

std::string lastErrorText() {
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

// Windows implementation of the platform layer.
#include "platform/platform.h"

#include <winsock2.h>
#include <windows.h>
#include <shellapi.h>
#include <direct.h>
#include <io.h>
#include <fcntl.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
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

}  // namespace

namespace {

// Closes a handle when it goes out of scope, unless it was released.
class OwnedHandle {
public:
    OwnedHandle() = default;
    explicit OwnedHandle(HANDLE handle) : handle_(handle) {}
    ~OwnedHandle() {
        if (valid()) CloseHandle(handle_);
    }
    OwnedHandle(const OwnedHandle&) = delete;
    OwnedHandle& operator=(const OwnedHandle&) = delete;

    bool valid() const { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }
    HANDLE get() const { return handle_; }
    HANDLE* out() { return &handle_; }
    HANDLE release() {
        HANDLE handle = handle_;
        handle_ = nullptr;
        return handle;
    }

private:
    HANDLE handle_ = nullptr;
};

std::string failed(const char* step) {
    remember();
    return std::string(step) + ": " + lastErrorText();
}

// Windows' own directory (System32), without a trailing separator; empty with `error` set when it
// cannot be had.
std::string systemDir(std::string& error) {
    char buffer[MAX_PATH];
    UINT n = GetSystemDirectoryA(buffer, sizeof buffer);
    if (n == 0 || n >= sizeof buffer) {
        error = failed("GetSystemDirectory");
        return {};
    }
    return std::string(buffer, n);
}

// A bare program name stands for the program of that name in the system directory, by its full
// path. Windows' own lookup (and a search of PATH, which may name ".") would try the program's
// directory and the current one first, and both are filled from the update server.
std::string systemProgram(const std::string& program, std::string& error) {
    if (program.find_first_of("\\/:") != std::string::npos) return program;
    std::string dir = systemDir(error);
    if (dir.empty()) return {};
    std::string path = dir + "\\" + program;
    if (path.size() < 4 || _stricmp(path.c_str() + path.size() - 4, ".exe") != 0) path += ".exe";
    if (GetFileAttributesA(path.c_str()) == INVALID_FILE_ATTRIBUTES) {
        error = failed(path.c_str());
        return {};
    }
    return path;
}

HANDLE inheritableNul(DWORD access) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    return CreateFileA("NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr);
}

// A job that ends every process in it when its last handle closes, so that nothing tar starts
// can outlive an extraction.
HANDLE killingJob(std::string& error) {
    OwnedHandle job(CreateJobObjectA(nullptr, nullptr));
    if (!job.valid()) {
        error = failed("CreateJobObject");
        return nullptr;
    }
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
        error = failed("SetInformationJobObject");
        return nullptr;
    }
    return job.release();
}

void closeProcess(Process& process) {
    CloseHandle(reinterpret_cast<HANDLE>(process.handle));
    // Closing the job ends whatever the process left running in it.
    CloseHandle(reinterpret_cast<HANDLE>(process.group));
}

}  // namespace

ReadOnlyFile::ReadOnlyFile(const std::string& name)
    : descriptor_(_open(name.c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT)) {}

ReadOnlyFile::~ReadOnlyFile() {
    if (descriptor_ >= 0) _close(descriptor_);
}

int ReadOnlyFile::duplicate() const {
    return _dup(descriptor_);
}

bool ReadOnlyFile::rewind() const {
    return _lseeki64(descriptor_, 0, SEEK_SET) == 0;
}

void closeDescriptor(int descriptor) {
    if (descriptor >= 0) _close(descriptor);
}

const char* tarExtractOptions() {
    return "--no-same-owner --no-same-permissions";
}

Process launchHidden(const std::string& program, const std::string& parameters, const ReadOnlyFile* input) {
    Process process;
    std::string path = systemProgram(program, process.error);
    if (path.empty()) return process;

    // Only the handles listed here reach the child: its standard streams and nothing else.
    OwnedHandle in, out(inheritableNul(GENERIC_WRITE));
    if (input != nullptr) {
        HANDLE file = reinterpret_cast<HANDLE>(_get_osfhandle(input->descriptor()));
        if (file == INVALID_HANDLE_VALUE ||
            !DuplicateHandle(GetCurrentProcess(), file, GetCurrentProcess(), in.out(), 0, TRUE, DUPLICATE_SAME_ACCESS)) {
            process.error = failed("DuplicateHandle");
            return process;
        }
    } else {
        *in.out() = inheritableNul(GENERIC_READ);
    }
    if (!in.valid() || !out.valid()) {
        process.error = failed("CreateFile(NUL)");
        return process;
    }
    HANDLE inherited[] = {in.get(), out.get()};
    SIZE_T listSize = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &listSize);
    std::vector<char> listMemory(listSize);
    auto list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(listMemory.data());
    if (!InitializeProcThreadAttributeList(list, 1, 0, &listSize)) {
        process.error = failed("InitializeProcThreadAttributeList");
        return process;
    }
    bool listed = UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited, sizeof inherited,
                                            nullptr, nullptr);
    if (!listed) process.error = failed("UpdateProcThreadAttribute");

    OwnedHandle job(listed ? killingJob(process.error) : nullptr);
    PROCESS_INFORMATION info{};
    if (job.valid()) {
        STARTUPINFOEXA startup{};
        startup.StartupInfo.cb = sizeof startup;
        startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
        startup.StartupInfo.wShowWindow = SW_HIDE;
        startup.StartupInfo.hStdInput = in.get();
        startup.StartupInfo.hStdOutput = out.get();
        startup.StartupInfo.hStdError = out.get();
        startup.lpAttributeList = list;
        std::string commandLine = "\"" + path + "\" " + parameters;
        // Suspended until it is in the job, so that nothing it starts can escape the job.
        if (!CreateProcessA(path.c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                            CREATE_SUSPENDED | CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr,
                            &startup.StartupInfo, &info))
            process.error = failed("CreateProcess");
    }
    DeleteProcThreadAttributeList(list);
    if (!process.error.empty()) return process;

    OwnedHandle child(info.hProcess), thread(info.hThread);
    if (!AssignProcessToJobObject(job.get(), child.get())) {
        process.error = failed("AssignProcessToJobObject");
        TerminateProcess(child.get(), 1);
        return process;
    }
    if (ResumeThread(thread.get()) == static_cast<DWORD>(-1)) {
        process.error = failed("ResumeThread");
        TerminateProcess(child.get(), 1);
        return process;
    }
    process.launched = true;
    process.handle = reinterpret_cast<std::intptr_t>(child.release());
    process.group = reinterpret_cast<std::intptr_t>(job.release());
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
    closeProcess(process);
    process.ended = true;
    process.status = static_cast<int>(code);
    return WaitResult::Ended;
}

bool endProcess(Process& process, int timeoutMs) {
    if (!process.launched || process.ended) return true;
    HANDLE handle = reinterpret_cast<HANDLE>(process.handle);
    HANDLE job = reinterpret_cast<HANDLE>(process.group);
    ULONGLONG deadline = GetTickCount64() + static_cast<ULONGLONG>(timeoutMs);
    if (!TerminateJobObject(job, 1)) {
        remember();
        TerminateProcess(handle, 1);
    }
    bool ended = WaitForSingleObject(handle, static_cast<DWORD>(timeoutMs)) == WAIT_OBJECT_0;
    for (;;) {
        JOBOBJECT_BASIC_ACCOUNTING_INFORMATION accounting{};
        bool queried = QueryInformationJobObject(job, JobObjectBasicAccountingInformation, &accounting,
                                                 sizeof accounting, nullptr);
        if (queried && accounting.ActiveProcesses == 0) break;
        if (!queried || GetTickCount64() >= deadline) {
            ended = false;
            break;
        }
        Sleep(1);
    }
    DWORD code = 0;
    GetExitCodeProcess(handle, &code);
    closeProcess(process);
    process.ended = true;
    process.status = static_cast<int>(code);
    return ended;
}

namespace {

// Private copies of the post-install script in the temporary directory carry this prefix, so that
// removeLeftovers can find one that was not deleted because its cmd.exe was ended from outside.
constexpr const char* kScriptCopyPrefix = "upd-postinstall-";
// Only a copy older than this is taken for such a one: a younger one may be what a script (of
// this program or another copy of it) is running from.
constexpr ULONGLONG kScriptCopyAge = 24ULL * 60 * 60 * 10000000;  // in 100 ns units

std::string tempDir(std::string& error) {
    char buffer[MAX_PATH];
    DWORD n = GetTempPathA(sizeof buffer, buffer);
    if (n == 0 || n >= sizeof buffer) {
        error = failed("GetTempPath");
        return {};
    }
    return std::string(buffer, n);
}

// A new file, which no one else can have opened, holding exactly `content`; its path, or "" with
// `error` set.
std::string writeScriptCopy(const std::string& content, std::string& error) {
    std::string dir = tempDir(error);
    if (dir.empty()) return {};
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string path = dir + kScriptCopyPrefix + std::to_string(GetCurrentProcessId()) + "-" +
                           std::to_string(GetTickCount64() + attempt) + ".bat";
        // Not inheritable (no security attributes) and shared with no one while it is written.
        HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE) {
            error = failed(("CreateFile(" + path + ")").c_str());
            if (lastError == ERROR_FILE_EXISTS) continue;
            return {};
        }
        DWORD written = 0;
        bool ok = WriteFile(file, content.data(), static_cast<DWORD>(content.size()), &written, nullptr) &&
                  written == content.size();
        if (!ok) error = failed(("writing " + path).c_str());
        if (!CloseHandle(file) && ok) {
            error = failed(("closing " + path).c_str());
            ok = false;
        }
        if (ok) return path;
        DeleteFileA(path.c_str());
        return {};
    }
    return {};
}

// Starts `file` hidden with `parameters` in the current directory; its process, or null with
// `error` set. SEE_MASK_FLAG_NO_UI: a failure comes back as an error code instead of a message box
// that would block this thread until someone dismissed it.
HANDLE shellStart(const std::string& file, const std::string& parameters, std::string& error) {
    SHELLEXECUTEINFOA info{};
    info.cbSize = sizeof info;
    info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_FLAG_NO_UI | SEE_MASK_NOASYNC;
    info.lpVerb = "open";
    info.lpFile = file.c_str();
    info.lpParameters = parameters.c_str();
    info.nShow = SW_HIDE;
    if (!ShellExecuteExA(&info)) {
        error = failed("ShellExecuteEx");
        return nullptr;
    }
    if (info.hProcess == nullptr) {
        // Started through something that gave no process to wait for.
        SetLastError(ERROR_INVALID_HANDLE);
        error = failed("ShellExecuteEx");
    }
    return info.hProcess;
}

}  // namespace

std::string launchScriptText(const std::string& content) {
    // cmd.exe reads a batch file only from disk, and line by line while it runs: the script gets a
    // fresh private copy in the temporary directory, run by an inner cmd.exe, and the outer one
    // deletes the copy once the inner has ended, even through an "exit" in the script.
    std::string error;
    std::string script = writeScriptCopy(content, error);
    if (script.empty()) return error;
    std::string cmd = systemProgram("cmd.exe", error);
    if (cmd.empty()) {
        DeleteFileA(script.c_str());
        return error;
    }
    // /s: the outer quotes go and the rest runs as it stands; /d: no AutoRun commands first.
    std::string parameters = "/d /s /c \"\"" + cmd + "\" /d /c call \"" + script + "\" & del \"" + script + "\"\"";
    HANDLE process = shellStart(cmd, parameters, error);
    if (process == nullptr) {
        DeleteFileA(script.c_str());
        return error;
    }
    // Not waited for: the script outlives the program.
    CloseHandle(process);
    return "";
}

std::FILE* openFile(const std::string& name, const char* mode) {
    // The C runtime's "N" keeps the handle from being inherited.
    std::string uninherited = std::string(mode) + "N";
    errno = 0;
    return std::fopen(name.c_str(), uninherited.c_str());
}

LockResult lockForLife(const std::string& name) {
    // Not inheritable (no security attributes): a launched script must not keep the lock.
    HANDLE file = CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        file = CreateFileA(name.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        remember();
        return LockResult::Unavailable;
    }
    // One byte far past any content: the lock keeps out other updaters, never a reader of the file.
    OVERLAPPED at{};
    at.OffsetHigh = 0x40000000;
    // The handle stays open for the process's life: the system drops the lock when it ends.
    if (LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) return LockResult::Held;
    remember();
    CloseHandle(file);
    return lastError == ERROR_LOCK_VIOLATION ? LockResult::HeldElsewhere : LockResult::Unavailable;
}

bool windowCanBeShown() {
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

namespace {

// The calls a test has asked to fail (failNextChangeDir, failNextRestartReplacement), under a
// lock of Windows' own: the C++ library's mutex is missing from the win32-thread compilers.
SRWLOCK injectedLock = SRWLOCK_INIT;
std::optional<std::string> failingChangeDir;
bool failingRestart = false;

class InjectedHold {
public:
    InjectedHold() { AcquireSRWLockExclusive(&injectedLock); }
    ~InjectedHold() { ReleaseSRWLockExclusive(&injectedLock); }
    InjectedHold(const InjectedHold&) = delete;
    InjectedHold& operator=(const InjectedHold&) = delete;
};

// Fails as the system would with `error`: lastErrorText says it.
void injectError(DWORD error) {
    lastError = error;
    errno = 0;
}

}  // namespace

void failNextChangeDir(const std::string& path) {
    InjectedHold hold;
    failingChangeDir = path;
}

void failNextRestartReplacement() {
    InjectedHold hold;
    failingRestart = true;
}

bool changeDir(const std::string& path) {
    {
        InjectedHold hold;
        if (failingChangeDir == path) {
            failingChangeDir.reset();
            injectError(ERROR_PATH_NOT_FOUND);
            return false;
        }
    }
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

std::optional<FileStamp> fileStamp(const std::string& name) {
    // Attributes only: the file may be open elsewhere, and opening it so changes nothing.
    HANDLE file = CreateFileA(name.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        remember();
        return std::nullopt;
    }
    BY_HANDLE_FILE_INFORMATION info;
    FILE_BASIC_INFO basic;
    bool read = GetFileInformationByHandle(file, &info) &&
                GetFileInformationByHandleEx(file, FileBasicInfo, &basic, sizeof basic);
    if (!read) remember();
    CloseHandle(file);
    if (!read || (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT))) return std::nullopt;
    // 100 ns ticks; where they count from does not matter for a comparison.
    auto ns = [](LARGE_INTEGER t) { return static_cast<std::int64_t>(t.QuadPart) * 100; };
    FileStamp stamp;
    stamp.size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    stamp.modifiedNs = ns(basic.LastWriteTime);
    stamp.changedNs = ns(basic.ChangeTime);
    stamp.device = info.dwVolumeSerialNumber;
    stamp.file = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    return stamp;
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
    // A temporary that no journal knows would outlive a crash for good.
    std::string error = journalTemporaryMade(file);
    if (!error.empty()) {
        CloseHandle(handle);
        DeleteFileA(temp);
        file = PendingFile{};
    }
    return error;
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
    {
        InjectedHold hold;
        if (failingRestart) {
            failingRestart = false;
            injectError(ERROR_WRITE_FAULT);
            return lastErrorText();
        }
    }
    HANDLE handle = reinterpret_cast<HANDLE>(file.handle);
    LARGE_INTEGER start{};
    if (!SetFilePointerEx(handle, start, nullptr, FILE_BEGIN) || !SetEndOfFile(handle)) {
        remember();
        return lastErrorText();
    }
    return {};
}

namespace {

// Where a file in use goes when it is replaced: "<name>.upd-old", or "<name>.<n>.upd-old" while an
// earlier one is still in use too.
constexpr const char* kAsideSuffix = ".upd-old";
constexpr int kAsideNames = 10;

// A running program or a loaded DLL cannot be written over, but it can be renamed: the old file
// moves aside (and is deleted at once when it was not really in use, else written down for the
// next start to delete) so that the new one can take its name. A name that is taken, by a file
// set aside earlier and still in use or by anyone else's, is passed over, never deleted.
bool moveAsideAndReplace(const std::string& temp, const std::string& name) {
    for (int n = 0; n < kAsideNames; ++n) {
        std::string aside = n == 0 ? name + kAsideSuffix : name + "." + std::to_string(n) + kAsideSuffix;
        if (!MoveFileA(name.c_str(), aside.c_str())) continue;
        if (MoveFileA(temp.c_str(), name.c_str())) {
            if (!DeleteFileA(aside.c_str())) journalSetAside(aside);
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

// Renames the finished temporary over `name`, setting aside a `name` in use; false on failure,
// with lastErrorText saying why.
bool moveOver(const std::string& temp, const std::string& name) {
    if (MoveFileExA(temp.c_str(), name.c_str(), MOVEFILE_REPLACE_EXISTING)) return true;
    remember();
    DWORD refused = lastError;
    bool inUse = (refused == ERROR_ACCESS_DENIED || refused == ERROR_SHARING_VIOLATION) &&
                 GetFileAttributesA(name.c_str()) != INVALID_FILE_ATTRIBUTES;
    if (inUse && moveAsideAndReplace(temp, name)) return true;
    // The refusal of the plain rename is the reason, unless setting aside failed with one of its own.
    if (!inUse) lastError = refused;
    return false;
}

}  // namespace

std::string finishReplacement(PendingFile& file) {
    std::string error;
    if (!CloseHandle(reinterpret_cast<HANDLE>(file.handle))) {
        remember();
        error = lastErrorText();
    }
    file.handle = -1;
    if (error.empty() && !moveOver(file.temporaryName, file.name)) error = lastErrorText();
    if (!error.empty()) DeleteFileA(file.temporaryName.c_str());
    journalTemporaryGone(file);
    file.temporaryName.clear();
    return error;
}

void abandonReplacement(PendingFile& file) {
    if (file.handle != -1) CloseHandle(reinterpret_cast<HANDLE>(file.handle));
    file.handle = -1;
    if (!file.temporaryName.empty()) DeleteFileA(file.temporaryName.c_str());
    journalTemporaryGone(file);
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

namespace {

ULONGLONG ticks(const FILETIME& time) {
    return (static_cast<ULONGLONG>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

}  // namespace

bool isSetAsideName(std::string_view name) {
    std::string_view suffix = kAsideSuffix;
    return name.size() > suffix.size() &&
           _strnicmp(name.data() + name.size() - suffix.size(), suffix.data(), suffix.size()) == 0;
}

void removeLeftovers() {
    WIN32_FIND_DATAA found;
    std::string error;
    std::string dir = tempDir(error);
    if (dir.empty()) return;
    HANDLE search = FindFirstFileA((dir + kScriptCopyPrefix + "*.bat").c_str(), &found);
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

bool sameName(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

bool isSafeName(std::string_view name) {
    return name != "." && name != ".." && windowsNameFault(name).empty();
}

void shutDownSocket(std::intptr_t socket) {
    shutdown(static_cast<SOCKET>(socket), SD_BOTH);
}

bool closeSocket(std::intptr_t socket) {
    return closesocket(static_cast<SOCKET>(socket)) == 0;
}

SocketHolds peekSocket(std::intptr_t socket) {
    // libcurl's sockets are non-blocking, so a peek at an empty one fails with WSAEWOULDBLOCK.
    char byte = 0;
    int n = recv(static_cast<SOCKET>(socket), &byte, 1, MSG_PEEK);
    if (n > 0) return SocketHolds::Bytes;
    if (n == 0) return SocketHolds::End;
    return WSAGetLastError() == WSAEWOULDBLOCK ? SocketHolds::Nothing : SocketHolds::Error;
}

std::string executablePath() {
    std::vector<char> buffer(32768);
    DWORD n = GetModuleFileNameA(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0 || n >= buffer.size()) return {};
    std::string module(buffer.data(), n);
    // The file itself, wherever a link to it was started from.
    OwnedHandle file(CreateFileA(module.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!file.valid()) return module;
    DWORD length = GetFinalPathNameByHandleA(file.get(), buffer.data(), static_cast<DWORD>(buffer.size()),
                                             FILE_NAME_NORMALIZED);
    if (length == 0 || length >= buffer.size()) return module;
    std::string final(buffer.data(), length);
    if (final.rfind("\\\\?\\UNC\\", 0) == 0) return "\\\\" + final.substr(8);
    if (final.rfind("\\\\?\\", 0) == 0) return final.substr(4);
    return final;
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
    // A drive's root is "C:\\"; every other directory comes without the separator.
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

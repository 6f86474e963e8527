// Windows implementation of the platform layer.
#include "platform/platform.h"

#include <winsock2.h>
#include <windows.h>
#include <shellapi.h>
#include <wincrypt.h>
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

// Fails as the system would with `error`: lastErrorText says it.
void injectError(DWORD error) {
    SetLastError(error);
    lastError = error;
    errno = 0;
}

// Every text this layer hands to Windows or takes from it goes through these two, as UTF-8 on
// the program's side and UTF-16 on Windows'. A text that is not UTF-8 becomes empty with the
// error set, so that the call it was meant for fails and says why instead of touching another
// file.
std::wstring wide(std::string_view text) {
    std::optional<std::u16string> converted = utf16FromUtf8(text);
    if (!converted) {
        injectError(ERROR_NO_UNICODE_TRANSLATION);
        return {};
    }
    return std::wstring(converted->begin(), converted->end());
}

std::string narrow(std::wstring_view text) {
    std::u16string units(text.begin(), text.end());
    std::optional<std::string> converted = utf8FromUtf16(units);
    // Windows' names may hold a lone surrogate, which no UTF-8 spells; such a name stays unnamed.
    return converted ? *converted : std::string();
}

std::wstring processDirectory() {
    DWORD n = GetCurrentDirectoryW(0, nullptr);
    std::wstring buffer(n, L'\0');
    n = GetCurrentDirectoryW(n, buffer.data());
    buffer.resize(n);
    return buffer;
}

// The process's current directory, which start-up makes the program directory and nothing moves
// afterwards, as an absolute path in the form windowsAbsolutePath gives. Files deeper than
// MAX_PATH below it are reached by their "\\?\" form (callPath), not by entering them.
std::string currentDirectory() {
    return windowsAbsolutePath("", narrow(processDirectory()));
}

// `name` made absolute against the current directory, as it is given to the wide calls: in the
// "\\?\" form when it is too long for the plain one. Empty, with the error set, when it is not
// UTF-8.
std::wstring callPath(const std::string& name) {
    if (!isUtf8(name)) {
        injectError(ERROR_NO_UNICODE_TRANSLATION);
        return {};
    }
    return wide(windowsCallPath(windowsAbsolutePath(currentDirectory(), name)));
}

// `directory` (from the program directory; "" for it) as a program started now is to be given it;
// empty, with the error set, when it is too deep for CreateProcess and ShellExecuteEx, which take
// no "\\?\" form for it.
std::wstring startingDirectory(const std::string& directory) {
    if (!isUtf8(directory)) {
        injectError(ERROR_NO_UNICODE_TRANSLATION);
        return {};
    }
    std::string dir = windowsAbsolutePath(currentDirectory(), directory);
    std::wstring path = wide(dir);
    if (path.size() > kLongestPlainPath) {
        injectError(ERROR_FILENAME_EXCED_RANGE);
        return {};
    }
    return path;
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
    wchar_t buffer[MAX_PATH];
    UINT n = GetSystemDirectoryW(buffer, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) {
        error = failed("GetSystemDirectory");
        return {};
    }
    return narrow(std::wstring_view(buffer, n));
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
    if (GetFileAttributesW(wide(path).c_str()) == INVALID_FILE_ATTRIBUTES) {
        error = failed(path.c_str());
        return {};
    }
    return path;
}

HANDLE inheritableNul(DWORD access) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    return CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr);
}

// A job that ends every process in it when its last handle closes, so that nothing tar starts
// can outlive an extraction.
HANDLE killingJob(std::string& error) {
    OwnedHandle job(CreateJobObjectW(nullptr, nullptr));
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

ReadOnlyFile::ReadOnlyFile(const std::string& name) {
    std::wstring path = callPath(name);
    if (!path.empty()) descriptor_ = _wopen(path.c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT);
}

ReadOnlyFile::~ReadOnlyFile() {
    if (descriptor_ >= 0) _close(descriptor_);
}

int ReadOnlyFile::duplicate() const {
    return _dup(descriptor_);
}

bool ReadOnlyFile::rewind() const {
    return _lseeki64(descriptor_, 0, SEEK_SET) == 0;
}

std::int64_t ReadOnlyFile::read(char* into, std::size_t count) const {
    // _read takes an unsigned int count; a block is far smaller than that.
    const unsigned int asked = count > (1u << 30) ? (1u << 30) : static_cast<unsigned int>(count);
    // A C runtime call: its errno is what lastErrorText says.
    return _read(descriptor_, into, asked);
}

void closeDescriptor(int descriptor) {
    if (descriptor >= 0) _close(descriptor);
}

const char* tarExtractOptions() {
    return "--no-same-owner --no-same-permissions --options tar:hdrcharset=UTF-8";
}

Process launchHidden(const std::string& program, const std::string& parameters, const ReadOnlyFile* input,
                     const std::string& workingDirectory) {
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

    std::wstring directory = listed ? startingDirectory(workingDirectory) : std::wstring();
    if (listed && directory.empty()) process.error = failed("the working directory");
    OwnedHandle job(!directory.empty() ? killingJob(process.error) : nullptr);
    PROCESS_INFORMATION info{};
    if (job.valid()) {
        STARTUPINFOEXW startup{};
        startup.StartupInfo.cb = sizeof startup;
        startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
        startup.StartupInfo.wShowWindow = SW_HIDE;
        startup.StartupInfo.hStdInput = in.get();
        startup.StartupInfo.hStdOutput = out.get();
        startup.StartupInfo.hStdError = out.get();
        startup.lpAttributeList = list;
        std::wstring program = wide(path);
        std::wstring commandLine = wide("\"" + path + "\" " + parameters);
        // Suspended until it is in the job, so that nothing it starts can escape the job.
        if (program.empty() || commandLine.empty() ||
            !CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                            CREATE_SUSPENDED | CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT, nullptr,
                            directory.c_str(), &startup.StartupInfo, &info))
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
    wchar_t buffer[MAX_PATH + 1];
    DWORD n = GetTempPathW(MAX_PATH + 1, buffer);
    if (n == 0 || n > MAX_PATH) {
        error = failed("GetTempPath");
        return {};
    }
    return narrow(std::wstring_view(buffer, n));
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
        HANDLE file = CreateFileW(wide(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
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
        DeleteFileW(wide(path).c_str());
        return {};
    }
    return {};
}

// Starts `file` hidden with `parameters` in `directory` (see startingDirectory); its process, or null with
// `error` set. SEE_MASK_FLAG_NO_UI: a failure comes back as an error code instead of a message box
// that would block this thread until someone dismissed it.
HANDLE shellStart(const std::string& file, const std::string& parameters, const std::string& workingDirectory,
                  std::string& error) {
    std::wstring wideFile = wide(file), wideParameters = wide(parameters);
    std::wstring directory = startingDirectory(workingDirectory);
    if (wideFile.empty() || wideParameters.empty() || directory.empty()) {
        error = failed("ShellExecuteEx");
        return nullptr;
    }
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof info;
    info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_FLAG_NO_UI | SEE_MASK_NOASYNC;
    info.lpVerb = L"open";
    info.lpFile = wideFile.c_str();
    info.lpParameters = wideParameters.c_str();
    info.lpDirectory = directory.c_str();
    info.nShow = SW_HIDE;
    if (!ShellExecuteExW(&info)) {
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

std::string launchScriptText(const std::string& content, const std::string& directory) {
    // cmd.exe reads a batch file only from disk, and line by line while it runs: the script gets a
    // fresh private copy in the temporary directory, run by an inner cmd.exe, and the outer one
    // deletes the copy once the inner has ended, even through an "exit" in the script.
    std::string error;
    std::string script = writeScriptCopy(content, error);
    if (script.empty()) return error;
    std::string cmd = systemProgram("cmd.exe", error);
    if (cmd.empty()) {
        DeleteFileW(wide(script).c_str());
        return error;
    }
    // /s: the outer quotes go and the rest runs as it stands; /d: no AutoRun commands first.
    std::string parameters = "/d /s /c \"\"" + cmd + "\" /d /c call \"" + script + "\" & del \"" + script + "\"\"";
    HANDLE process = shellStart(cmd, parameters, directory, error);
    if (process == nullptr) {
        DeleteFileW(wide(script).c_str());
        return error;
    }
    // Not waited for: the script outlives the program.
    CloseHandle(process);
    return "";
}

std::FILE* openFile(const std::string& name, const char* mode) {
    // The C runtime's "N" keeps the handle from being inherited.
    std::wstring uninherited = wide(std::string(mode) + "N");
    std::wstring path = callPath(name);
    if (path.empty()) return nullptr;
    errno = 0;
    return _wfopen(path.c_str(), uninherited.c_str());
}

LockResult lockForLife(const std::string& name) {
    // Not inheritable (no security attributes): a launched script must not keep the lock.
    std::wstring path = callPath(name);
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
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

void useParentConsole() {
    const bool outMissing = GetStdHandle(STD_OUTPUT_HANDLE) == nullptr;
    const bool errMissing = GetStdHandle(STD_ERROR_HANDLE) == nullptr;
    // A stream redirected to a file or a pipe stays where the caller sent it.
    if (!outMissing && !errMissing) return;
    if (!AttachConsole(ATTACH_PARENT_PROCESS)) return;
    if (outMissing) (void)std::freopen("CONOUT$", "w", stdout);
    if (errMissing) (void)std::freopen("CONOUT$", "w", stderr);
}

std::string systemRootCertificatesPem() {
    HCERTSTORE store = CertOpenSystemStoreW(0, L"ROOT");
    if (store == nullptr) return "";
    std::string pem;
    // Bounded by the store, which the system keeps to a few hundred roots.
    for (PCCERT_CONTEXT cert = CertEnumCertificatesInStore(store, nullptr); cert != nullptr;
         cert = CertEnumCertificatesInStore(store, cert)) {
        DWORD size = 0;
        if (!CryptBinaryToStringA(cert->pbCertEncoded, cert->cbCertEncoded, CRYPT_STRING_BASE64HEADER, nullptr, &size))
            continue;
        std::string text(size, '\0');
        if (!CryptBinaryToStringA(cert->pbCertEncoded, cert->cbCertEncoded, CRYPT_STRING_BASE64HEADER, text.data(),
                                  &size))
            continue;
        text.resize(size);
        pem += text;
    }
    CertCloseStore(store, 0);
    return pem;
}

bool isTerminal(std::FILE* stream) {
    return _isatty(_fileno(stream)) != 0;
}

namespace {

BOOL CALLBACK setCaptionOf(HWND window, LPARAM text) {
    // The thread's top-level window that SDL opened: its class is SDL's own.
    wchar_t className[32];
    int n = GetClassNameW(window, className, 32);
    if (n <= 0 || std::wstring_view(className, static_cast<std::size_t>(n)) != L"SDL_app") return TRUE;
    // SDL's window procedure is an ANSI one, and SetWindowTextW would reach it, and the window's
    // own text, through the code page again; the default procedure sets the text as it is.
    DefWindowProcW(window, WM_SETTEXT, 0, text);
    return FALSE;
}

}  // namespace

void showCaptionInFull(const std::string& text) {
    std::wstring caption = wide(text);
    if (caption.empty()) return;
    EnumThreadWindows(GetCurrentThreadId(), setCaptionOf, reinterpret_cast<LPARAM>(caption.c_str()));
}

void showAlert(const std::string& text) {
    std::fprintf(stderr, "Alert: %s\n", text.c_str());
    std::fflush(stderr);
    std::wstring message = wide(text);
    if (message.empty() && !text.empty()) message = L"(a message that is not UTF-8)";
    MessageBoxW(nullptr, message.c_str(), L"Alert", MB_OK);
}

void exitFailure() {
    std::exit(-1);
}

namespace {

// The call a test has asked to fail (failNextRestartReplacement), under a lock of Windows' own:
// the C++ library's mutex is missing from the win32-thread compilers.
SRWLOCK injectedLock = SRWLOCK_INIT;
bool failingRestart = false;

class InjectedHold {
public:
    InjectedHold() { AcquireSRWLockExclusive(&injectedLock); }
    ~InjectedHold() { ReleaseSRWLockExclusive(&injectedLock); }
    InjectedHold(const InjectedHold&) = delete;
    InjectedHold& operator=(const InjectedHold&) = delete;
};

}  // namespace

void failNextRestartReplacement() {
    InjectedHold hold;
    failingRestart = true;
}

bool changeDir(const std::string& path) {
    if (!isUtf8(path)) {
        injectError(ERROR_NO_UNICODE_TRANSLATION);
        return false;
    }
    // The process's own current directory takes no "\\?\" form: a program directory deeper than
    // MAX_PATH cannot be made current.
    std::wstring plain = wide(windowsAbsolutePath(currentDirectory(), path));
    if (plain.size() > kLongestPlainPath) {
        injectError(ERROR_FILENAME_EXCED_RANGE);
        return false;
    }
    if (!SetCurrentDirectoryW(plain.c_str())) {
        remember();
        return false;
    }
    return true;
}

bool makeDir(const std::string& name) {
    std::wstring path = callPath(name);
    if (!path.empty() && CreateDirectoryW(path.c_str(), nullptr)) return true;
    if (!path.empty()) remember();
    return lastError == ERROR_ALREADY_EXISTS && isDirectory(name);
}

namespace {

DWORD attributesOf(const std::string& name) {
    std::wstring path = callPath(name);
    if (path.empty()) return INVALID_FILE_ATTRIBUTES;
    return GetFileAttributesW(path.c_str());
}

}  // namespace

bool isDirectory(const std::string& name) {
    DWORD attributes = attributesOf(name);
    // A junction or directory link is not entered as if it were ours.
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) &&
           !(attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

bool isLink(const std::string& name) {
    DWORD attributes = attributesOf(name);
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

std::optional<std::int64_t> fileSize(const std::string& name) {
    std::wstring path = callPath(name);
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (path.empty()) return std::nullopt;
    if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) {
        remember();
        return std::nullopt;
    }
    if (data.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) return std::nullopt;
    return (static_cast<std::int64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

std::optional<FileStamp> fileStamp(const std::string& name) {
    std::wstring path = callPath(name);
    if (path.empty()) return std::nullopt;
    // Attributes only: the file may be open elsewhere, and opening it so changes nothing.
    HANDLE file = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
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

namespace {

// A new file beside `name` (a path) named as GetTempFileName names its files, "upd", four
// hexadecimal digits and ".tmp", which isReplacementTemporary knows; made here, since
// GetTempFileName takes no directory longer than MAX_PATH less 14. Its handle, with `temporary`
// set to its path, or INVALID_HANDLE_VALUE with the error remembered.
HANDLE createTemporaryBeside(const std::string& name, std::string& temporary) {
    std::string::size_type separator = name.find_last_of("\\/");
    std::string directory = separator == std::string::npos ? std::string() : name.substr(0, separator + 1);
    unsigned start = static_cast<unsigned>(GetTickCount64() ^ (GetCurrentProcessId() << 4));
    for (unsigned attempt = 0; attempt < 0x10000; ++attempt) {
        char digits[5];
        std::snprintf(digits, sizeof digits, "%04X", (start + attempt) & 0xFFFF);
        temporary = directory + "upd" + digits + ".tmp";
        std::wstring path = callPath(temporary);
        if (path.empty()) return INVALID_HANDLE_VALUE;
        // Not inherited, so that no program this one starts keeps the file open.
        HANDLE handle = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (handle != INVALID_HANDLE_VALUE) return handle;
        remember();
        if (lastError != ERROR_FILE_EXISTS && lastError != ERROR_ALREADY_EXISTS) return INVALID_HANDLE_VALUE;
    }
    return INVALID_HANDLE_VALUE;
}

bool deleteFile(const std::string& name) {
    std::wstring path = callPath(name);
    if (!path.empty() && DeleteFileW(path.c_str())) return true;
    if (!path.empty()) remember();
    return false;
}

// Why the file `name` cannot be replaced by a temporary beside it; "" when it can be.
std::string whyNotReplaceable(const std::string& name) {
    if (!isUtf8(name)) {
        injectError(ERROR_NO_UNICODE_TRANSLATION);
        return lastErrorText();
    }
    DWORD attributes = attributesOf(name);
    if (attributes != INVALID_FILE_ATTRIBUTES) {
        if (attributes & FILE_ATTRIBUTE_DIRECTORY) return "a directory has that name";
        if (attributes & FILE_ATTRIBUTE_READONLY) return "the file is read-only";
    }
    return "";
}

}  // namespace

std::string beginReplacement(const std::string& name, PendingFile& file) {
    if (std::string why = whyNotReplaceable(name); !why.empty()) return why;
    // Beside the file, so that the rename that replaces it stays within one directory.
    std::string temp;
    HANDLE handle = createTemporaryBeside(name, temp);
    if (handle == INVALID_HANDLE_VALUE) return lastErrorText();
    file.name = name;
    file.temporaryName = temp;
    file.handle = reinterpret_cast<std::intptr_t>(handle);
    // A temporary that no journal knows would outlive a crash for good.
    std::string error = journalTemporaryMade(file);
    if (!error.empty()) {
        CloseHandle(handle);
        (void)deleteFile(temp);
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
bool moveFile(const std::string& from, const std::string& to, DWORD flags) {
    std::wstring source = callPath(from), target = callPath(to);
    if (!source.empty() && !target.empty() && MoveFileExW(source.c_str(), target.c_str(), flags)) return true;
    if (!source.empty() && !target.empty()) remember();
    return false;
}

bool moveAsideAndReplace(const std::string& temp, const std::string& name) {
    for (int n = 0; n < kAsideNames; ++n) {
        std::string aside = n == 0 ? name + kAsideSuffix : name + "." + std::to_string(n) + kAsideSuffix;
        if (!moveFile(name, aside, 0)) continue;
        if (moveFile(temp, name, 0)) {
            if (!deleteFile(aside)) journalSetAside(aside);
            return true;
        }
        DWORD error = lastError;
        (void)moveFile(aside, name, 0);
        lastError = error;
        return false;
    }
    return false;
}

// Renames the finished temporary over `name`, setting aside a `name` in use; false on failure,
// with lastErrorText saying why.
bool moveOver(const std::string& temp, const std::string& name) {
    if (moveFile(temp, name, MOVEFILE_REPLACE_EXISTING)) return true;
    DWORD refused = lastError;
    bool inUse = (refused == ERROR_ACCESS_DENIED || refused == ERROR_SHARING_VIOLATION) &&
                 attributesOf(name) != INVALID_FILE_ATTRIBUTES;
    if (inUse && moveAsideAndReplace(temp, name)) return true;
    // The refusal of the plain rename is the reason, unless setting aside failed with one of its own.
    if (!inUse) lastError = refused;
    return false;
}

}  // namespace

namespace {

// Whether `name` can be moved at all, as the rename that replaces it (or sets it aside while it is
// in use) must: it opens with the access a rename takes. "" when it can or does not exist.
std::string whyNotMovable(const std::string& name) {
    if (attributesOf(name) == INVALID_FILE_ATTRIBUTES) return "";
    std::wstring path = callPath(name);
    if (path.empty()) return lastErrorText();
    HANDLE probe = CreateFileW(path.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (probe == INVALID_HANDLE_VALUE) {
        remember();
        return "it cannot be replaced: " + lastErrorText();
    }
    CloseHandle(probe);
    return "";
}

}  // namespace

std::string stageReplacement(PendingFile& file) {
    std::string error;
    if (!CloseHandle(reinterpret_cast<HANDLE>(file.handle))) {
        remember();
        error = lastErrorText();
    }
    file.handle = -1;
    // Found now, before the switch, rather than half-way through its renames.
    if (error.empty()) error = whyNotReplaceable(file.name);
    if (error.empty()) error = whyNotMovable(file.name);
    if (error.empty()) error = journalTemporaryStaged(file);
    if (!error.empty()) abandonReplacement(file);
    return error;
}

std::string finishReplacement(PendingFile& file) {
    std::string error;
    // A staged file is closed already.
    if (file.handle != -1 && !CloseHandle(reinterpret_cast<HANDLE>(file.handle))) {
        remember();
        error = lastErrorText();
    }
    file.handle = -1;
    if (error.empty() && !moveOver(file.temporaryName, file.name)) error = lastErrorText();
    if (!error.empty()) (void)deleteFile(file.temporaryName);
    journalTemporaryGone(file);
    file.temporaryName.clear();
    return error;
}

void abandonReplacement(PendingFile& file) {
    if (file.handle != -1) CloseHandle(reinterpret_cast<HANDLE>(file.handle));
    file.handle = -1;
    if (!file.temporaryName.empty()) (void)deleteFile(file.temporaryName);
    journalTemporaryGone(file);
    file.temporaryName.clear();
}

std::string keepReplacement(PendingFile& file, const std::string& check) {
    std::string error = journalTemporaryKept(file, check);
    if (!error.empty()) return error;
    CloseHandle(reinterpret_cast<HANDLE>(file.handle));
    file = PendingFile{};
    return "";
}

std::string resumeReplacement(const std::string& name, const KeptPart& kept, PendingFile& file) {
    if (std::string why = whyNotReplaceable(name); !why.empty()) return why;
    std::wstring path = callPath(kept.temporary);
    if (path.empty()) return lastErrorText();
    HANDLE handle = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        remember();
        return lastErrorText();
    }
    LARGE_INTEGER end{};
    if (!SetFilePointerEx(handle, end, nullptr, FILE_END)) {
        remember();
        CloseHandle(handle);
        return lastErrorText();
    }
    file.name = name;
    file.temporaryName = kept.temporary;
    file.handle = reinterpret_cast<std::intptr_t>(handle);
    std::string error = journalTemporaryMade(file);
    if (!error.empty()) {
        CloseHandle(handle);
        file = PendingFile{};
    }
    return error;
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
    WIN32_FIND_DATAW found;
    std::string error;
    std::string dir = tempDir(error);
    if (dir.empty()) return;
    HANDLE search = FindFirstFileW(wide(dir + kScriptCopyPrefix + "*.bat").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return;
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    do {
        ULONGLONG written = ticks(found.ftLastWriteTime);
        if (written < ticks(now) && ticks(now) - written > kScriptCopyAge) (void)deleteFile(dir + narrow(found.cFileName));
    } while (FindNextFileW(search, &found));
    FindClose(search);
}

bool removeFile(const std::string& name) {
    return deleteFile(name);
}

bool removeEmptyDirectory(const std::string& name) {
    // RemoveDirectory would take a junction away, empty or not, as if it were the directory.
    if (isLink(name)) {
        injectError(ERROR_DIRECTORY);
        return false;
    }
    std::wstring path = callPath(name);
    if (!path.empty() && RemoveDirectoryW(path.c_str())) return true;
    if (!path.empty()) remember();
    return false;
}

bool renameFile(const std::string& from, const std::string& to) {
    return moveFile(from, to, 0);
}

bool renameOver(const std::string& from, const std::string& to) {
    return moveFile(from, to, MOVEFILE_REPLACE_EXISTING);
}

bool linkFile(const std::string& from, const std::string& to) {
    std::wstring source = callPath(from), target = callPath(to);
    if (!source.empty() && !target.empty() && CreateHardLinkW(target.c_str(), source.c_str(), nullptr)) return true;
    if (!source.empty() && !target.empty()) remember();
    return false;
}

std::string nameKey(std::string_view name) {
    std::wstring text = wide(name);
    if (text.empty()) return std::string(name);
    // Upper-cased one unit for one, as NTFS's own table compares names.
    std::wstring upper(text.size(), L'\0');
    int n = LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, text.c_str(), static_cast<int>(text.size()),
                          upper.data(), static_cast<int>(upper.size()), nullptr, nullptr, 0);
    if (n <= 0) return std::string(name);
    upper.resize(static_cast<std::size_t>(n));
    return narrow(upper);
}

bool sameName(std::string_view a, std::string_view b) {
    if (a == b) return true;
    std::wstring first = wide(a), second = wide(b);
    if (first.empty() || second.empty()) return false;
    return CompareStringOrdinal(first.c_str(), static_cast<int>(first.size()), second.c_str(),
                                static_cast<int>(second.size()), TRUE) == CSTR_EQUAL;
}

bool isSafeName(std::string_view name) {
    return nameFault(name).empty();
}

std::string nameFault(std::string_view name) {
    if (name == "." || name == "..") return "it names a directory already on the way";
    return windowsNameFault(name);
}

void shutDownSocket(std::intptr_t socket) {
    shutdown(static_cast<SOCKET>(socket), SD_BOTH);
}

void endSending(std::intptr_t socket) {
    shutdown(static_cast<SOCKET>(socket), SD_SEND);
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
    std::vector<wchar_t> buffer(32768);
    DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0 || n >= buffer.size()) return {};
    std::wstring module(buffer.data(), n);
    // The file itself, wherever a link to it was started from.
    OwnedHandle file(CreateFileW(module.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!file.valid()) return narrow(module);
    DWORD length = GetFinalPathNameByHandleW(file.get(), buffer.data(), static_cast<DWORD>(buffer.size()),
                                             FILE_NAME_NORMALIZED);
    if (length == 0 || length >= buffer.size()) return narrow(module);
    std::string final = narrow(std::wstring_view(buffer.data(), length));
    if (final.rfind("\\\\?\\UNC\\", 0) == 0) return "\\\\" + final.substr(8);
    if (final.rfind("\\\\?\\", 0) == 0) return final.substr(4);
    return final;
}

std::string absolutePath(const std::string& path) {
    if (!isUtf8(path)) return {};
    return windowsAbsolutePath(currentDirectory(), path);
}

std::string currentDir() {
    // A drive's root is "C:\\"; every other directory comes without the separator.
    return currentDirectory();
}

std::string lastErrorText() {
    // A C runtime call that failed after the last Win32 failure set errno: that error is the news.
    if (errno != 0) return std::strerror(errno);
    wchar_t* text = nullptr;
    DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, lastError, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::string message = n > 0 ? narrow(std::wstring_view(text, n)) : "error " + std::to_string(lastError);
    LocalFree(text);
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == '.'))
        message.pop_back();
    return message;
}

}  // namespace platform

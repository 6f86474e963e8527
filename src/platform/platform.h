// The operating-system calls the updater needs, behind one header. Each platform implements it in a
// file of its own (platform_posix.cpp, platform_win32.cpp); nothing else in the program includes a
// system header for these jobs. Every function may be called from any thread unless it says so.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// The directory separator that ends programDir and that "..\" stands for.
extern const char kSeparator;

// A program started by launchHidden. `launched` is false when it could not be started at all.
struct Process {
    bool launched = false;
    std::intptr_t handle = 0;  // pid on POSIX, HANDLE on Windows
    bool ended = false;
    int status = -1;  // exit status, valid once ended
};

// Starts `program` with `parameters` split at spaces into arguments (never through a shell), in
// the current directory, without a window: its standard streams go to the null device and it runs
// in a session of its own. A bare name is found on the search path on POSIX and only in the
// system directory on Windows (whose own lookup would try the program's directory and the current
// one first). Never shows a message of its own. Returns a Process whose `launched` is false when
// no process could be started.
Process launchHidden(const std::string& program, const std::string& parameters);

enum class WaitResult { Ended, Running, Failed };

// Waits at most `timeoutMs` for the process to end and returns as soon as it does. Ended fills
// `process.status`; Failed means there is nothing to wait for (the launch failed).
WaitResult waitProcess(Process& process, int timeoutMs);

// Gives up on a process that is still running: it goes on by itself and is reaped when it ends.
void abandonProcess(Process& process);

// Runs the script whose bytes are `content` with the platform's command interpreter (/bin/sh,
// cmd.exe), hidden, in the current directory, detached: it is not waited for and outlives the
// program. The interpreter reads exactly these bytes, never a file someone could swap in
// meanwhile: on POSIX from a memory file that leaves nothing behind, on Windows from a private
// temporary copy that is deleted when the script has ended. Returns false when it could not be
// started.
bool launchScriptText(const std::string& content);

// The modal alert with the title "Alert" and one OK button; returns when it is dismissed. Always
// writes "Alert: " and the text to standard error as well.
void showAlert(const std::string& text);

// Ends the process at once with the failure status (-1, which POSIX reports as 255).
[[noreturn]] void exitFailure();

bool changeDir(const std::string& path);

// Creates a directory. Returns true when it was made or already exists as a directory.
bool makeDir(const std::string& name);

// Replaces the file `name` in the current directory with `size` bytes from `data`, atomically:
// the bytes go to a temporary file beside it, which is renamed over `name` only once it is whole,
// so a failure at any point leaves the old file as it was. A file that exists keeps its
// permissions; a read-only one is not replaced. A file in use that cannot be written over (on
// Windows a running program or a loaded DLL) is renamed aside and replaced all the same; what was
// set aside goes at the next start (removeLeftovers). Returns "" on success, else the reason.
std::string replaceFile(const std::string& name, const char* data, std::size_t size);

// Deletes what earlier runs had to leave behind: files in the current directory that replaceFile
// set aside while they were in use (any still in use stay for a later start), and private script
// copies that were not deleted because their interpreter was ended from outside (a day old, so
// that no running script loses its file). Called once at start-up, with the program directory
// current. Nothing to do on POSIX.
void removeLeftovers();

// Removes a file; false when it could not be removed (or did not exist).
bool removeFile(const std::string& name);

// Renames a file in the current directory; false on failure.
bool renameFile(const std::string& from, const std::string& to);

// True when `name` exists and is a directory (a symbolic link to one does not count).
bool isDirectory(const std::string& name);

// Size of a regular file in bytes; nothing when it does not exist, is not a regular file, or
// cannot be examined.
std::optional<std::int64_t> fileSize(const std::string& name);

// Whether a name from a remote listing may be used as a file or directory name in the current
// directory: not empty, not "." or "..", and nothing that would lead elsewhere (a separator, a NUL,
// and on Windows drive letters, streams and reserved device names).
bool isSafeName(std::string_view name);

// The program's own executable, as an absolute path; empty when it cannot be found.
std::string executablePath();

// `path` made absolute against the current directory, with links and "." / ".." resolved where
// it exists; empty when it cannot be.
std::string absolutePath(const std::string& path);

// The current directory as an absolute path, without a trailing separator.
std::string currentDir();

// The last error of a system call as a sentence, e.g. "Permission denied".
std::string lastErrorText();

}  // namespace platform

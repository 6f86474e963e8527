// The operating-system calls the updater needs, behind one header. Each platform implements it in a
// file of its own (platform_linux.cpp, platform_win32.cpp); nothing else in the program includes a
// system header for these jobs. Every function may be called from any thread unless it says so.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// Starts `program`, found on the search path, with `parameters` split at spaces into arguments
// (never through a shell), in the current directory, without a window: its standard streams go
// to the null device and it runs in a session of its own. Returns a Process whose `launched` is
// false when no process could be started.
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
// temporary copy. Returns false when it could not be started.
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
// permissions; a read-only one is not replaced. Returns "" on success, else the reason.
std::string replaceFile(const std::string& name, const char* data, std::size_t size);

// A file being written beside `name` in the current directory that takes its place only once it is
// whole: the same guarantees as replaceFile, for bytes that arrive piece by piece. Made by
// beginReplacement; the update thread alone touches it.
struct PendingFile {
    std::string name;           // the file it will replace
    std::string temporaryName;  // where the bytes go meanwhile; empty once finished or abandoned
    std::intptr_t handle = -1;  // descriptor or HANDLE of the temporary
    std::uint32_t mode = 0;     // the permissions the finished file gets (POSIX)
};

// Creates the temporary for replacing `name` (a path, relative to the current directory or
// absolute), in the same directory. Refused, with the same reasons as replaceFile, when
// a directory has that name or the file is read-only. Returns "" or the reason.
std::string beginReplacement(const std::string& name, PendingFile& file);

// Appends `size` bytes. Returns "" or the reason (e.g. "No space left on device").
std::string appendToReplacement(PendingFile& file, const char* data, std::size_t size);

// Empties the temporary, for bytes that must start again from the first.
std::string restartReplacement(PendingFile& file);

// Closes the temporary and renames it over `name`. On failure the temporary is removed and the
// old file stays as it was. Returns "" or the reason.
std::string finishReplacement(PendingFile& file);

// Closes and removes the temporary, if there still is one; the old file stays as it was.
void abandonReplacement(PendingFile& file);

// True for a name that beginReplacement and replaceFile give their temporaries: one that a stop
// or a crash may have left behind.
bool isReplacementTemporary(std::string_view name);

// The names in the directory `path` (without "." and ".."); empty when it cannot be read.
std::vector<std::string> directoryNames(const std::string& path);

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

// Shuts a connected socket down both ways, so that whoever holds it finds it closed by the peer.
void shutDownSocket(std::intptr_t socket);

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

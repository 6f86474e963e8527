// The operating-system calls the updater needs, behind one header. Each platform implements it in a
// file of its own (platform_linux.cpp, platform_win32.cpp), and what is the same on both lies in
// replace_file.cpp; nothing else in the program includes a system header for these jobs. Every
// function may be called from any thread unless it says so. Every result is [[nodiscard]]: a caller
// that does not look at a failure goes on as if the call had worked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// The directory separator that ends programDir.
extern const char kSeparator;

// A program started by launchHidden. `launched` is false when it could not be started at all, and
// `error` then says which set-up step failed and why.
struct Process {
    bool launched = false;
    std::intptr_t handle = 0;  // pid on POSIX, process HANDLE on Windows
    std::intptr_t group = 0;   // its process group on POSIX, its job object HANDLE on Windows
    bool ended = false;
    int status = -1;  // exit status, valid once ended
    std::string error;
};

// A file opened for reading only, closed when this goes away. Launched programs never inherit it
// unless it is handed to one as its standard input.
class ReadOnlyFile {
public:
    explicit ReadOnlyFile(const std::string& name);
    ~ReadOnlyFile();
    ReadOnlyFile(const ReadOnlyFile&) = delete;
    ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;

    [[nodiscard]] bool isOpen() const { return descriptor_ >= 0; }
    // The C runtime's descriptor of the file; -1 when it could not be opened.
    [[nodiscard]] int descriptor() const { return descriptor_; }
    // A second descriptor of the same open file, sharing its position, for a reader that closes
    // what it is given (zlib's gzdopen); -1 on failure.
    [[nodiscard]] int duplicate() const;
    // Back to the first byte; false on failure.
    [[nodiscard]] bool rewind() const;
    // Reads up to `count` bytes at the file's position into `into`: how many (0 at its end), or
    // -1 on failure with the reason in lastErrorText.
    [[nodiscard]] std::int64_t read(char* into, std::size_t count) const;

private:
    int descriptor_ = -1;
};

// Starts `program` with `parameters` split at spaces into arguments (never through a shell), in
// `directory` (a path from the program directory; "" for the program directory itself), without
// a window, never showing a message of its own. A bare name is
// found on the search path for programs on POSIX (never in the program directory unless the search
// path names it) and only in the system directory on Windows, whose own lookup would try the
// program's directory and the current one first. Its standard input is `input` when one is
// given and the null device otherwise; its standard output and error go to the null device; it
// inherits no other descriptor or handle of this program. It runs in a process group (POSIX) or
// job object (Windows) of its own, so that endProcess reaches everything it starts.
// This process's own current directory is never changed for it. On Windows a directory too
// deep for CreateProcess (past kLongestPlainPath) is refused with a reason, never exchanged for
// another.
[[nodiscard]] Process launchHidden(const std::string& program, const std::string& parameters,
                     const ReadOnlyFile* input = nullptr, const std::string& directory = "");

// Closes a descriptor from ReadOnlyFile::duplicate that no reader took over.
void closeDescriptor(int descriptor);

// The options that follow tar's key letters so that the platform's tar leaves owners, modes and
// every directory that exists as they are: an archive's "./" or a member naming a local directory
// then changes nothing of it. GNU tar (POSIX): --no-same-owner --no-same-permissions
// --no-overwrite-dir. bsdtar (Windows), which has no --no-overwrite-dir, leaves existing
// directories alone once it is not asked to restore permissions: --no-same-owner
// --no-same-permissions; and, since it reads the names of a plain tar header in the console's
// code page, --options tar:hdrcharset=UTF-8, so that they are taken as UTF-8 like every other
// name (pax names are UTF-8 in any case).
[[nodiscard]] const char* tarExtractOptions();

enum class WaitResult { Ended, Running, Failed };

// Waits at most `timeoutMs` for the process to end and returns as soon as it does. Ended fills
// `process.status`; Failed means there is nothing to wait for (the launch failed).
[[nodiscard]] WaitResult waitProcess(Process& process, int timeoutMs);

// Ends the process and everything it started at once, and waits at most `timeoutMs` for all of
// them to be gone. Returns true when they are (or there was nothing to end).
[[nodiscard]] bool endProcess(Process& process, int timeoutMs);

// Runs the script whose bytes are `content` with the platform's command interpreter (/bin/sh,
// cmd.exe), hidden, in `directory` (as launchHidden takes it), detached: it is not waited for and outlives the
// program. The interpreter reads exactly these bytes, never a file someone could swap in
// meanwhile: on POSIX from a sealed memory file that leaves nothing behind, handed over read-only
// as descriptor 3 beside the null device as its standard streams and nothing else; on Windows from
// a private temporary copy that is deleted when the script has ended. Returns "" when it started, else the step that failed and why.
[[nodiscard]] std::string launchScriptText(const std::string& content, const std::string& directory = "");

// Opens a file with the C runtime's `mode` ("r", "w", "rb", ...) so that launched programs do not
// inherit it. Null on failure, with the reason in lastErrorText.
[[nodiscard]] std::FILE* openFile(const std::string& name, const char* mode);

enum class LockResult { Held, HeldElsewhere, Unavailable };

// Takes an exclusive lock on the file `name` (created if missing, never written) for the rest of
// the process's life. The system releases it when the process ends, however it ends, so a crash
// leaves no stale lock; launched programs do not inherit it. HeldElsewhere: another process holds
// it. Unavailable: the file cannot be opened or locked at all (lastErrorText says why).
[[nodiscard]] LockResult lockForLife(const std::string& name);

// Whether a window can be shown at all: on POSIX a display is named (DISPLAY or WAYLAND_DISPLAY)
// or SDL_VIDEODRIVER names a driver on purpose; on Windows there is always a desktop.
[[nodiscard]] bool windowCanBeShown();

// The system's trusted root certificates as PEM text, for a TLS library that is handed CAs of its
// own: on Windows those of the ROOT store; "" on POSIX, where the system's are a file libcurl names.
[[nodiscard]] std::string systemRootCertificatesPem();

// For the modes that write to stdout and stderr: on Windows, where the program is a window program
// and so gets no console, the streams that were handed nothing (not redirected) go to the console
// of the process that started it, if it has one. Nothing on POSIX. Main thread, at start.
void useParentConsole();

// Whether `stream` is a terminal (a console on Windows), where a line can be rewritten in place.
[[nodiscard]] bool isTerminal(std::FILE* stream);

// The modal alert with the title "Alert" and one OK button; returns when it is dismissed. Always
// writes "Alert: " and the text to standard error as well.
void showAlert(const std::string& text);

// Ends the process at once with the failure status (-1, which POSIX reports as 255).
[[noreturn]] void exitFailure();

// Makes `path` the current directory; false, with the reason in lastErrorText, when it cannot.
// Start-up alone calls it, once, with the program directory: every other call names its file by
// a path from there, so the current directory never moves while the program runs.
[[nodiscard]] bool changeDir(const std::string& path);

// The process's umask, read at the first call (the program never sets it); 0 on Windows.
[[nodiscard]] unsigned processUmask();

// Creates a directory. Returns true when it was made or already exists as a directory.
[[nodiscard]] bool makeDir(const std::string& name);

// Replaces the file `name` (a path from the program directory, or absolute) with `size` bytes from `data`, atomically:
// the bytes go to a temporary file beside it, which is renamed over `name` only once it is whole,
// so a failure at any point leaves the old file as it was. A file that exists keeps its
// permissions; a read-only one is not replaced. A file in use that cannot be written over (on
// Windows a running program or a loaded DLL) is renamed aside and replaced all the same; what was
// set aside goes at the next start (see openTemporaryJournal). Returns "" on success, else the
// reason.
[[nodiscard]] std::string replaceFile(const std::string& name, const char* data, std::size_t size);

// A file being written beside `name` that takes its place only once it is
// whole: the same guarantees as replaceFile, for bytes that arrive piece by piece. Made by
// beginReplacement; the update thread alone touches it.
struct PendingFile {
    std::string name;           // the file it will replace
    std::string temporaryName;  // where the bytes go meanwhile; empty once finished or abandoned
    std::intptr_t handle = -1;  // descriptor or HANDLE of the temporary
    std::uint32_t mode = 0;     // the permissions the finished file gets (POSIX)
    std::string journaled;      // how the journal of temporaries names it; empty when it does not
    // What its whole bytes are, for a start after a crash to check before it puts the file in
    // place: "h <hex digest>" (BLAKE2b-256) or "n <size>". Set before stageReplacement.
    std::string check;
};

// Creates the temporary for replacing `name` (a path from the program directory, or absolute), in
// the same directory. Refused, with the same reasons as replaceFile, when
// a directory has that name or the file is read-only. Returns "" or the reason.
[[nodiscard]] std::string beginReplacement(const std::string& name, PendingFile& file);

// Appends `size` bytes. Returns "" or the reason (e.g. "No space left on device").
[[nodiscard]] std::string appendToReplacement(PendingFile& file, const char* data, std::size_t size);

// Empties the temporary, for bytes that must start again from the first.
[[nodiscard]] std::string restartReplacement(PendingFile& file);

// Closes the temporary (a staged one is closed already) and renames it over `name`. A file in use that cannot be written over (on
// Windows a running program or a loaded DLL) is renamed aside first; what was set aside goes at
// the next start (see openTemporaryJournal). On failure the temporary is removed and the old file stays as
// it was. Returns "" or the reason.
[[nodiscard]] std::string finishReplacement(PendingFile& file);

// Closes and removes the temporary, if there still is one; the old file stays as it was.
void abandonReplacement(PendingFile& file);

// Closes the whole temporary with its permissions and writes it down in the journal as staged for
// `file.name` with `file.check`, for a switch that renames a whole set of them in at once: a
// later finishReplacement only renames it (nothing is written into it any more), and
// abandonReplacement removes it. A file that cannot be replaced (a directory of that name, a
// read-only file; on Windows one that refuses to be moved) is refused here, before any switch
// begins, with the temporary removed; a file in use on Windows is set aside at the rename as
// ever. Returns "" or the reason. No handle stays open for a staged file.
[[nodiscard]] std::string stageReplacement(PendingFile& file);

// True for a name of the form that beginReplacement and replaceFile give their temporaries. The
// form alone proves nothing (an application's ".upd-config" has it): only the journal below says
// which such files this program made.
[[nodiscard]] bool isReplacementTemporary(std::string_view name);

// The switch of a whole release (stageReplacement): the journal says at every moment whether it is
// before (files staged, nothing renamed), inside (the set is whole and its renames and
// removals run) or after it. A file staged, as its temporary, the file it replaces and its check.
struct StagedFile {
    std::string temporary;  // relative to the journal's directory
    std::string name;       // the file it replaces, relative to the journal's directory
    std::string check;
};
enum class SwitchState { None, Before, Inside };

// What an earlier process left of a switch (openTemporaryJournal): inside it, every staged file
// and removal stays on disk and written down, for the caller to roll forward or back and then
// call journalSwitchSettled; before it, the staged temporaries are removed as leftovers (in
// `rolledBack`) and nothing is handed on.
struct SwitchLeft {
    SwitchState state = SwitchState::None;
    std::vector<StagedFile> staged;
    std::vector<std::string> removals;  // files to remove in the switch, relative
    std::vector<std::string> rolledBack;  // staged temporaries removed, before a switch
};

// The journal of the temporaries this program makes, so that after a crash it removes its own and
// nothing else. It is the file `path` (beside the program's lock, which keeps it to one process):
// beginReplacement and replaceFile write each temporary they make in its directory or below into
// it at once, before a byte goes into the temporary, and strike it out when it is renamed into
// place or removed. A process that ends without either (a crash, a kill) leaves it written there,
// and the next one to open the journal removes it. On POSIX a temporary is written down before it
// is made; on Windows, whose temporaries are named as they are made, a crash in the moment
// between making one and writing it down leaves an empty one that no start removes. So does a file that a
// replacement had to set aside because it was in use (on Windows), which may stay in use until
// the process ends. What any other program writes, a second updater in a subdirectory among
// them, is never touched, whatever its name.
struct JournalOpening {
    // What an earlier process left and this one removed, relative to the journal's directory:
    // its temporaries, and the files it set aside.
    std::vector<std::string> removed;
    std::vector<std::string> removedSetAside;
    // What it left and could not be removed now, as "name: reason"; written down again for a later
    // start.
    std::vector<std::string> failed;
    // Files an earlier process put in place to unpack and did not finish with (journalUnpackPending),
    // relative to the journal's directory, each below it and not reached through a link. Still
    // written down: the caller deals with each and then calls journalUnpackDone.
    std::vector<std::string> unpackPending;
    // Parts an earlier process kept after a stop (keepReplacement) and this one removed, since
    // they were older than KEPT_PART_SECONDS, as the name of the file each was for (one that cannot
    // be removed is among `failed`).
    std::vector<std::string> removedKept;
    // A switch an earlier process began or prepared and did not end.
    SwitchLeft switchLeft;
    // Why the journal cannot be kept, or "": while it cannot, temporaries are made unrecorded.
    std::string problem;
};

// Opens the journal `path` for the rest of the process's life (or until closeTemporaryJournal),
// after removing what an earlier process left in it: only files below its directory whose names
// have the form of this program's temporaries or of a file set aside. One journal at a time; a
// second opening closes the first.
[[nodiscard]] JournalOpening openTemporaryJournal(const std::string& path);
void closeTemporaryJournal();

// For the platform's own beginReplacement, finishReplacement and abandonReplacement: writes down
// the temporary just made (when a journal is open and it lies below the journal's directory),
// or strikes it out once it is gone. "" or why it could not be written down.
[[nodiscard]] std::string journalTemporaryMade(PendingFile& file);
// For beginReplacement on POSIX, before it makes a temporary in `directory` (a path from the
// program directory or absolute, "" or ending in the separator): names it (file.temporaryName,
// `directory` and a name from `randomName`) and writes it down as made (file.journaled), before
// the file exists. The names are written down a batch at a time for each directory, ahead of the
// files: one written down whose file never came is passed over by the next start, and the batch
// is dropped whenever the journal starts afresh. Without a journal, or for a directory outside
// it, only named. "" or why it could not be written down.
[[nodiscard]] std::string journalTemporaryAhead(PendingFile& file, const std::string& directory,
                                                std::string (*randomName)());
void journalTemporaryGone(PendingFile& file);
// For the platform's own stageReplacement: writes the temporary of `file` down as staged for
// `file.name` with `file.check`, with the next record that must reach the disk at once (or a
// batch of them): journalSwitchBegins writes it first, and before the switch a crash that lost it
// leaves the temporary written down as made, which the next start removes all the same. "" or
// why it could not be written down.
[[nodiscard]] std::string journalTemporaryStaged(PendingFile& file);
// For the replacement on Windows: writes down `path`, a file set aside that could not be removed
// at once, for the next opening of the journal to remove. Without a journal, or when it cannot be
// written, the file stays for good.
void journalSetAside(const std::string& path);
// Writes down `path` as a file about to be put in place whose content must still be unpacked
// (an archive), before its new copy can land, so that a crash before it is unpacked leaves it
// named for the next opening of the journal; journalUnpackDone strikes it out once it is
// unpacked, or once the copy in place is one that needs nothing more. "" or why it could not be
// written down; without a journal, or for a path not below its directory, nothing is written.
[[nodiscard]] std::string journalUnpackPending(const std::string& path);
void journalUnpackDone(const std::string& path);

// Writes down `path` (a file whose removal is part of the switch) as staged for removal, as
// journalTemporaryStaged writes its record. "" or why not.
[[nodiscard]] std::string journalRemovalStaged(const std::string& path);
// The set is whole: from here on a start rolls the switch forward. Every staged record goes to
// the system with it, before it. "" or why it could not be written down (the switch must then
// not begin).
[[nodiscard]] std::string journalSwitchBegins();
// Every rename and removal is done (or a start settled what an earlier process left): the
// staged records go. Staged files not renamed stay the caller's.
void journalSwitchSettled();

// A temporary that a stop left part-way and the journal keeps for a later run to resume, in this
// process or the next one, instead of removing it.
struct KeptPart {
    std::string temporary;    // its path, absolute
    std::string check;        // what keepReplacement was given: what its bytes must still match
    std::int64_t keptAt = 0;  // when it was kept, in seconds since 1970
};

// A kept part no run took up within this time goes at the next start: its file may be gone from
// the release for good.
inline constexpr std::int64_t KEPT_PART_SECONDS = 7 * 24 * 3600;

// Closes the temporary of `file`, unfinished, and writes it down in the journal as kept for
// `file.name` with `check` (any text), so that the next opening of the journal leaves it (unless it is
// older than KEPT_PART_SECONDS) and takeKeptPart hands it on; a part kept earlier for the same
// file goes. `file` is then empty. "" or why not (no journal, the record cannot be written):
// `file` is then as it was, its temporary still its own.
[[nodiscard]] std::string keepReplacement(PendingFile& file, const std::string& check);
// The part kept for the file `name` (a path from the program directory), out of the keeping: the
// caller resumes it (resumeReplacement) or drops it (dropKeptPart). Nothing when none is kept.
[[nodiscard]] std::optional<KeptPart> takeKeptPart(const std::string& name);
// Opens `kept`'s temporary again to append to, as beginReplacement would have made it for
// `name` (refused for the same reasons), written down again as a temporary like any other.
// "" or why not; the part then still wants dropKeptPart.
[[nodiscard]] std::string resumeReplacement(const std::string& name, const KeptPart& kept, PendingFile& file);
// Puts a part taken (takeKeptPart) back into the keeping, for a later taker: its record never
// left the journal.
void keepPartAgain(const std::string& name, const KeptPart& kept);
// Removes a kept part that is not to be resumed, and strikes it out of the journal.
void dropKeptPart(const KeptPart& kept);
// For the platform's own keepReplacement: writes the temporary of `file` down as kept and
// strikes it out as a temporary. "" or why it could not be written down.
[[nodiscard]] std::string journalTemporaryKept(PendingFile& file, const std::string& check);

// True for a name of the form that a replacement gives a file it sets aside: "<name>.upd-old" or
// "<name>.<n>.upd-old" on Windows; nothing on POSIX, which sets nothing aside.
[[nodiscard]] bool isSetAsideName(std::string_view name);

// Deletes private script copies that earlier runs had to leave behind because their interpreter
// was ended from outside (a day old, so that no running script loses its file). Called once at
// start-up, once the program directory is claimed. Nothing to do on POSIX.
void removeLeftovers();

// Removes a file; false when it could not be removed (or did not exist).
[[nodiscard]] bool removeFile(const std::string& name);

// Removes the directory `name` when it is empty and is no link or junction; false otherwise (a
// directory that still holds anything among them), with the reason in lastErrorText.
[[nodiscard]] bool removeEmptyDirectory(const std::string& name);

// Renames a file; both are paths from the program directory (or absolute). False on failure.
[[nodiscard]] bool renameFile(const std::string& from, const std::string& to);

// Renames `from` over `to`, replacing a file that has that name in one step; false on failure,
// with the reason in lastErrorText.
[[nodiscard]] bool renameOver(const std::string& from, const std::string& to);

// Gives the file `from` a second name `to` (a hard link; both on one volume), so that its bytes
// outlive a rename over `from`. False, with the reason in lastErrorText, when it cannot (`to`
// exists, another volume, a file system without links).
[[nodiscard]] bool linkFile(const std::string& from, const std::string& to);

// True when `name` exists and is a directory (a symbolic link to one does not count).
[[nodiscard]] bool isDirectory(const std::string& name);

// True when `name` is itself a symbolic link (on Windows any reparse point: a link or a junction),
// wherever it leads.
[[nodiscard]] bool isLink(const std::string& name);

// One entry of a directory as listDirectory gives it.
struct DirectoryEntry {
    std::string name;
    enum class Kind { File, Directory, Other } kind = Kind::Other;  // Other: a link, a device...
};

// The entries of the directory `name` (a path from the program directory, "" for the program
// directory itself), in no particular order, "." and ".." left out; a link is listed as Other and
// never followed. Nothing when the directory cannot be read, `error` then saying why
// ("list(<name>): <reason>").
[[nodiscard]] std::optional<std::vector<DirectoryEntry>> listDirectory(const std::string& name, std::string& error);

// Size of a regular file in bytes; nothing when it does not exist, is not a regular file, or
// cannot be examined.
[[nodiscard]] std::optional<std::int64_t> fileSize(const std::string& name);

// What tells whether a regular file was changed since it was last looked at: its size, the times
// of its last write and of its last change of any kind (which no tool sets back), and which file
// it is (device and file number, or volume and file index).
struct FileStamp {
    std::uint64_t size = 0;
    std::int64_t modifiedNs = 0;
    std::int64_t changedNs = 0;
    std::uint64_t device = 0;
    std::uint64_t file = 0;
    bool operator==(const FileStamp&) const = default;
};

// The stamp of the regular file `name`; nothing when it does not exist, is not a regular file
// (a link included), or cannot be examined.
std::optional<FileStamp> fileStamp(const std::string& name);

// Whether two names in one directory name the same file: byte for byte on POSIX; on Windows
// ignoring case as its file systems do (every letter upper-cased, not only ASCII's).
[[nodiscard]] bool sameName(std::string_view a, std::string_view b);

// The form under which this platform's file systems tell names apart: two names in one directory
// name the same file exactly when their keys are equal. The name itself on POSIX; on Windows its
// upper-case form, a name that is not UTF-8 kept as it is.
[[nodiscard]] std::string nameKey(std::string_view name);

// Whether a name from a remote listing may be used as a file or directory name inside its local
// directory: not empty, not "." or "..", and nothing that would lead elsewhere (a separator, a NUL,
// and on Windows everything windowsNameFault refuses).
[[nodiscard]] bool isSafeName(std::string_view name);

// Why isSafeName refuses `name`, as a sentence ("it holds a separator"), or "" when it does not.
[[nodiscard]] std::string nameFault(std::string_view name);

// Why Windows cannot hold `name` as the name of a file or directory, or "" when it can: it is
// empty, is not valid UTF-8 (every name from a server is read as UTF-8, never guessed in another
// encoding), holds a control character or one of \ / : * ? " < > | (separators, drive letters and
// streams among them), ends in a dot or a space (which Windows drops, so that the name would land
// on another file), or names a device (CON, aux.txt). The same answer on every platform, so that
// a publisher on POSIX can refuse what a run on Windows would.
[[nodiscard]] std::string windowsNameFault(std::string_view name);

// Shuts a connected socket down both ways, so that whoever holds it finds it closed by the peer.
void shutDownSocket(std::intptr_t socket);

// Ends this side's sending on a connected socket (the peer sees the end of the stream) and leaves
// its reading as it was: a reader then still finds the bytes and the end the peer sent. Winsock
// fails every read after a shutdown of both ways, where POSIX reports the end.
void endSending(std::intptr_t socket);

// Closes a socket; false when the system refused.
bool closeSocket(std::intptr_t socket);

// What a connected, non-blocking socket holds for its reader, looked at without taking any of
// it: the peer's end of the stream, bytes, nothing yet, or an error.
enum class SocketHolds { End, Bytes, Nothing, Error };
[[nodiscard]] SocketHolds peekSocket(std::intptr_t socket);

// The program's own executable, as an absolute path with every symbolic link resolved, so that a
// program started through a link finds the directory it really lives in; empty when it cannot be
// found.
[[nodiscard]] std::string executablePath();

// `path` (from the program directory) made absolute, with links and "." / ".." resolved where
// it exists; empty when it cannot be.
[[nodiscard]] std::string absolutePath(const std::string& path);

// The process's current directory, which start-up makes the program directory, as an absolute
// path without a trailing separator.
[[nodiscard]] std::string currentDir();

// The last error of a system call as a sentence, e.g. "Permission denied".
[[nodiscard]] std::string lastErrorText();

// Window captions are UTF-8. SDL 1.2 hands a caption to Windows in the ANSI code page, which
// turns every letter it lacks into "?": this sets the caption of the program's window (one of the
// calling thread's) again in full through the wide call. Nothing to do on POSIX, where SDL passes
// UTF-8 on, nor where there is no window.
void showCaptionInFull(const std::string& text);

// UTF-8 and UTF-16, as Windows' wide calls take text, on every platform so that the rules can be
// tested anywhere. Nothing when the input is not valid: in UTF-8 a stray or missing continuation
// byte, an overlong form, an encoded surrogate or a value past U+10FFFF; in UTF-16 a lone
// surrogate.
[[nodiscard]] bool isUtf8(std::string_view text);
[[nodiscard]] std::optional<std::u16string> utf16FromUtf8(std::string_view text);
[[nodiscard]] std::optional<std::string> utf8FromUtf16(std::u16string_view text);

// `path` made absolute on Windows' rules against `base`, an absolute directory, in the form the
// wide calls take: separators as "\", "." and ".." resolved (".." stops at the root), no
// trailing separator but a root's ("C:\", "\\server\share\"). `path` may be relative,
// absolute ("C:\x", "\\server\share\x", "\\?\C:\x"), or from the root of base's drive
// ("\x"); a drive-relative "C:x" is taken from that drive's root. Empty when neither is absolute.
[[nodiscard]] std::string windowsAbsolutePath(std::string_view base, std::string_view path);

// The longest path, in UTF-16 units, that every plain Windows call takes (MAX_PATH less the room
// CreateDirectory keeps for a short name).
inline constexpr std::size_t kLongestPlainPath = 247;

// An absolute path from windowsAbsolutePath as a call is to be given it: as it is up to
// kLongestPlainPath, past that in the "\\?\" form ("\\?\C:\...", "\\?\UNC\server\..."),
// which takes paths of up to 32,767 units.
[[nodiscard]] std::string windowsCallPath(const std::string& absolute);

// A seam for tests of what callers do when the system refuses a call that hardly ever fails: the
// next restartReplacement fails as for a failed write, and lastErrorText then says so. It holds
// for one call, from any thread; nothing else in the program calls it.
void failNextRestartReplacement();

}  // namespace platform

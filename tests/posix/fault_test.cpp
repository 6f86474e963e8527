// Whatever the server sends, the network does or the program directory holds, an update ends
// within a bound that Stop can cut short, writes nothing outside the program directory, never
// swaps a good file for a bad one, keeps its memory to one buffer per directory level and says
// truthfully at the end whether it succeeded.
//
// One table of cases; each row gets its own remote tree, its own parent directory (holding the
// program directory and a directory beside it that must stay untouched) and its own server.
// Each row prints its time, error count, heap growth and closing caption. To look into one row:
// UPD_FAULT_ROW=<name> runs only that row, UPD_FAULT_LOG=1 prints each row's debug.log and the
// commands its server received.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/program_dir.h"
#include "platform/platform.h"
#include "support/engine_run.h"
#include "support/ftp_server.h"
#include "support/temp_dir.h"
#include "source/ftp/held_reply.h"
#include "source/transfer.h"
#include "update/update_channel.h"

#if defined(__SANITIZE_ADDRESS__)
// From libasan; GCC installs no header for it. ASan's allocator keeps mallinfo2 at zero.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr const char* kAllUpdated = "All files updated";
constexpr const char* kIncomplete = "Update incomplete - see debug.log";
constexpr int kProgramIdleTimeoutMs = 60000;
// Room for what is not a transfer buffer: libcurl's own buffers, the recorded notices and
// captions, the log's stream.
constexpr std::uint64_t kHeapSlack = 16ull * 1024 * 1024;
// What one listed entry may cost while its listing waits for the walk: its listing line (about 70
// bytes) and its share of the bookkeeping.
constexpr std::uint64_t kListedEntryHeld = 128;

// What lies below a root, by path relative to it: a file's bytes; "" for a directory, whose path
// ends in "/"; a link's target for a symbolic link, whose path ends in "@". The top-level
// debug.log is the run's own record and is left out.
using Snapshot = std::map<std::string, std::string>;

Snapshot snapshot(const std::string& root) {
    Snapshot out;
    std::error_code ec;
    fs::recursive_directory_iterator it(root, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        const fs::directory_entry& entry = *it;
        std::string relative = entry.path().string().substr(root.size() + 1);
        // The log, and the release before that the switch keeps: the program's own.
        if (relative == "debug.log" || relative == PREVIOUS_RELEASE_DIR) {
            it.disable_recursion_pending();
        } else if (entry.is_symlink()) {
            out[relative + "@"] = fs::read_symlink(entry.path()).string();
        } else if (entry.is_directory()) {
            out[relative + "/"] = "";
        } else {
            out[relative] = readFile(entry.path().string());
        }
    }
    return out;
}

void write(const std::string& path, const std::string& content) {
    fs::create_directories(fs::path(path).parent_path());
    writeFile(path, content);
}

// One row's world: the served tree, and a parent directory holding the program directory and a
// directory beside it with a canary that nothing may touch.
struct Scene {
    TempDir remote;
    TempDir parent;
    std::string prog = parent / "prog";
    std::string outside = parent / "outside";
    bool mounted = false;

    Scene() {
        fs::create_directory(prog);
        write(outside + "/canary.txt", "beside the program, never touched\n");
    }
    ~Scene() {
        if (mounted) umount2(prog.c_str(), MNT_DETACH);
    }
    std::string r(const std::string& relative) const { return remote / relative; }
    std::string l(const std::string& relative) const { return prog + "/" + relative; }
};

// --- remote trees

// Small, and with what the faults need: a file big enough to be cut in half, an empty file (a
// zero-byte transfer must end, not run on), two levels of subdirectories and one named "locked",
// which refuse-dir refuses.
void standardRemote(Scene& s) {
    write(s.r("readme.txt"), "hello\n");
    write(s.r("a.bin"), pattern(10000, 1));
    write(s.r("empty.dat"), "");
    write(s.r("docs/guide.txt"), "guide\n");
    write(s.r("docs/deep/leaf.txt"), "leaf\n");
    write(s.r("locked/secret.txt"), "secret\n");
}

void slowRemote(Scene& s) {
    standardRemote(s);
    write(s.r("slow.bin"), pattern(4 * 1024 * 1024, 2));
}

// Enough transfers in one run that a reconnect going wrong even once in a hundred shows.
void manyFilesRemote(Scene& s) {
    standardRemote(s);
    for (int i = 0; i < 30; ++i) write(s.r("many/f" + std::to_string(i) + ".txt"), "file " + std::to_string(i) + "\n");
}

void fullDiskRemote(Scene& s) {
    standardRemote(s);
    write(s.r("big.bin"), pattern(1536 * 1024, 3));
}

// Many times what the heap may grow by during a run, so only a file streamed to disk fits.
constexpr std::uintmax_t kHugeFileBytes = 96ull * 1024 * 1024;

void hugeFileRemote(Scene& s) {
    standardRemote(s);
    write(s.r("huge.bin"), "");
    fs::resize_file(s.r("huge.bin"), kHugeFileBytes);  // sparse: costs the server's disk nothing
}

constexpr int kDeepLevels = 40;

void deepRemote(Scene& s) {
    std::string dir;
    for (int level = 0; level < kDeepLevels; ++level) {
        dir += "level" + std::to_string(level) + "/";
        write(s.r(dir + "file.txt"), "at level " + std::to_string(level) + "\n");
    }
}

// Directory and file names of 200 characters: every composed URL passes 255 characters.
void longNamesRemote(Scene& s) {
    std::string d1(200, 'd'), d2(200, 'e'), f(200, 'f');
    write(s.r(d1 + "/" + d2 + "/" + f), "far down a long path\n");
    write(s.r(d1 + "/" + f), "one level down\n");
    write(s.r(f), "at the top\n");
}

constexpr int kBigTopDirs = 20;
constexpr int kBigSubDirs = 99;  // 20 + 20 * 99 = 2,000 directories
constexpr int kBigFilesPerDir = 10;

void bigRemote(Scene& s) {
    for (int t = 0; t < kBigTopDirs; ++t) {
        std::string top = "t" + std::to_string(t) + "/";
        std::vector<std::string> dirs{top};
        for (int d = 0; d < kBigSubDirs; ++d) dirs.push_back(top + "s" + std::to_string(d) + "/");
        for (const std::string& dir : dirs) {
            fs::create_directories(s.r(dir));
            for (int f = 0; f < kBigFilesPerDir; ++f) {
                std::string path = dir + "f" + std::to_string(f);
                writeFile(s.r(path), path);
            }
        }
    }
}

void emptyRemote(Scene&) {}

// A file named like the running program's log and one like its lock, and the directory of the
// files' variants, at the top, beside the standard tree; one level down the same names are
// ordinary.
void ownFilesRemote(Scene& s) {
    standardRemote(s);
    write(s.r("debug.log"), "a log from the server\n");
    write(s.r("upd.lock"), "a lock from the server\n");
    write(s.r("upd-delta/readme.txt.zst"), "a compressed copy\n");
    write(s.r("docs/debug.log"), "an ordinary file down here\n");
    write(s.r("docs/upd-delta/notes.txt"), "an ordinary directory down here\n");
}

// Packs `what` from `dir` into the archive `archive` with the real tar.
void pack(const std::string& dir, const std::string& archive, const std::string& what) {
    std::string command = "tar czf '" + archive + "' -C '" + dir + "' " + what;
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// Archives packed the usual ways: one named "temp.tgz" with more archives after it in the
// listing, one packed with "-C dir ." (its first member is "./", and it holds a directory that
// exists locally), one with "./" in front of every name.
void archivesRemote(Scene& s) {
    TempDir src;
    write(src / "temp/from-temp.txt", "from the archive named temp.tgz\n");
    pack(src / "temp", s.r("temp.tgz"), "from-temp.txt");
    write(src / "build/dot.txt", "packed with -C build .\n");
    write(src / "build/shared/s.txt", "into a directory that exists\n");
    pack(src / "build", s.r("zz-dot.tgz"), ".");
    write(src / "prefixed/p.txt", "named ./p.txt\n");
    pack(src / "prefixed", s.r("zz-prefixed.tgz"), "./p.txt");
}

const Snapshot kArchivesUnpacked = {
    {"from-temp.txt", "from the archive named temp.tgz\n"},
    {"dot.txt", "packed with -C build .\n"},
    {"shared/", ""},
    {"shared/s.txt", "into a directory that exists\n"},
    {"p.txt", "named ./p.txt\n"},
};

// --- program directories. Each returns why the row cannot run here, or "".

// An outdated readme (other size), an outdated a.bin, and a file the server does not have.
std::string standardLocal(Scene& s) {
    write(s.l("readme.txt"), "the old readme\n");
    write(s.l("a.bin"), "the old, good a.bin\n");
    write(s.l("keep.txt"), "only here\n");
    return {};
}

std::string emptyLocal(Scene&) {
    return {};
}

std::string readOnlyLocal(Scene& s) {
    standardLocal(s);
    fs::permissions(s.l("readme.txt"), fs::perms(0444));
    return {};
}

std::string dirWhereFileIs(Scene& s) {
    standardLocal(s);
    fs::remove(s.l("readme.txt"));
    write(s.l("readme.txt/inside.txt"), "a directory's file\n");
    return {};
}

std::string fileWhereDirIs(Scene& s) {
    standardLocal(s);
    write(s.l("docs"), "a file, not a directory\n");
    return {};
}

std::string linkWhereDirIs(Scene& s) {
    standardLocal(s);
    fs::create_directory_symlink(s.outside, s.l("docs"));
    return {};
}

std::string linkWhereFileIs(Scene& s) {
    standardLocal(s);
    fs::remove(s.l("readme.txt"));
    fs::create_symlink(s.outside + "/canary.txt", s.l("readme.txt"));
    return {};
}

std::string fullDiskLocal(Scene& s) {
    if (mount("tmpfs", s.prog.c_str(), "tmpfs", 0, "size=1m") != 0)
        return "cannot mount a 1 MB tmpfs on the program directory: " + platform::lastErrorText();
    s.mounted = true;
    standardLocal(s);
    write(s.l("big.bin"), "the old, good big.bin\n");
    return {};
}

std::string sharedDirectoryLocal(Scene& s) {
    fs::create_directory(s.l("shared"));
    fs::permissions(s.l("shared"), fs::perms(0750));
    return {};
}

std::string logIsDirectory(Scene& s) {
    standardLocal(s);
    fs::create_directory(s.l("debug.log"));
    return {};
}

// --- which remote entries a row expects to arrive (everything else stays as prepared)

bool everything(const std::string&) {
    return true;
}
bool nothing(const std::string&) {
    return false;
}
bool directoriesOnly(const std::string& path) {
    return path.back() == '/';
}
bool allButReadme(const std::string& path) {
    return path != "readme.txt";
}
bool allButBigBin(const std::string& path) {
    return path != "big.bin";
}
bool allButDocs(const std::string& path) {
    return path.rfind("docs/", 0) != 0;
}
bool allButProgramFiles(const std::string& path) {
    return path != "debug.log" && path != "upd.lock" && path.rfind("upd-delta/", 0) != 0;
}
bool allButLockedContent(const std::string& path) {
    return path == "locked/" || path.rfind("locked/", 0) != 0;
}

struct Errors {
    int least;
    int most;
};
constexpr Errors exactly(int n) {
    return {n, n};
}
constexpr Errors atLeastOne{1, 1 << 30};

enum class Group { Server, Local, Big, Wide };

// vsftpd where it can run: the wide tree takes about 25 s with it and about 100 s with pyftpdlib,
// which is one Python process doing all the work.
FtpServerKind fastServer() {
    return FtpServer::available(FtpServerKind::Vsftpd) ? FtpServerKind::Vsftpd : FtpServerKind::Pyftpdlib;
}

struct Case {
    const char* name;
    Group group;
    FtpServerKind server;
    const char* scenario;  // fault_server.py's scenario; "none" for the good servers
    std::function<void(Scene&)> remote;  // builds the served tree
    std::function<std::string(Scene&)> local;  // prepares the program directory
    // The remote entries that must arrive whole; everything else stays as it was prepared.
    std::function<bool(const std::string&)> lands;
    const char* caption;  // the closing caption
    Errors errors;
    // Text each of which some line of debug.log must contain.
    std::vector<std::string> logHas;
    seconds bound;  // the run must end by itself within this
    int idleTimeoutMs = kProgramIdleTimeoutMs;
    int runs = 1;  // how often the row runs, each time afresh
    Snapshot unpacked = {};  // what the row's archives unpack, beside the remote entries
    // Lower limits of the walk for the row, 0 for the program's own. A row that reaches one gets
    // no exact tree to compare: the program directory must hold at most that many directories.
    int directoryLimit = 0;
    std::int64_t entryLimit = 0;
    // Text that no line of debug.log may contain.
    std::vector<std::string> logLacks = {};
    // Text that exactly one line of debug.log must contain.
    std::vector<std::string> logOnce = {};
    // Its errors are all of names no run here can write: the rest of the release is switched in.
    bool switchesDespiteErrors = false;
};

const std::string kUnsafe = "parseFileList: unsafe name skipped: ";

const Case kCases[] = {
    // The control row: the fault server behaving well mirrors everything, so the other rows'
    // failures come from their faults alone.
    {"none", Group::Server, FtpServerKind::Fault, "none", standardRemote, standardLocal, everything,
     kAllUpdated, exactly(0), {}, seconds(20)},
    // Every file arrives half and the connection goes, on every try: each of the six files fails
    // on its own after its last try, the next transfer reconnects, and no half file replaces a
    // good one nor stays behind as a temporary.
    {"cut-file", Group::Server, FtpServerKind::Fault, "cut-file", standardRemote, standardLocal,
     directoriesOnly, kIncomplete, exactly(6), {"downloadFile: retrying ", "downloadFile: transfer failed: "},
     seconds(30)},
    // Each file is cut in the middle once: the next try resumes after the bytes that arrived and
    // the whole tree lands.
    {"cut-once", Group::Server, FtpServerKind::Fault, "cut-once", standardRemote, standardLocal, everything,
     kAllUpdated, exactly(0), {"downloadFile: retrying readme.txt at "}, seconds(20)},
    // The same over a server that cannot resume: the file is fetched again from its first byte.
    {"cut-once without REST", Group::Server, FtpServerKind::Fault, "cut-once-norest", standardRemote,
     standardLocal, everything, kAllUpdated, exactly(0), {" at 0: "}, seconds(20)},
    // Data connections that never send a byte: each download gives up after its tries time out
    // and the run goes on with the next entry.
    {"stall-data", Group::Server, FtpServerKind::Fault, "stall-data", standardRemote, standardLocal,
     directoriesOnly, kIncomplete, exactly(6), {"nothing received for 500 ms"}, seconds(30), 500},
    // A server that never stops sending, the empty file included: cut off as soon as more than
    // the listed size arrives, with memory bounded all the while.
    {"endless-file", Group::Server, FtpServerKind::Fault, "endless-file", standardRemote, standardLocal,
     directoriesOnly, kIncomplete, exactly(6), {"more bytes arrived than expected (0)"}, seconds(20)},
    // The top listing breaks off mid-line with no reply: nothing is mirrored and the run must not
    // pass it off as an empty, up-to-date tree. Each pass tries it three times.
    {"cut-listing", Group::Server, FtpServerKind::Fault, "cut-listing", standardRemote, standardLocal, nothing,
     kIncomplete, exactly(1), {"fetchIntoBuffer: retrying ", "fetchIntoBuffer: transfer failed: "}, seconds(20)},
    // Every directory's listing breaks off once, those listed ahead included: each is listed again
    // from its first byte and the whole tree arrives.
    {"cut-listing-once", Group::Server, FtpServerKind::Fault, "cut-listing-once", standardRemote, standardLocal,
     everything, kAllUpdated, exactly(0), {"fetchIntoBuffer: retrying ", "/docs/deep/: "}, seconds(20)},
    // The transient "450" to the first LIST of each directory, which libcurl ends as an empty
    // success: listed again, the whole tree arrives, and no directory passes for empty.
    {"450 to LIST once", Group::Server, FtpServerKind::Fault, "list-450-once", standardRemote, standardLocal,
     everything, kAllUpdated, exactly(0), {"fetchIntoBuffer: retrying ", "the server sent no listing (reply 450)"},
     seconds(20)},
    // "450" to every LIST of the top directory: after its tries the listing is an error, not an
    // empty tree.
    {"450 to LIST always", Group::Server, FtpServerKind::Fault, "list-450", standardRemote, standardLocal, nothing,
     kIncomplete, exactly(1), {"fetchIntoBuffer: transfer failed: ", "the server sent no listing (reply 450)"},
     seconds(20)},
    // A server that answers every LIST with nothing and 226: one error, said in one line, and
    // nothing taken for up to date.
    {"empty listings", Group::Server, FtpServerKind::Fault, "empty-listing", standardRemote, standardLocal, nothing,
     kIncomplete, exactly(1), {}, seconds(20), kProgramIdleTimeoutMs, 1, {}, 0, 0, {},
     {"parseFileList: the top directory's listing holds no entry"}},
    // The transient "450" to the first RETR of each file: each file is tried again and arrives.
    {"450 to RETR once", Group::Server, FtpServerKind::Fault, "retr-450-once", standardRemote, standardLocal,
     everything, kAllUpdated, exactly(0), {"downloadFile: retrying a.bin at 0: "}, seconds(20)},
    // "421" to the first RETR of each file on a connection the server had taken in: a failed try
    // of that file, tried again, and no sign that the server allows fewer connections.
    {"421 to RETR once", Group::Server, FtpServerKind::Fault, "retr-421-once", standardRemote, standardLocal,
     everything, kAllUpdated, exactly(0),
     {"downloadFile: retrying a.bin at 0: the server closed the connection (reply 421)"}, seconds(20),
     kProgramIdleTimeoutMs, 1, {}, 0, 0, {"transferPool: the server refused another connection"}},
    // "..", "../../etc/x", "/abs", "a\b", "a/b", "." and "", each as file and as directory (14),
    // and a line cut after the date (1): all skipped, the real entries mirrored. All are counted
    // but the directories "." and "..", which some servers list in every directory (13).
    {"hostile-names", Group::Server, FtpServerKind::Fault, "hostile-names", standardRemote, standardLocal,
     everything, kIncomplete, exactly(13),
     {kUnsafe + "\"..\"", kUnsafe + "\"../../etc/x\"", kUnsafe + "\"/abs\"", kUnsafe + "\"a\\b\"",
      kUnsafe + "\"a/b\"", kUnsafe + "\".\"", kUnsafe + "\"\"", "scanListing: cannot parse line: "},
     seconds(20)},
    // Three 5,000-byte lines (a file and a directory with names too long for any file system,
    // and a file that does not exist): each fails on its own and the good entries still arrive.
    {"long-lines", Group::Server, FtpServerKind::Fault, "long-lines", standardRemote, standardLocal,
     everything, kIncomplete, exactly(3), {"parseFileList: cannot create directory DDDD"}, seconds(20)},
    // Lines ended by CR, CR LF, LF and nothing at all are all lines.
    {"no-lf", Group::Server, FtpServerKind::Fault, "no-lf", standardRemote, standardLocal, everything,
     kAllUpdated, exactly(0), {}, seconds(20)},
    // Every listing in the DOS style of Windows servers: read like any other, the whole tree
    // arrives.
    {"dos-listing", Group::Server, FtpServerKind::Fault, "dos-listing", standardRemote, standardLocal, everything,
     kAllUpdated, exactly(0), {}, seconds(20)},
    // The same with four-digit years and 24-hour times.
    {"dos-listing-24h", Group::Server, FtpServerKind::Fault, "dos-listing-24h", standardRemote, standardLocal,
     everything, kAllUpdated, exactly(0), {}, seconds(20)},
    // Random bytes with NULs, high bytes and stray line ends as every listing: nothing is made of
    // them, and how many lines they fall into is an accident of the bytes.
    {"garbage", Group::Server, FtpServerKind::Fault, "garbage", standardRemote, standardLocal, nothing,
     kIncomplete, atLeastOne, {"scanListing: cannot parse line: "}, seconds(20)},
    // A refused login is one failed listing, not an empty tree.
    {"refuse-login", Group::Server, FtpServerKind::Fault, "refuse-login", standardRemote, standardLocal, nothing,
     kIncomplete, exactly(1), {"Login denied"}, seconds(20)},
    // One directory answers 550: counted once, everything else mirrored.
    {"refuse-dir", Group::Server, FtpServerKind::Fault, "refuse-dir", standardRemote, standardLocal,
     allButLockedContent, kIncomplete, exactly(1), {"fetchIntoBuffer: transfer failed: ", "/locked/"}, seconds(20)},
    // The server hangs up after every transfer: each next transfer logs in again. Many transfers
    // and many runs, because reusing the dying connection went wrong only now and then.
    {"drop-control", Group::Server, FtpServerKind::Fault, "drop-control", manyFilesRemote, standardLocal,
     everything, kAllUpdated, exactly(0), {}, seconds(30), kProgramIdleTimeoutMs, 15},
    // Two files listed at the largest 64-bit size: the total stops there, counted once, and the
    // two downloads fail on their own.
    {"huge sizes", Group::Server, FtpServerKind::Fault, "huge-sizes", standardRemote, standardLocal, everything,
     kIncomplete, exactly(3), {"downloadThread: the listed sizes cannot be summed"}, seconds(20)},
    // A server that lists two new directories in every directory: the run stops at its limit of
    // directories made (lowered here), says so and counts it; the 100-level cap alone would let it
    // make 2^100.
    {"endless tree, directories", Group::Server, FtpServerKind::Fault, "endless-tree", emptyRemote, emptyLocal,
     nothing, kIncomplete, atLeastOne, {"parseFileList: more than 300 directories made in one run; the walk stops here"},
     seconds(30), kProgramIdleTimeoutMs, 1, {}, 300, 0},
    // The same tree against the limit of entries one pass visits.
    {"endless tree, entries", Group::Server, FtpServerKind::Fault, "endless-tree", emptyRemote, emptyLocal, nothing,
     kIncomplete, atLeastOne, {"parseFileList: more than 500 entries in one pass; the walk stops here"}, seconds(30),
     kProgramIdleTimeoutMs, 1, {}, 100000, 500},
    // A slow server that keeps sending is not idle: a 4 MB file at 1 MB/s (in bursts with pauses
    // of up to 2 s) takes longer than the 3 s idle time-out and still arrives.
    {"slow", Group::Server, FtpServerKind::Fault, "slow", slowRemote, standardLocal, everything, kAllUpdated,
     exactly(0), {}, seconds(30), 3000},

    // A read-only local file that differs is left alone, and said so.
    {"read-only file", Group::Local, FtpServerKind::Pyftpdlib, "none", standardRemote, readOnlyLocal,
     allButReadme, kIncomplete, exactly(1), {"downloadFile: cannot write readme.txt: the file is read-only"},
     seconds(20)},
    // A local directory where the server has a file stays, with what is inside it.
    {"directory where a file is", Group::Local, FtpServerKind::Pyftpdlib, "none", standardRemote, dirWhereFileIs,
     allButReadme, kIncomplete, exactly(1), {"downloadFile: cannot write readme.txt: a directory has that name"},
     seconds(20)},
    // A local file where the server has a directory: the subtree is skipped and nothing of it
    // lands in the directory above.
    {"file where a directory is", Group::Local, FtpServerKind::Pyftpdlib, "none", standardRemote, fileWhereDirIs,
     allButDocs, kIncomplete, exactly(1), {"parseFileList: cannot create directory docs: "}, seconds(20)},
    // A local link to a directory outside, where the server has a directory: never followed.
    {"link where a directory is", Group::Local, FtpServerKind::Pyftpdlib, "none", standardRemote, linkWhereDirIs,
     allButDocs, kIncomplete, exactly(1), {"parseFileList: cannot create directory docs: "}, seconds(20)},
    // A local link to a file outside, where the server has a file: the link gives way to a real
    // file and the file outside keeps its bytes.
    {"link where a file is", Group::Local, FtpServerKind::Pyftpdlib, "none", standardRemote, linkWhereFileIs,
     everything, kAllUpdated, exactly(0), {}, seconds(20)},
    // A 1.5 MB file onto a 1 MB disk: the old file stays whole and no temporary file is left.
    {"full disk", Group::Local, FtpServerKind::Pyftpdlib, "none", fullDiskRemote, fullDiskLocal, allButBigBin,
     kIncomplete, exactly(1), {"downloadFile: cannot write big.bin: No space left on device"}, seconds(20)},
    // The program's own log and lock are never replaced by remote files of their names; the
    // run's log stays whole. Not an error: the entries are only not the program's to take.
    {"files named like the program's own", Group::Local, FtpServerKind::Pyftpdlib, "none", ownFilesRemote,
     standardLocal, allButProgramFiles, kAllUpdated, exactly(0),
     {"parseFileList: the program's own file skipped: debug.log", "parseFileList: the program's own file skipped: upd.lock",
      "parseFileList: the program's own file skipped: upd-delta"},
     seconds(20)},
    // Archives packed the usual ways unpack in place and stay as downloaded, an archive named
    // temp.tgz included.
    {"archives", Group::Local, FtpServerKind::Pyftpdlib, "none", archivesRemote, sharedDirectoryLocal, everything,
     kAllUpdated, exactly(0), {}, seconds(20), kProgramIdleTimeoutMs, 1, kArchivesUnpacked},
    // No log can be written: the update runs and mirrors all the same.
    {"debug.log unwritable", Group::Local, FtpServerKind::Pyftpdlib, "none", standardRemote, logIsDirectory,
     everything, kAllUpdated, exactly(0), {}, seconds(20)},

    // Forty levels: one listing buffer per level and no more.
    {"40 levels deep", Group::Big, FtpServerKind::Pyftpdlib, "none", deepRemote, emptyLocal, everything,
     kAllUpdated, exactly(0), {}, seconds(30)},
    // A file many times the heap limit arrives whole: it goes to disk as it arrives.
    {"a file larger than the heap may grow", Group::Big, fastServer(), "none", hugeFileRemote, emptyLocal,
     everything, kAllUpdated, exactly(0), {}, seconds(60)},
    // Composed URLs far past 255 characters arrive where they belong.
    {"long names", Group::Big, FtpServerKind::Pyftpdlib, "none", longNamesRemote, emptyLocal, everything,
     kAllUpdated, exactly(0), {}, seconds(20)},
    // 20,000 tiny files in 2,000 directories, from nothing.
    {"20,000 files", Group::Wide, fastServer(), "none", bigRemote, emptyLocal, everything, kAllUpdated, exactly(0),
     {}, seconds(240)},
};

// --- running one update under watch

std::uint64_t heapInUse() {
#if defined(__SANITIZE_ADDRESS__)
    return __sanitizer_get_current_allocated_bytes();
#else
    struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
#endif
}

// Passes everything on to the run's recording channel, and on the way notes the heap's peak at
// every delivery of every transfer and whether the closing caption has come.
class Watch : public UpdateChannel {
public:
    Watch(UpdateChannel& next, std::uint64_t heapLimit) : next_(next), baseline_(heapInUse()), limit_(heapLimit) {}

    void notice(int code, std::int64_t value) override {
        sample();
        next_.notice(code, value);
    }
    void caption(const std::string& text) override {
        sample();
        next_.caption(text);
        if (text == kAllUpdated || text == kIncomplete) finished_ = true;
    }

    bool finished() const { return finished_; }
    bool overLimit() const { return peak_ > limit_; }
    std::uint64_t growth() const { return peak_; }

private:
    void sample() {
        std::uint64_t now = heapInUse();
        std::uint64_t grown = now > baseline_ ? now - baseline_ : 0;
        if (grown > peak_) peak_ = grown;
    }

    UpdateChannel& next_;
    std::uint64_t baseline_;
    std::uint64_t limit_;
    std::atomic<std::uint64_t> peak_{0};
    std::atomic<bool> finished_{false};
};

// A try that reached its first byte sooner than this is not held: 0 holds every file's end, as
// across a slow link; the program's own value holds only where the link is slow.
constexpr int kHoldEveryFileEnd = 0;
const int kProgramHeldTry = SourceConfig{}.shortestHeldTryMs;

int directoryLevels(const Snapshot& tree) {
    int levels = 1;
    for (const auto& [path, content] : tree)
        if (path.back() == '/') levels = std::max(levels, 1 + static_cast<int>(std::count(path.begin(), path.end(), '/')));
    return levels;
}

// What differs between two trees, one line per path, at most 40 lines.
std::string differences(const Snapshot& actual, const Snapshot& expected) {
    std::string text;
    int lines = 0;
    auto note = [&](const std::string& line) {
        if (++lines <= 40) text += "  " + line + "\n";
    };
    for (const auto& [path, content] : expected) {
        auto found = actual.find(path);
        if (found == actual.end())
            note("missing: " + path);
        else if (found->second != content)
            note("other bytes: " + path + " (" + std::to_string(found->second.size()) + " bytes, expected " +
                 std::to_string(content.size()) + ")");
    }
    for (const auto& [path, content] : actual)
        if (expected.count(path) == 0) note("unexpected: " + path);
    if (lines > 40) text += "  ... " + std::to_string(lines - 40) + " more\n";
    return text;
}

// The remote tree as this program mirrors it: every file present as a regular file of the listed
// size, every directory a real directory.
bool mirroredBySize(const Snapshot& remote, const std::string& prog) {
    for (const auto& [path, content] : remote) {
        // Like its log, the program's lock is its own and never taken from the server; the
        // variants of the files are the server's alone.
        if (path == "upd.lock" || path.rfind("upd-delta/", 0) == 0) continue;
        fs::path local = fs::path(prog) / path;
        std::error_code ec;
        fs::file_status st = fs::symlink_status(local, ec);
        if (path.back() == '/') {
            if (!fs::is_directory(st)) return false;
        } else if (!fs::is_regular_file(st) || fs::file_size(local, ec) != content.size()) {
            return false;
        }
    }
    return true;
}

void runCase(const Case& c, int attempt, int shortestHeldTryMs) {
    Scene scene;
    c.remote(scene);
    std::string cannot = c.local(scene);
    if (!cannot.empty()) {
        std::printf("[ SKIPPED  ] row \"%s\": %s\n", c.name, cannot.c_str());
        GTEST_SKIP() << c.name << ": " << cannot;
    }
    const Snapshot remote = snapshot(scene.remote.path());
    const Snapshot before = snapshot(scene.prog);
    const Snapshot outsideBefore = snapshot(scene.outside);

    Snapshot expected = before;
    // A run that meets an error switches none of the files it fetched in: of what would land,
    // only the directories the walk makes come, and the files stay as they were prepared. Names
    // no run here could write are no missing file: the row says so.
    const bool switched = c.errors.least == 0 || c.switchesDespiteErrors;
    for (const auto& [path, content] : remote) {
        if (!c.lands(path)) continue;
        if (!switched && path.back() != '/') continue;
        // What arrives replaces whatever stood there, a link included.
        expected.erase(path);
        expected.erase(path + "@");
        if (path.back() == '/') expected.erase(path.substr(0, path.size() - 1) + "@");
        expected[path] = content;
    }
    if (switched)
        for (const auto& [path, content] : c.unpacked) expected[path] = content;
    const bool cutShort = c.directoryLimit != 0 || c.entryLimit != 0;

    FtpServer server(c.server, scene.remote.path(), c.scenario);
    ASSERT_TRUE(server.ok()) << server.errorText();
    // A walk cut short by a limit went down as far as the 100-level cap.
    const int levels = cutShort ? 100 : directoryLevels(remote);
    // Listings that arrive ahead of the walk wait as their text and their subdirectories' places
    // until the walk takes them, so a wide tree may hold all of its listings at once.
    const std::uint64_t listingsAhead = remote.size() * kListedEntryHeld;
    const std::uint64_t heapLimit =
        static_cast<std::uint64_t>(levels + 1) * TRANSFER_BLOCK + kHeapSlack + listingsAhead;

    std::vector<std::string> log;
    std::string lastCaption, cwdAfter;
    int errors = -1;
    std::uint64_t heapGrowth = 0;
    bool ended = false, overLimit = false, haveLog = false;
    Clock::duration took{}, stopTook{};
    {
        EngineRun run(scene.prog, server.url());
        // The faults are LIST's: every directory goes by LIST (STAT has tests of its own).
        run.config.source.statListings = false;
        run.config.source.pool.idleTimeoutMs = c.idleTimeoutMs;
        run.config.source.shortestHeldTryMs = shortestHeldTryMs;
        if (c.directoryLimit != 0) run.config.limits.directoriesCreated = c.directoryLimit;
        if (c.entryLimit != 0) run.config.limits.entriesPerPass = c.entryLimit;
        Watch watch(run.channel, heapLimit);
        run.useChannel(watch);
        auto start = Clock::now();
        run.start();
        while (Clock::now() - start < c.bound) {
            if (watch.finished()) {
                ended = true;
                break;
            }
            if (watch.overLimit()) break;
            std::this_thread::sleep_for(milliseconds(5));
        }
        took = Clock::now() - start;
        // A finished worker is only released; one that overran is stopped, which must be quick.
        auto stopStart = Clock::now();
        run.stop();
        stopTook = Clock::now() - stopStart;
        overLimit = watch.overLimit();
        heapGrowth = watch.growth();
        errors = run.errors();
        cwdAfter = platform::currentDir();
        std::vector<std::string> captions = run.channel.captions();
        if (!captions.empty()) lastCaption = captions.back();
        log = run.log();
        haveLog = fs::is_regular_file(scene.prog + "/debug.log");
    }
    if (std::getenv("UPD_FAULT_LOG") != nullptr) {
        for (const std::string& line : log) std::printf("    | %.300s\n", line.c_str());
        for (const std::string& line : server.commands()) std::printf("    > %.300s\n", line.c_str());
        std::printf("    ! %s\n", server.errorText().c_str());
    }
    const auto tookMs = std::chrono::duration_cast<milliseconds>(took).count();
    std::printf("[   ROW    ] %-26s run %d: %5lld ms, %d errors, heap +%llu MB, \"%s\"\n", c.name, attempt + 1,
                static_cast<long long>(tookMs), errors, static_cast<unsigned long long>(heapGrowth >> 20),
                lastCaption.c_str());

    EXPECT_TRUE(ended) << "the update did not end within " << c.bound.count() << " s"
                       << (overLimit ? " (stopped: the heap passed its limit)" : "");
    EXPECT_LT(stopTook, seconds(2)) << "Stop did not end the run promptly";
    EXPECT_LE(heapGrowth, heapLimit) << "more than one transfer buffer per directory level and one download";
    if (!ended) return;

    EXPECT_EQ(lastCaption, c.caption);
    EXPECT_GE(errors, c.errors.least);
    EXPECT_LE(errors, c.errors.most);
    // The truth of the ending: no errors exactly when it says so, and "All files updated" only
    // over a tree that has every remote file at its listed size.
    EXPECT_EQ(errors == 0, lastCaption == kAllUpdated);
    if (lastCaption == kAllUpdated) {
        EXPECT_TRUE(mirroredBySize(remote, scene.prog)) << "it says all files are updated, but they are not";
    }
    EXPECT_EQ(fs::path(cwdAfter), fs::path(scene.prog)) << "the walk did not end where it began";

    Snapshot after = snapshot(scene.prog);
    if (cutShort) {
        auto directories = std::count_if(after.begin(), after.end(), [](const auto& e) { return e.first.back() == '/'; });
        if (c.directoryLimit != 0) {
            EXPECT_LE(directories, c.directoryLimit) << "more directories made than allowed";
        }
        if (c.entryLimit != 0) {
            EXPECT_LE(directories, c.entryLimit) << "more directories made than entries visited";
        }
    } else {
        EXPECT_TRUE(after == expected) << "the program directory differs from what it should hold:\n"
                                       << differences(after, expected);
    }

    // Nothing beside the program directory, nothing in the directory beside it, nothing where
    // the hostile names point.
    std::vector<std::string> besides;
    for (const auto& entry : fs::directory_iterator(scene.parent.path()))
        besides.push_back(entry.path().filename().string());
    std::sort(besides.begin(), besides.end());
    EXPECT_EQ(besides, (std::vector<std::string>{"outside", "prog"}));
    EXPECT_EQ(snapshot(scene.outside), outsideBefore);
    EXPECT_FALSE(fs::exists("/abs"));
    EXPECT_FALSE(fs::exists(fs::path(scene.prog) / "../../etc/x"));

    // The log, when there is one, ends with the count of errors and the last line.
    if (haveLog) {
        ASSERT_GE(log.size(), 2u);
        EXPECT_EQ(log.back(), "downloadThread: done");
        std::string errorsLine = "downloadThread: errors: " + std::to_string(errors);
        if (errors == 0) {
            EXPECT_EQ(std::count(log.begin(), log.end(), errorsLine), 0) << "an error line after a clean run";
        } else {
            EXPECT_EQ(log[log.size() - 2], errorsLine);
        }
        for (const std::string& text : c.logHas) {
            bool seen = std::any_of(log.begin(), log.end(),
                                    [&](const std::string& line) { return line.find(text) != std::string::npos; });
            EXPECT_TRUE(seen) << "no log line holds \"" << text << "\"";
        }
        for (const std::string& text : c.logLacks) {
            for (const std::string& line : log)
                EXPECT_EQ(line.find(text), std::string::npos) << "the log holds \"" << text << "\": " << line;
        }
        for (const std::string& text : c.logOnce) {
            auto lines = std::count_if(log.begin(), log.end(),
                                       [&](const std::string& line) { return line.find(text) != std::string::npos; });
            EXPECT_EQ(lines, 1) << "lines holding \"" << text << "\"";
        }
    }
}

void runGroup(Group group, int shortestHeldTryMs = kProgramHeldTry) {
    for (const Case& c : kCases) {
        if (c.group != group) continue;
        const char* only = std::getenv("UPD_FAULT_ROW");
        if (only != nullptr && std::string(c.name) != only) continue;
        for (int attempt = 0; attempt < c.runs; ++attempt) {
            SCOPED_TRACE(std::string("row \"") + c.name + "\", run " + std::to_string(attempt + 1) + " of " +
                         std::to_string(c.runs));
            runCase(c, attempt, shortestHeldTryMs);
        }
    }
}

TEST(HostileServer, EveryFaultEndsInTimeAndTruthfully) {
    runGroup(Group::Server);
}

// The same with every file's end held for the server's final reply, as across a slow link: a
// file must not pass for whole because its listed size arrived while the server went on.
TEST(HostileServer, EveryFaultEndsTheSameWithEachFilesEndHeld) {
    runGroup(Group::Server, kHoldEveryFileEnd);
}

TEST(LocalFault, EveryLocalObstacleEndsInTimeAndTruthfully) {
    runGroup(Group::Local);
}

// The same with every file's end held for the final reply: the held block reaches the file
// later, through the same refusals.
TEST(LocalFault, EveryLocalObstacleEndsTheSameWithEachFilesEndHeld) {
    runGroup(Group::Local, kHoldEveryFileEnd);
}

TEST(BigTree, DeepAndLongTreesAreMirroredWithBoundedMemory) {
    runGroup(Group::Big);
}

TEST(BigTree, TwentyThousandFilesInTwoThousandDirectories) {
    runGroup(Group::Wide);
}

// A file cut in the middle is continued after the bytes that arrived only when the server's
// modification time says it is still the file the first try began; otherwise it comes again from
// its first byte, and the retry line says why. No row may end with two files stitched together.
TEST(HostileServer, ACutFileIsResumedOnlyAfterBytesOfTheSameFile) {
    struct Case {
        const char* why;
        const char* scenario;
        std::size_t size;
        int minutesAgo;       // the remote file's modification time, before now
        const char* retried;  // how a retry line of big.bin begins
        const char* says;     // what that line says further on ("": whatever the cut was)
        int mdtms;            // MDTM commands the server receives
    };
    const Case cases[] = {
        // The same file, asked again: the second try continues after the first half.
        {"unchanged", "cut-once", 200000, 60, "downloadFile: retrying big.bin at 100000: ", "", 2},
        // Replaced by a file of the same size at the cut: the resumed try finds another time, takes
        // none of its bytes, and the third try fetches the new file whole.
        {"replaced at the cut", "cut-once-replaced", 200000, 60, "downloadFile: retrying big.bin at 0: ",
         "the file changed on the server since the try before", 3},
        // No time to compare: nothing says that a second half belongs to the first.
        {"no MDTM", "cut-once-no-mdtm", 200000, 60, "downloadFile: retrying big.bin at 0: ",
         "; not resumed: the server gave no modification time", 2},
        // A time not yet two seconds past by this program's clock (a minute ahead here, as a server's
        // clock may be): another copy written in the same second would have the same time.
        {"modified just now", "cut-once", 200000, -1, "downloadFile: retrying big.bin at 0: ",
         "; not resumed: modified too recently to tell from a newer copy", 2},
        // Below RESUMABLE_BYTES: fetched again whole, and its time is never asked.
        {"small", "cut-once", 100000, 60, "downloadFile: retrying big.bin at 0: ",
         "; not resumed: a small file is fetched again whole", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        TempDir remote, parent;
        std::string prog = parent / "prog";
        fs::create_directory(prog);
        writeFile(remote / "big.bin", pattern(c.size, 7));
        const std::string original = readFile(remote / "big.bin");
        fs::last_write_time(remote / "big.bin", fs::file_time_type::clock::now() - std::chrono::minutes(c.minutesAgo));
        FtpServer server(FtpServerKind::Fault, remote.path(), c.scenario);
        ASSERT_TRUE(server.ok()) << server.errorText();
        std::vector<std::string> log, captions;
        int errors = -1;
        {
            EngineRun run(prog, server.url());
            run.config.source.statListings = false;
            run.runOnce();
            log = run.log();
            captions = run.channel.captions();
            errors = run.errors();
        }
        const std::string served = readFile(remote / "big.bin");
        if (std::string(c.scenario) == "cut-once-replaced") {
            EXPECT_NE(served, original) << "the server did not replace the file";
        }
        EXPECT_EQ(errors, 0);
        ASSERT_FALSE(captions.empty());
        EXPECT_EQ(captions.back(), kAllUpdated);
        std::string local = readFile(prog + "/big.bin");
        EXPECT_EQ(local.size(), served.size());
        EXPECT_TRUE(local == served) << "big.bin is not the file the server has (first differing byte at "
                                     << std::mismatch(local.begin(), local.end(), served.begin(), served.end()).first -
                                            local.begin()
                                     << ")";
        EXPECT_TRUE(std::any_of(log.begin(), log.end(),
                                [&](const std::string& line) {
                                    return line.rfind(c.retried, 0) == 0 && line.find(c.says) != std::string::npos;
                                }))
            << "no log line begins \"" << c.retried << "\" and holds \"" << c.says << "\"; the log:\n"
            << [&] {
                   std::string text;
                   for (const std::string& line : log) text += "  " + line + "\n";
                   return text;
               }();
        EXPECT_EQ(server.count("MDTM"), c.mdtms);
    }
}

// Two faults the fault server does not stage, served to one client at a time on 127.0.0.1:
//  - WithholdFinalReply: a file's bytes arrive and its data connection closes, but the reply that
//    ends the transfer never comes. libcurl waits for it inside its own call, where a stop could
//    hang.
//  - HangUpOnReuse: once, the first command after a completed transfer gets no reply and the
//    connection closes, as when a server drops an idle connection just as the client reuses it.
//  - GrowPastListedSize: a file's listed five bytes, then, a moment later, three more, as from a
//    file that grows while it is sent.
// The listing holds one file, f.txt, of five bytes. Every wait is bounded and ends when the object
// goes away.
enum class Misdeed { WithholdFinalReply, HangUpOnReuse, GrowPastListedSize, StallTlsHandshake };

class ScriptedServer {
public:
    explicit ScriptedServer(Misdeed misdeed) : misdeed_(misdeed) {
        listener_ = listenOnLoopback();
        thread_ = std::thread([this] { run(); });
    }
    ~ScriptedServer() {
        stopping_ = true;
        thread_.join();
        for (std::thread& session : sessions_) session.join();
        if (listener_ >= 0) close(listener_);
    }
    std::string url() const { return "ftp://127.0.0.1:" + std::to_string(port(listener_)) + "/"; }
    // The connections whose TLS handshake the server let begin and never answers.
    int handshakesStalled() const { return stalled_; }

    static constexpr const char* kListing = "-rw-r--r--   1 owner    group           5 Jan 01  2019 f.txt\r\n";

private:
    static int listenOnLoopback() {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 4) != 0) {
            ADD_FAILURE() << "ScriptedServer: cannot listen: " << std::strerror(errno);
            if (fd >= 0) close(fd);
            return -1;
        }
        return fd;
    }
    static int port(int fd) {
        sockaddr_in address{};
        socklen_t length = sizeof address;
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
        return ntohs(address.sin_port);
    }
    // Waits for `fd` to be readable in 50 ms steps until the object goes away.
    bool readable(int fd) {
        while (!stopping_) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 50) > 0) return true;
        }
        return false;
    }
    int acceptOne(int fd) { return readable(fd) ? accept4(fd, nullptr, nullptr, SOCK_CLOEXEC) : -1; }
    static void say(int fd, const std::string& text) { (void)!send(fd, text.data(), text.size(), MSG_NOSIGNAL); }

    // Each connection is served on a thread of its own, as a real server serves them: a client
    // may open several at once.
    void run() {
        while (listener_ >= 0 && !stopping_) {
            int control = acceptOne(listener_);
            if (control < 0) continue;
            sessions_.emplace_back([this, control] {
                serve(control);
                close(control);
            });
        }
    }

    void serve(int control) {
        say(control, "220 scripted test server\r\n");
        std::string pending;
        int passive = -1;
        bool transferred = false;
        while (readable(control)) {
            char chunk[512];
            ssize_t got = recv(control, chunk, sizeof chunk, 0);
            if (got <= 0) break;
            pending.append(chunk, static_cast<std::size_t>(got));
            for (std::size_t end; (end = pending.find("\r\n")) != std::string::npos;) {
                std::string command = pending.substr(0, end);
                pending.erase(0, end + 2);
                std::string verb = command.substr(0, command.find(' '));
                if (misdeed_ == Misdeed::HangUpOnReuse && transferred && !hungUp_.exchange(true)) {
                    if (passive >= 0) close(passive);
                    return;
                }
                if (verb == "AUTH" && misdeed_ == Misdeed::StallTlsHandshake) {
                    // The fault: the client's hello is never answered.
                    say(control, "234 go ahead\r\n");
                    ++stalled_;
                    while (readable(control)) {
                        if (recv(control, chunk, sizeof chunk, 0) <= 0) break;
                    }
                    break;
                }
                if (verb == "USER") say(control, "331 any password\r\n");
                else if (verb == "PASS") say(control, "230 logged in\r\n");
                else if (verb == "PWD") say(control, "257 \"/\"\r\n");
                else if (verb == "CWD") say(control, "250 ok\r\n");
                else if (verb == "TYPE") say(control, "200 ok\r\n");
                else if (verb == "EPSV") {
                    if (passive >= 0) close(passive);
                    passive = listenOnLoopback();
                    say(control, "229 passive (|||" + std::to_string(port(passive)) + "|)\r\n");
                } else if (verb == "LIST" || verb == "RETR") {
                    say(control, "150 here it comes\r\n");
                    int data = acceptOne(passive);
                    if (data < 0) break;
                    say(data, verb == "LIST" ? kListing : "12345");
                    if (verb == "RETR" && misdeed_ == Misdeed::GrowPastListedSize) {
                        std::this_thread::sleep_for(milliseconds(200));
                        say(data, "678");
                    }
                    close(data);
                    transferred = true;
                    if (verb == "LIST" || misdeed_ != Misdeed::WithholdFinalReply) {
                        say(control, "226 done\r\n");
                    } else {
                        // The fault: silence on the control connection until the client leaves.
                        while (readable(control)) {
                            if (recv(control, chunk, sizeof chunk, 0) <= 0) break;
                        }
                        break;
                    }
                } else if (verb == "QUIT") {
                    say(control, "221 bye\r\n");
                    break;
                } else {
                    say(control, "502 not here\r\n");
                }
            }
        }
        if (passive >= 0) close(passive);
    }

    Misdeed misdeed_;
    std::atomic<bool> hungUp_{false};
    std::atomic<int> stalled_{0};
    int listener_ = -1;
    std::atomic<bool> stopping_{false};
    std::vector<std::thread> sessions_;  // the run thread's own until it is joined
    std::thread thread_;
};

// The connection stays open after the stop, and the server answers its QUIT no more than the
// final reply: closing the connections must not wait for it either.
TEST(HostileServer, StopEndsAWaitForAWithheldReply) {
    TempDir parent;
    std::string prog = parent / "prog";
    fs::create_directory(prog);
    writeFile(prog + "/f.txt", "old");
    ScriptedServer server(Misdeed::WithholdFinalReply);
    Clock::time_point closing;
    {
        EngineRun run(prog, server.url());
        run.start();
        ASSERT_TRUE(run.waitForLogLine("Downloading f.txt", 10));
        // Long enough for the data to have arrived and libcurl to be waiting for the reply.
        std::this_thread::sleep_for(milliseconds(500));
        auto start = Clock::now();
        run.stop();
        EXPECT_LT(Clock::now() - start, seconds(2)) << "Stop waited for a reply the server never sends";
        closing = Clock::now();
    }
    EXPECT_LT(Clock::now() - closing, seconds(2)) << "closing the connections waited for an answer to QUIT";
    EXPECT_EQ(snapshot(prog), (Snapshot{{"f.txt", "old"}}));
}

// libcurl shakes hands inside its perform call, blocking until the server answers or its connect
// time-out (minutes) runs out: a stop must not wait for a server that never answers the hello,
// nor must closing the connections, however many are in their handshake.
TEST(HostileServer, StopEndsTlsHandshakesTheServerNeverAnswers) {
    TempDir parent;
    std::string prog = parent / "prog";
    fs::create_directory(prog);
    writeFile(prog + "/f.txt", "old");
    ScriptedServer server(Misdeed::StallTlsHandshake);
    Clock::time_point closing;
    {
        EngineRun run(prog, "ftpes" + server.url().substr(3));
        run.start();
        auto deadline = Clock::now() + seconds(10);
        while (server.handshakesStalled() < 1 && Clock::now() < deadline) std::this_thread::sleep_for(milliseconds(10));
        ASSERT_GE(server.handshakesStalled(), 1) << "no handshake began";
        // Long enough for libcurl to be inside its wait for the server's hello.
        std::this_thread::sleep_for(milliseconds(300));
        auto start = Clock::now();
        run.stop();
        EXPECT_LT(Clock::now() - start, seconds(2)) << "Stop waited for a handshake the server never answers";
        closing = Clock::now();
    }
    EXPECT_LT(Clock::now() - closing, seconds(2)) << "closing the connections waited for a handshake";
    EXPECT_EQ(snapshot(prog), (Snapshot{{"f.txt", "old"}}));
}

// What one whole run against a scripted server left: its errors, captions and log, and the
// program directory, which held `before`.
struct ScriptedRun {
    int errors = -1;
    std::vector<std::string> captions, log;
    Snapshot after;
};

ScriptedRun runAgainst(Misdeed misdeed, const Snapshot& before, int shortestHeldTryMs = kProgramHeldTry) {
    TempDir parent;
    std::string prog = parent / "prog";
    fs::create_directory(prog);
    for (const auto& [name, content] : before) writeFile(prog + "/" + name, content);
    ScriptedServer server(misdeed);
    ScriptedRun result;
    {
        EngineRun run(prog, server.url());
        run.config.source.shortestHeldTryMs = shortestHeldTryMs;
        run.runOnce();
        result.errors = run.errors();
        result.captions = run.channel.captions();
        result.log = run.log();
    }
    result.after = snapshot(prog);
    return result;
}

TEST(HostileServer, AConnectionDroppedAsItIsReusedIsReplacedOnce) {
    ScriptedRun run = runAgainst(Misdeed::HangUpOnReuse, {});
    const std::vector<std::string>& log = run.log;
    // The listing of the second pass met the dropped connection; it went again on a new one.
    EXPECT_EQ(run.errors, 0);
    ASSERT_FALSE(run.captions.empty());
    EXPECT_EQ(run.captions.back(), kAllUpdated);
    EXPECT_EQ(run.after, (Snapshot{{"f.txt", "12345"}}));
    EXPECT_EQ(std::count_if(log.begin(), log.end(),
                            [](const std::string& line) {
                                return line.rfind("fetchIntoBuffer: connection lost, trying a new one: ", 0) == 0;
                            }),
              1);
}

// Bytes past the listed size fail the file, also when its listed bytes arrived alone and its
// end was held back for the final reply: what the server sends after them must be seen.
TEST(HostileServer, AFileThatGrowsPastItsListedSizeFailsEvenWithItsEndHeld) {
    for (bool held : {false, true}) {
        SCOPED_TRACE(held ? "each file's end held" : "as on loopback");
        long heldBefore = heldFileEnds();
        ScriptedRun run =
            runAgainst(Misdeed::GrowPastListedSize, {{"f.txt", "old"}}, held ? kHoldEveryFileEnd : kProgramHeldTry);
        if (held) {
            EXPECT_GT(heldFileEnds(), heldBefore) << "the file's end was not held";
        }
        EXPECT_EQ(run.errors, 1);
        ASSERT_FALSE(run.captions.empty());
        EXPECT_EQ(run.captions.back(), kIncomplete);
        EXPECT_EQ(run.after, (Snapshot{{"f.txt", "old"}}));
        EXPECT_TRUE(std::any_of(run.log.begin(), run.log.end(), [](const std::string& line) {
            return line.find("more bytes arrived than expected") != std::string::npos;
        }));
    }
}

}  // namespace

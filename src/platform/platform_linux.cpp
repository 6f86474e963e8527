// POSIX implementation of the platform layer.
#include "platform/platform.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace platform {

const char kSeparator = '/';

namespace {

std::vector<std::string> splitAtSpaces(const std::string& text) {
    std::vector<std::string> words;
    std::string word;
    for (char c : text) {
        if (c == ' ') {
            if (!word.empty()) words.push_back(word);
            word.clear();
        } else {
            word += c;
        }
    }
    if (!word.empty()) words.push_back(word);
    return words;
}

// The descriptor a launched script is read from.
constexpr int kScriptDescriptor = 3;

// The spawn attributes and file actions of one launch; each set-up call's result is checked and
// the first failure kept with the name of its step.
class SpawnSetup {
public:
    SpawnSetup() {
        haveActions_ = check(posix_spawn_file_actions_init(&actions_), "posix_spawn_file_actions_init");
        haveAttr_ = check(posix_spawnattr_init(&attr_), "posix_spawnattr_init");
    }
    ~SpawnSetup() {
        if (haveAttr_) posix_spawnattr_destroy(&attr_);
        if (haveActions_) posix_spawn_file_actions_destroy(&actions_);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    bool check(int rc, const char* step) {
        if (rc != 0 && error_.empty()) error_ = std::string(step) + ": " + std::strerror(rc);
        return rc == 0;
    }
    void open(int fd, int flags) {
        if (ok()) check(posix_spawn_file_actions_addopen(&actions_, fd, "/dev/null", flags, 0),
                        "posix_spawn_file_actions_addopen");
    }
    void dup2(int from, int to) {
        if (ok()) check(posix_spawn_file_actions_adddup2(&actions_, from, to), "posix_spawn_file_actions_adddup2");
    }
    void closeFrom(int first) {
        if (ok()) check(posix_spawn_file_actions_addclosefrom_np(&actions_, first),
                        "posix_spawn_file_actions_addclosefrom_np");
    }
    // The child starts in `directory`, named from this program's current directory; this
    // process's own stays where it is.
    void changeDirectory(const std::string& directory) {
        if (ok() && !directory.empty())
            check(posix_spawn_file_actions_addchdir_np(&actions_, directory.c_str()),
                  "posix_spawn_file_actions_addchdir_np");
    }
    void newSession() {
        if (ok()) check(posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSID), "posix_spawnattr_setflags");
    }
    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }
    posix_spawn_file_actions_t* actions() { return &actions_; }
    posix_spawnattr_t* attr() { return &attr_; }

private:
    posix_spawn_file_actions_t actions_;
    posix_spawnattr_t attr_;
    bool haveActions_ = false;
    bool haveAttr_ = false;
    std::string error_;
};

// A descriptor at `minimum` or above for `fd`, so that the child's dup2 never meets it among the
// descriptors it sets up; `owned` receives a copy that the caller closes, or stays -1.
int above(int fd, int minimum, int& owned) {
    if (fd < 0 || fd >= minimum) return fd;
    owned = fcntl(fd, F_DUPFD_CLOEXEC, minimum);
    return owned;
}

// Spawns args[0] from the search path in a session (and so a process group) of its own, so that a
// terminal's interrupt does not reach it and endProcess can reach everything it starts. Its
// standard input is `input` or the null device, its output and error the null device, `script`
// (when given) its descriptor 3; every other descriptor is closed in the child, whatever this
// program or its libraries left open. It starts in `directory` ("" for the current one). Returns
// -1 with `error` naming the failed step.
pid_t spawnHidden(const std::vector<std::string>& args, int input, int script, const std::string& directory,
                  std::string& error) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    int ownedInput = -1, ownedScript = -1;
    input = above(input, kScriptDescriptor + 1, ownedInput);
    script = above(script, kScriptDescriptor + 1, ownedScript);
    pid_t pid = -1;
    {
        SpawnSetup setup;
        if (input >= 0)
            setup.dup2(input, 0);
        else
            setup.open(0, O_RDONLY);
        setup.open(1, O_WRONLY);
        setup.open(2, O_WRONLY);
        if (script >= 0) setup.dup2(script, kScriptDescriptor);
        setup.closeFrom(script >= 0 ? kScriptDescriptor + 1 : kScriptDescriptor);
        setup.changeDirectory(directory);
        setup.newSession();
        if (setup.ok()) setup.check(posix_spawnp(&pid, argv[0], setup.actions(), setup.attr(), argv.data(), environ),
                                    "posix_spawnp");
        error = setup.error();
        if (!setup.ok()) pid = -1;
    }
    for (int fd : {ownedInput, ownedScript})
        if (fd >= 0) close(fd);
    return pid;
}

bool writeAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool reap(Process& process, int options) {
    int status = 0;
    pid_t r = waitpid(static_cast<pid_t>(process.handle), &status, options);
    if (r <= 0) return false;
    process.ended = true;
    process.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return true;
}

// Whether a process of the group `group` still runs. A killed process that nobody has reaped yet
// is still listed but can no longer do anything, so it does not count.
bool groupRuns(pid_t group) {
    if (kill(-group, 0) != 0) return false;
    DIR* proc = opendir("/proc");
    // Without /proc, a listed group is taken as running.
    if (proc == nullptr) return true;
    bool runs = false;
    while (dirent* entry = readdir(proc)) {
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
        std::FILE* file = std::fopen(("/proc/" + std::string(entry->d_name) + "/stat").c_str(), "re");
        if (file == nullptr) continue;
        char line[512];
        bool read = std::fgets(line, sizeof line, file) != nullptr;
        std::fclose(file);
        // "pid (name) state ppid pgrp ...": the name may hold anything, so read after its last ')'.
        const char* close = read ? std::strrchr(line, ')') : nullptr;
        char state = 0;
        int parent = 0, processGroup = 0;
        if (close == nullptr || std::sscanf(close + 1, " %c %d %d", &state, &parent, &processGroup) != 3) continue;
        if (processGroup == group && state != 'Z' && state != 'X') {
            runs = true;
            break;
        }
    }
    closedir(proc);
    return runs;
}

}  // namespace

ReadOnlyFile::ReadOnlyFile(const std::string& name)
    : descriptor_(open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY)) {}

ReadOnlyFile::~ReadOnlyFile() {
    if (descriptor_ >= 0) close(descriptor_);
}

int ReadOnlyFile::duplicate() const {
    return fcntl(descriptor_, F_DUPFD_CLOEXEC, 0);
}

bool ReadOnlyFile::rewind() const {
    return lseek(descriptor_, 0, SEEK_SET) == 0;
}

std::int64_t ReadOnlyFile::read(char* into, std::size_t count) const {
    for (;;) {
        ssize_t got = ::read(descriptor_, into, count);
        if (got >= 0) return got;
        if (errno != EINTR) return -1;
    }
}

void closeDescriptor(int descriptor) {
    if (descriptor >= 0) close(descriptor);
}

const char* tarExtractOptions() {
    return "--no-same-owner --no-same-permissions --no-overwrite-dir";
}

Process launchHidden(const std::string& program, const std::string& parameters, const ReadOnlyFile* input,
                     const std::string& directory) {
    std::vector<std::string> args{program};
    for (std::string& word : splitAtSpaces(parameters)) args.push_back(std::move(word));
    Process process;
    if (input != nullptr && !input->isOpen()) {
        process.error = "the input file is not open";
        return process;
    }
    pid_t pid = spawnHidden(args, input != nullptr ? input->descriptor() : -1, -1, directory, process.error);
    if (pid < 0) return process;
    process.launched = true;
    process.handle = pid;
    // A new session leads a process group of the same number.
    process.group = pid;
    return process;
}

WaitResult waitProcess(Process& process, int timeoutMs) {
    if (!process.launched) return WaitResult::Failed;
    if (process.ended) return WaitResult::Ended;
    // A pidfd becomes readable the moment the child ends, so the wait returns then rather than
    // at the end of the time-out.
    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, static_cast<pid_t>(process.handle), 0));
    if (pidfd >= 0) {
        pollfd p{pidfd, POLLIN, 0};
        int r;
        do {
            r = poll(&p, 1, timeoutMs);
        } while (r < 0 && errno == EINTR);
        close(pidfd);
    } else {
        // Kernels without pidfd: poll the child in short steps.
        for (int waited = 0; waited < timeoutMs && !reap(process, WNOHANG); waited += 2)
            usleep(2000);
    }
    if (process.ended || reap(process, WNOHANG)) return WaitResult::Ended;
    return WaitResult::Running;
}

bool endProcess(Process& process, int timeoutMs) {
    if (!process.launched || process.ended) return true;
    using Clock = std::chrono::steady_clock;
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    auto left = [&] {
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        return static_cast<int>(std::max<long long>(ms, 0));
    };
    // The child is not reaped yet, so its group's number cannot have gone to anyone else.
    pid_t group = static_cast<pid_t>(process.group);
    kill(-group, SIGKILL);
    while (waitProcess(process, left()) == WaitResult::Running && left() > 0) {
    }
    if (!process.ended) return false;
    // What the child started dies with it, but whoever adopts it reaps it, perhaps never.
    while (groupRuns(group) && left() > 0) usleep(500);
    return !groupRuns(group);
}

std::string launchScriptText(const std::string& content, const std::string& directory) {
    int memory = memfd_create("postinstall", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (memory < 0) return "memfd_create: " + lastErrorText();
    std::string error;
    if (!writeAll(memory, content.data(), content.size())) {
        error = "write: " + lastErrorText();
    } else if (fcntl(memory, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
        error = "fcntl(F_ADD_SEALS): " + lastErrorText();
    }
    // The interpreter gets a read-only description of the sealed bytes, not the writable one.
    int reader = -1;
    if (error.empty()) {
        std::string path = "/proc/self/fd/" + std::to_string(memory);
        reader = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (reader < 0) error = "open(" + path + "): " + lastErrorText();
    }
    close(memory);
    if (!error.empty()) return error;
    // Not waited for: the program ends while the script runs.
    spawnHidden({"/bin/sh", "/dev/fd/" + std::to_string(kScriptDescriptor)}, -1, reader, directory, error);
    close(reader);
    return error;
}

std::FILE* openFile(const std::string& name, const char* mode) {
    // glibc's "e" opens with O_CLOEXEC.
    std::string withCloseOnExec = std::string(mode) + "e";
    return std::fopen(name.c_str(), withCloseOnExec.c_str());
}

LockResult lockForLife(const std::string& name) {
    int fd = open(name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0644);
    // A directory this user cannot write still gets its one updater.
    if (fd < 0) fd = open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY);
    if (fd < 0) return LockResult::Unavailable;
    // The descriptor stays open for the process's life: the lock goes only with the process.
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) return LockResult::Held;
    int saved = errno;
    close(fd);
    errno = saved;
    return saved == EWOULDBLOCK ? LockResult::HeldElsewhere : LockResult::Unavailable;
}

bool windowCanBeShown() {
    for (const char* name : {"SDL_VIDEODRIVER", "DISPLAY", "WAYLAND_DISPLAY"}) {
        const char* value = std::getenv(name);
        if (value != nullptr && *value != '\0') return true;
    }
    return false;
}

void useParentConsole() {}

std::string systemRootCertificatesPem() {
    return "";
}

bool isTerminal(std::FILE* stream) {
    return isatty(fileno(stream)) == 1;
}

void showAlert(const std::string& text) {
    std::fprintf(stderr, "Alert: %s\n", text.c_str());
    std::fflush(stderr);
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || *display == '\0') return;
    for (const char* tool : {"zenity", "xmessage"}) {
        std::vector<std::string> args;
        if (std::strcmp(tool, "zenity") == 0)
            args = {"zenity", "--error", "--title=Alert", "--text=" + text};
        else
            args = {"xmessage", "-title", "Alert", "-buttons", "OK", text};
        std::string error;
        pid_t pid = spawnHidden(args, -1, -1, "", error);
        if (pid < 0) continue;
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        // 127 means the tool is not installed (posix_spawnp reports that through the child).
        if (WIFEXITED(status) && WEXITSTATUS(status) == 127) continue;
        return;
    }
}

void exitFailure() {
    std::exit(-1);
}

namespace {

// The call a test has asked to fail (failNextRestartReplacement).
std::mutex injectedMutex;
bool failingRestart = false;

}  // namespace

void failNextRestartReplacement() {
    std::lock_guard<std::mutex> hold(injectedMutex);
    failingRestart = true;
}

bool changeDir(const std::string& path) {
    return chdir(path.c_str()) == 0;
}

bool makeDir(const std::string& name) {
    if (mkdir(name.c_str(), 0777) == 0) return true;
    int saved = errno;
    if (saved == EEXIST && isDirectory(name)) return true;
    errno = saved;
    return false;
}

namespace {

// The mode a replacement gets: the old file's, or what a new file would get under the umask.
mode_t replacementMode(const struct stat* old) {
    if (old != nullptr) return old->st_mode & 07777;
    return 0666 & ~static_cast<mode_t>(processUmask());
}

}  // namespace

namespace {

// `count` letters and digits, as mkstemp would choose them, from the system's randomness.
std::string randomNameCharacters(std::size_t count) {
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    unsigned char bytes[16] = {};
    if (count > sizeof bytes || getentropy(bytes, count) != 0) {
        // No randomness to be had: the clock and the process still tell runs apart.
        auto now = std::chrono::steady_clock::now().time_since_epoch().count() ^ (static_cast<long long>(getpid()) << 20);
        for (std::size_t i = 0; i < sizeof bytes; ++i) bytes[i] = static_cast<unsigned char>(now >> (i % 8 * 8)) + i * 37;
    }
    std::string name;
    for (std::size_t i = 0; i < count; ++i) name += kAlphabet[bytes[i] % (sizeof kAlphabet - 1)];
    return name;
}

// The last part of a temporary's name.
std::string temporaryLastName() {
    return ".upd-" + randomNameCharacters(6);
}

}  // namespace

std::string beginReplacement(const std::string& name, PendingFile& file) {
    struct stat old{};
    bool exists = lstat(name.c_str(), &old) == 0;
    if (exists && S_ISDIR(old.st_mode)) return "a directory has that name";
    if (exists && S_ISREG(old.st_mode) && (old.st_mode & 0222) == 0) return "the file is read-only";

    // Beside the file, so that the rename that replaces it stays within one directory. Its name
    // is written down before the file is made: a temporary that no journal knows would outlive a
    // crash for good, even one killed between the two steps.
    std::string::size_type slash = name.rfind('/');
    const std::string directory = slash == std::string::npos ? std::string() : name.substr(0, slash + 1);
    file.name = name;
    file.mode = replacementMode(exists && S_ISREG(old.st_mode) ? &old : nullptr);
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string error = journalTemporaryAhead(file, directory, temporaryLastName);
        if (!error.empty()) {
            file = PendingFile{};
            return error;
        }
        // Read and write: a patch is decoded through a mapping of its temporary (file_view.h).
        int fd = open(file.temporaryName.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd >= 0) {
            file.handle = fd;
            return "";
        }
        int saved = errno;
        journalTemporaryGone(file);
        errno = saved;
        if (saved != EEXIST) break;
    }
    std::string error = lastErrorText();
    file = PendingFile{};
    return error;
}

std::string appendToReplacement(PendingFile& file, const char* data, std::size_t size) {
    if (!writeAll(static_cast<int>(file.handle), data, size)) return lastErrorText();
    return {};
}

std::string restartReplacement(PendingFile& file) {
    {
        std::lock_guard<std::mutex> hold(injectedMutex);
        if (failingRestart) {
            failingRestart = false;
            errno = EIO;
            return lastErrorText();
        }
    }
    int fd = static_cast<int>(file.handle);
    if (ftruncate(fd, 0) != 0 || lseek(fd, 0, SEEK_SET) != 0) return lastErrorText();
    return {};
}

namespace {

// Gives the temporary its permissions and closes it. "" or the reason.
std::string closeWhole(PendingFile& file) {
    int fd = static_cast<int>(file.handle);
    std::string error;
    if (fchmod(fd, static_cast<mode_t>(file.mode)) != 0) error = lastErrorText();
    if (close(fd) != 0 && error.empty()) error = lastErrorText();
    file.handle = -1;
    return error;
}

}  // namespace

std::string stageReplacement(PendingFile& file) {
    std::string error = closeWhole(file);
    struct stat old{};
    bool exists = error.empty() && lstat(file.name.c_str(), &old) == 0;
    // What beginReplacement refused may have come since.
    if (exists && S_ISDIR(old.st_mode)) error = "a directory has that name";
    if (exists && S_ISREG(old.st_mode) && (old.st_mode & 0222) == 0) error = "the file is read-only";
    if (error.empty()) error = journalTemporaryStaged(file);
    if (!error.empty()) abandonReplacement(file);
    return error;
}

std::string finishReplacement(PendingFile& file) {
    // A staged file is closed already.
    std::string error = file.handle >= 0 ? closeWhole(file) : "";
    if (error.empty() && rename(file.temporaryName.c_str(), file.name.c_str()) != 0) error = lastErrorText();
    if (!error.empty()) unlink(file.temporaryName.c_str());
    journalTemporaryGone(file);
    file.temporaryName.clear();
    return error;
}

void abandonReplacement(PendingFile& file) {
    if (file.handle >= 0) close(static_cast<int>(file.handle));
    file.handle = -1;
    if (!file.temporaryName.empty()) unlink(file.temporaryName.c_str());
    journalTemporaryGone(file);
    file.temporaryName.clear();
}

std::string keepReplacement(PendingFile& file, const std::string& check) {
    std::string error = journalTemporaryKept(file, check);
    if (!error.empty()) return error;
    // Its bytes are on their way to the disk; a crash from here on loses at most their end,
    // which the check of the resumed file finds.
    close(static_cast<int>(file.handle));
    file = PendingFile{};
    return "";
}

std::string resumeReplacement(const std::string& name, const KeptPart& kept, PendingFile& file) {
    struct stat old{};
    bool exists = lstat(name.c_str(), &old) == 0;
    if (exists && S_ISDIR(old.st_mode)) return "a directory has that name";
    if (exists && S_ISREG(old.st_mode) && (old.st_mode & 0222) == 0) return "the file is read-only";
    int fd = open(kept.temporary.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return lastErrorText();
    file.name = name;
    file.temporaryName = kept.temporary;
    file.handle = fd;
    file.mode = replacementMode(exists && S_ISREG(old.st_mode) ? &old : nullptr);
    std::string error = journalTemporaryMade(file);
    if (!error.empty()) {
        close(fd);
        file = PendingFile{};
    }
    return error;
}

bool isReplacementTemporary(std::string_view name) {
    // mkstemp's six characters come from letters and digits.
    if (name.size() != 11 || name.substr(0, 5) != ".upd-") return false;
    for (char c : name.substr(5)) {
        if (!std::isalnum(static_cast<unsigned char>(c))) return false;
    }
    return true;
}

// A running program can be renamed over here, so nothing is ever set aside.
bool isSetAsideName(std::string_view) {
    return false;
}

// Nor is a script ever copied: it runs from a sealed memory file.
void removeLeftovers() {}

bool removeFile(const std::string& name) {
    return unlink(name.c_str()) == 0;
}

bool renameOver(const std::string& from, const std::string& to) {
    return rename(from.c_str(), to.c_str()) == 0;
}

bool linkFile(const std::string& from, const std::string& to) {
    return link(from.c_str(), to.c_str()) == 0;
}

bool removeEmptyDirectory(const std::string& name) {
    // rmdir of a link fails with ENOTDIR and leaves what it leads to.
    return rmdir(name.c_str()) == 0;
}

bool renameFile(const std::string& from, const std::string& to) {
    return rename(from.c_str(), to.c_str()) == 0;
}

bool isDirectory(const std::string& name) {
    // lstat, not stat: a link to a directory elsewhere must not be entered as if it were ours.
    struct stat st{};
    return lstat(name.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool isLink(const std::string& name) {
    struct stat st{};
    return lstat(name.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

std::optional<std::int64_t> fileSize(const std::string& name) {
    struct stat st{};
    // A link is never an up-to-date copy: replacing it writes a real file instead of through it.
    if (lstat(name.c_str(), &st) != 0) return std::nullopt;
    if (!S_ISREG(st.st_mode)) return std::nullopt;
    return static_cast<std::int64_t>(st.st_size);
}

std::optional<FileStamp> fileStamp(const std::string& name) {
    struct stat st{};
    if (lstat(name.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    auto ns = [](const struct timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec; };
    FileStamp stamp;
    stamp.size = static_cast<std::uint64_t>(st.st_size);
    stamp.modifiedNs = ns(st.st_mtim);
    stamp.changedNs = ns(st.st_ctim);
    stamp.device = static_cast<std::uint64_t>(st.st_dev);
    stamp.file = static_cast<std::uint64_t>(st.st_ino);
    return stamp;
}

bool sameName(std::string_view a, std::string_view b) {
    return a == b;
}

std::string nameKey(std::string_view name) {
    return std::string(name);
}

bool isSafeName(std::string_view name) {
    return nameFault(name).empty();
}

std::string nameFault(std::string_view name) {
    if (name.empty()) return "it is empty";
    if (name == "." || name == "..") return "it names a directory already on the way";
    for (char c : name) {
        if (c == '/' || c == '\\') return "it holds a separator";
        if (c == '\0') return "it holds a NUL";
    }
    return "";
}

void shutDownSocket(std::intptr_t socket) {
    shutdown(static_cast<int>(socket), SHUT_RDWR);
}

void endSending(std::intptr_t socket) {
    shutdown(static_cast<int>(socket), SHUT_WR);
}

void showCaptionInFull(const std::string&) {}

bool closeSocket(std::intptr_t socket) {
    return close(static_cast<int>(socket)) == 0;
}

SocketHolds peekSocket(std::intptr_t socket) {
    char byte = 0;
    ssize_t n = recv(static_cast<int>(socket), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0) return SocketHolds::Bytes;
    if (n == 0) return SocketHolds::End;
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? SocketHolds::Nothing : SocketHolds::Error;
}

std::string executablePath() {
    std::vector<char> buffer(PATH_MAX + 1);
    ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
    if (n <= 0) return {};
    return std::string(buffer.data(), static_cast<size_t>(n));
}

std::string absolutePath(const std::string& path) {
    char resolved[PATH_MAX];
    if (realpath(path.c_str(), resolved) != nullptr) return resolved;
    if (!path.empty() && path.front() == '/') return path;
    std::string cwd = currentDir();
    if (cwd.empty()) return {};
    return cwd + "/" + path;
}

std::string currentDir() {
    std::vector<char> buffer(PATH_MAX + 1);
    if (getcwd(buffer.data(), buffer.size()) == nullptr) return {};
    return buffer.data();
}

std::string lastErrorText() {
    return std::strerror(errno);
}

}  // namespace platform

// POSIX implementation of the platform layer.
#include "platform/platform.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/mman.h>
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

// Spawns argv[0] from the search path with its streams on /dev/null and in a new session, so that
// a terminal's interrupt does not reach it and it cannot write over the program's own output.
pid_t spawnHidden(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);

    pid_t pid = -1;
    int rc = posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        errno = rc;
        return -1;
    }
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

}  // namespace

Process launchHidden(const std::string& program, const std::string& parameters) {
    std::vector<std::string> args{program};
    for (std::string& word : splitAtSpaces(parameters)) args.push_back(std::move(word));
    Process process;
    pid_t pid = spawnHidden(args);
    if (pid < 0) return process;
    process.launched = true;
    process.handle = pid;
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

void abandonProcess(Process& process) {
    if (!process.launched || process.ended) return;
    pid_t pid = static_cast<pid_t>(process.handle);
    std::thread([pid] { waitpid(pid, nullptr, 0); }).detach();
    process.launched = false;
}

bool launchScriptText(const std::string& content) {
    // Without close-on-exec, so that the interpreter inherits it and opens it by its /dev/fd name.
    int fd = memfd_create("postinstall", 0);
    if (fd < 0) return false;
    bool written = writeAll(fd, content.data(), content.size());
    pid_t pid = written ? spawnHidden({"/bin/sh", "/dev/fd/" + std::to_string(fd)}) : -1;
    int saved = errno;
    close(fd);
    errno = saved;
    // Not waited for: the program ends while the script runs, and init adopts it.
    return pid >= 0;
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
        pid_t pid = spawnHidden(args);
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
    mode_t mask = umask(0);
    umask(mask);
    return 0666 & ~mask;
}

}  // namespace

std::string replaceFile(const std::string& name, const char* data, std::size_t size) {
    struct stat old{};
    bool exists = lstat(name.c_str(), &old) == 0;
    if (exists && S_ISDIR(old.st_mode)) return "a directory has that name";
    if (exists && S_ISREG(old.st_mode) && (old.st_mode & 0222) == 0) return "the file is read-only";

    char temp[] = ".upd-XXXXXX";
    int fd = mkstemp(temp);
    if (fd < 0) return lastErrorText();
    std::string error;
    if (!writeAll(fd, data, size)) error = lastErrorText();
    if (error.empty() && fchmod(fd, replacementMode(exists && S_ISREG(old.st_mode) ? &old : nullptr)) != 0)
        error = lastErrorText();
    if (close(fd) != 0 && error.empty()) error = lastErrorText();
    if (error.empty() && rename(temp, name.c_str()) != 0) error = lastErrorText();
    if (!error.empty()) unlink(temp);
    return error;
}

// A running program can be renamed over here, so replaceFile never sets anything aside.
void removeLeftovers() {}

bool removeFile(const std::string& name) {
    return unlink(name.c_str()) == 0;
}

bool renameFile(const std::string& from, const std::string& to) {
    return rename(from.c_str(), to.c_str()) == 0;
}

bool isDirectory(const std::string& name) {
    // lstat, not stat: a link to a directory elsewhere must not be entered as if it were ours.
    struct stat st{};
    return lstat(name.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::optional<std::int64_t> fileSize(const std::string& name) {
    struct stat st{};
    // A link is never an up-to-date copy: replacing it writes a real file instead of through it.
    if (lstat(name.c_str(), &st) != 0) return std::nullopt;
    if (!S_ISREG(st.st_mode)) return std::nullopt;
    return static_cast<std::int64_t>(st.st_size);
}

bool isSafeName(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    for (char c : name) {
        if (c == '/' || c == '\\' || c == '\0') return false;
    }
    return true;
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

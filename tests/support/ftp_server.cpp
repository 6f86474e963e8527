/*
 * Runs a real or fault-injecting FTP server for a test as a child process, through a Python
 * launcher script. The constructor makes a private work directory and start() spawns the script,
 * then waits for the port it prints on stdout. From then on the test reads what clients did from
 * log files in that directory, which commands() brings from each server's own format to plain
 * command lines. Holding the child's stdin open keeps it running: stop() closes it, sends SIGTERM
 * and, if that fails, kills the process group. Setup problems are reported as test failures, not
 * thrown, and leave an object that can still be queried and destroyed.
 */
#include "support/ftp_server.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#ifndef UPD_SOURCE_DIR
#error "UPD_SOURCE_DIR (the project root) must be defined for the test binary"
#endif

extern char** environ;

namespace {

constexpr const char* kPython = "/usr/bin/python3";
constexpr const char* kVsftpd = "/usr/sbin/vsftpd";
// The failure texts in start() and stop() spell out 10 s and 8 s, so they must change together
// with these limits.
constexpr auto kStartTimeout = std::chrono::seconds(10);
// Beyond the launchers' own bound for ending a daemon and its sessions (tests/ftp/daemon.py: about
// 5 s), so that a slow but orderly stop on a loaded machine is not taken for a hang.
constexpr auto kStopTimeout = std::chrono::seconds(8);

std::string scriptPath(FtpServerKind kind) {
    const std::string dir = std::string(UPD_SOURCE_DIR) + "/tests/ftp/";
    switch (kind) {
    case FtpServerKind::Pyftpdlib:
        return dir + "serve_pyftpdlib.py";
    case FtpServerKind::Vsftpd:
        return dir + "serve_vsftpd.py";
    case FtpServerKind::Proftpd:
        return dir + "serve_proftpd.py";
    case FtpServerKind::PureFtpd:
        return dir + "serve_pureftpd.py";
    case FtpServerKind::Fault:
        return dir + "fault_server.py";
    }
    return {};
}

// A file that does not exist reads as an empty string, so a log can be asked for before the server
// has written one.
std::string readWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Returns only lines closed by a newline: "USER a\nPAS" gives "USER a", and a later read picks up
// the rest once it is complete.
std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            break;  // a line still being written: not yet complete
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// Commands out of vsftpd's protocol log:
//   ... [pid 7] [ftp] FTP command: Client "127.0.0.1", "USER anonymous"
std::vector<std::string> vsftpdCommands(const std::string& rawLog) {
    static const std::string marker = "FTP command: Client \"";
    std::vector<std::string> out;
    for (const std::string& line : splitLines(rawLog)) {
        std::size_t at = line.find(marker);
        if (at == std::string::npos) {
            continue;
        }
        // Finds the quote that closes the client address together with the one that opens the
        // command.
        std::size_t open = line.find("\", \"", at + marker.size());
        if (open == std::string::npos || line.empty() || line.back() != '"') {
            continue;
        }
        std::size_t begin = open + 4;
        // If the last quote of the line is the one that opens the command, nothing follows it, and
        // the unsigned length below would wrap around.
        if (line.size() - 1 < begin) {
            continue;
        }
        // Only the final quote is dropped, so quotes inside a file name survive. The sample line
        // above gives "USER anonymous".
        out.push_back(line.substr(begin, line.size() - 1 - begin));
    }
    return out;
}

// TLS handshakes out of vsftpd's protocol log (debug_ssl=YES):
//   ... [pid 7] DEBUG: Client "127.0.0.1", "SSL version: TLSv1.3, SSL cipher: ..., reused, no cert"
std::vector<std::string> vsftpdHandshakes(const std::string& rawLog) {
    static const std::string marker = "DEBUG: Client \"";
    static const std::string handshake = "\"SSL version: ";
    std::vector<std::string> out;
    for (const std::string& line : splitLines(rawLog)) {
        std::size_t at = line.find(marker);
        if (at == std::string::npos) continue;
        std::size_t begin = line.find(handshake, at);
        if (begin == std::string::npos || line.back() != '"') continue;
        // The search text starts with the opening quote; begin + 1 skips it, and the 2 taken off
        // the length are that quote and the closing one.
        out.push_back(line.substr(begin + 1, line.size() - begin - 2));
    }
    return out;
}

// Commands out of ProFTPD's ExtendedLog, one "%m|%J" line each: "RETR|a b", "LIST|".
std::vector<std::string> proftpdCommands(const std::string& rawLog) {
    std::vector<std::string> out;
    for (const std::string& line : splitLines(rawLog)) {
        // Split at the first bar only, so an argument may contain bars itself.
        std::size_t bar = line.find('|');
        if (bar == std::string::npos) {
            continue;
        }
        std::string command = line.substr(0, bar);
        // Without an argument no space is added: "LIST|" becomes "LIST", and "RETR|a b" becomes
        // "RETR a b", the same shape as the other servers' commands.
        if (bar + 1 < line.size()) {
            command += ' ' + line.substr(bar + 1);
        }
        out.push_back(command);
    }
    return out;
}

// The log once it has stopped growing for a while, or at the latest after `limit`.
std::string settledFile(const std::string& path, std::chrono::milliseconds quiet,
                        std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::string text = readWholeFile(path);
    auto lastChange = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::string now = readWholeFile(path);
        // Comparing sizes is enough for a log that is only appended to. Each growth restarts the
        // quiet period, while the deadline stays fixed.
        if (now.size() != text.size()) {
            text = std::move(now);
            lastChange = std::chrono::steady_clock::now();
        } else if (std::chrono::steady_clock::now() - lastChange >= quiet) {
            break;
        }
    }
    return text;
}

// Runs `script --check`, which says on stderr why the server cannot run here.
bool scriptCheckPasses(const std::string& script) {
    // -B keeps Python from writing bytecode files next to the scripts.
    std::string command = std::string(kPython) + " -B '" + script + "' --check";
    int status = std::system(command.c_str());
    // A shell that could not be started (-1), a death by signal and a non-zero exit all count as
    // unable to run.
    return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool waitExited(pid_t pid, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        pid_t r = waitpid(pid, &status, WNOHANG);
        // ECHILD means there is no such child left to wait for, for example because it was reaped
        // already, so it counts as exited. The status is checked once before the deadline, even
        // with a limit of zero.
        if (r == pid || (r < 0 && errno == ECHILD)) {
            return true;
        }
        if (r < 0 && errno != EINTR) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace

FtpServer::FtpServer(FtpServerKind kind, const std::string& root, const std::string& scenario,
                     const std::vector<std::string>& extraArgs)
    : kind_(kind) {
    const char* tmp = std::getenv("TMPDIR");
    // An empty TMPDIR is treated like an unset one.
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/upd-ftp-XXXXXX";
    // mkdtemp() writes the final name over the X characters, so it needs a writable,
    // null-terminated buffer.
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr) {
        ADD_FAILURE() << "FtpServer: mkdtemp(" << pattern << "): " << std::strerror(errno);
        // The paths stay empty here, which commands(), errorText() and the destructor test for.
        return;
    }
    workDir_ = buf.data();
    logPath_ = workDir_ + "/commands.log";
    errPath_ = workDir_ + "/stderr.log";

    // start() executes element 0 and names element 2, the script, in its failure message; keep
    // these positions.
    std::vector<std::string> argv = {kPython, "-B", scriptPath(kind), "--root", root,
                                     "--log", logPath_};
    if (kind == FtpServerKind::Fault) {
        argv.push_back("--scenario");
        argv.push_back(scenario);
    }
    argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
    start(argv);
}

void FtpServer::start(const std::vector<std::string>& args) {
    int in[2] = {-1, -1};
    int out[2] = {-1, -1};
    // Close-on-exec keeps these descriptors out of other children. If a second server inherited
    // the write end of this one's stdin, closing ours would no longer give end of file. The copies
    // made by dup2 for the child's stdin and stdout do not carry the flag.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "FtpServer: pipe2: " << std::strerror(errno);
        for (int fd : {in[0], in[1], out[0], out[1]}) {
            if (fd >= 0) {
                close(fd);
            }
        }
        return;
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    // Stderr goes to a file because nothing drains a pipe while the test runs, and a full pipe
    // would block the server. O_APPEND keeps several processes from overwriting each other's
    // lines.
    posix_spawn_file_actions_addopen(&actions, 2, errPath_.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Its own process group, so that a last-resort SIGKILL reaches what it started too.
    posix_spawnattr_setpgroup(&attr, 0);
    // A new process inherits the blocked signals of its parent; with an empty mask the SIGTERM
    // from stop() gets through whatever the test has blocked.
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    // Ignored signals stay ignored across exec, so those that matter to a server are put back to
    // their defaults.
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGPIPE, SIGCHLD}) {
        sigaddset(&defaults, sig);
    }
    posix_spawnattr_setsigdefault(&attr, &defaults);
    // The values set above take effect only with their flags named here.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                        POSIX_SPAWN_SETSIGDEF);

    std::vector<char*> argv;
    for (const std::string& a : args) {
        // These pointers borrow from `args`, which outlives the spawn call.
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);

    pid_t pid = 0;
    // posix_spawn() returns the error number itself, hence strerror(rc) below and not errno.
    int rc = posix_spawn(&pid, args[0].c_str(), &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // The child's ends must be closed here. While this process held the write end of stdout, the
    // loop below would see no end of file after an early exit of the script.
    close(in[0]);
    close(out[1]);
    if (rc != 0) {
        close(in[1]);
        close(out[0]);
        ADD_FAILURE() << "FtpServer: posix_spawn " << args[0] << ": " << std::strerror(rc);
        return;
    }
    // Recorded before the wait for the port, so that stop() can end the child if the start fails.
    pid_ = pid;
    reaped_ = false;
    stdinFd_ = in[1];
    stdoutFd_ = out[0];

    // Read "PORT <n>\n", bounded by kStartTimeout.
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
    bool eof = false;
    while (line.find('\n') == std::string::npos && !eof) {
        // Recomputed on each pass, so output arriving in pieces or an interrupted poll() cannot
        // stretch the total wait.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
        if (left <= 0) {
            break;
        }
        pollfd p{stdoutFd_, POLLIN, 0};
        int n = poll(&p, 1, static_cast<int>(left));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        char chunk[256];
        ssize_t got = read(stdoutFd_, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            eof = true;
            break;
        }
        line.append(chunk, static_cast<std::size_t>(got));
    }

    int port = 0;
    // The newline is required because a read may end inside the number: "PORT 21" could be the
    // beginning of "PORT 2121\n". The digits start at offset 5.
    if (line.rfind("PORT ", 0) == 0 && line.find('\n') != std::string::npos) {
        port = std::atoi(line.c_str() + 5);
    }
    if (port <= 0 || port > 65535) {
        std::string why = eof ? "it exited" : "no PORT line within 10 s";
        // Ending the child before errorText() lets the message include what it wrote to stderr
        // while shutting down.
        stop();
        ADD_FAILURE() << "FtpServer: " << args[2] << " did not start (" << why
                      << "); stdout: \"" << line << "\"; stderr: " << errorText();
        return;
    }
    port_ = port;
    ok_ = true;
}

FtpServer::~FtpServer() {
    // The server must be gone before its directory is removed, or it could still be writing there.
    // UPD_KEEP_FTP_LOGS keeps the directory if it is set at all, even to an empty value.
    stop();
    if (!workDir_.empty() && std::getenv("UPD_KEEP_FTP_LOGS") == nullptr) {
        std::error_code ec;
        std::filesystem::remove_all(workDir_, ec);
    }
}

// May be called more than once: each descriptor is set to -1 and reaped_ is set once dealt with,
// so the destructor can follow an explicit stop. The work directory stays, and commands() can
// still be read afterwards.
void FtpServer::stop() {
    if (stdinFd_ >= 0) {
        close(stdinFd_);  // end of file on its stdin: the script stops by itself
        stdinFd_ = -1;
    }
    if (pid_ > 0 && !reaped_) {
        kill(pid_, SIGTERM);
        if (!waitExited(pid_, kStopTimeout)) {
            ADD_FAILURE() << "FtpServer: pid " << pid_ << " ignored SIGTERM for 8 s; killing it";
            // The negative pid addresses the process group, whose id equals the child's pid
            // because start() asked for a new group.
            kill(-pid_, SIGKILL);
            kill(pid_, SIGKILL);
            waitExited(pid_, std::chrono::seconds(5));
        }
        // Whatever it started in its group and left behind (nothing, normally).
        kill(-pid_, SIGKILL);
        reaped_ = true;
    }
    if (stdoutFd_ >= 0) {
        close(stdoutFd_);
        stdoutFd_ = -1;
    }
    ok_ = false;
}

std::string kindName(FtpServerKind kind) {
    switch (kind) {
    case FtpServerKind::Pyftpdlib:
        return "pyftpdlib";
    case FtpServerKind::Vsftpd:
        return "vsftpd";
    case FtpServerKind::Proftpd:
        return "ProFTPD";
    case FtpServerKind::PureFtpd:
        return "Pure-FTPd";
    case FtpServerKind::Fault:
        return "fault server";
    }
    return "unknown server";
}

bool FtpServer::available(FtpServerKind kind) {
    if (access(kPython, X_OK) != 0 || access(scriptPath(kind).c_str(), R_OK) != 0) {
        return false;
    }
    switch (kind) {
    case FtpServerKind::Vsftpd:
        // This setup needs root and a local account named "ftp" besides the program itself.
        return geteuid() == 0 && access(kVsftpd, X_OK) == 0 && getpwnam("ftp") != nullptr;
    case FtpServerKind::Proftpd: {
        // The check starts a process, so its result is kept for the rest of the test run; each of
        // the two cases has its own static.
        static const bool runs = scriptCheckPasses(scriptPath(kind));
        return runs;
    }
    case FtpServerKind::PureFtpd: {
        static const bool runs = scriptCheckPasses(scriptPath(kind));
        return runs;
    }
    default:
        // Python and a readable script are the only conditions tested for the remaining kinds.
        return true;
    }
}

std::string FtpServer::url(const std::string& scheme) const {
    return scheme + "://127.0.0.1:" + std::to_string(port_) + "/";
}

std::vector<std::string> FtpServer::tlsHandshakes() const {
    if (logPath_.empty() || kind_ != FtpServerKind::Vsftpd) return {};
    // Reads the server's own protocol log, which lies beside the command log with ".raw" added to
    // its name.
    return vsftpdHandshakes(readWholeFile(logPath_ + ".raw"));
}

std::vector<std::string> FtpServer::commands() const {
    if (logPath_.empty()) {
        return {};
    }
    switch (kind_) {
    case FtpServerKind::Vsftpd:
        return vsftpdCommands(readWholeFile(logPath_ + ".raw"));
    case FtpServerKind::Proftpd:
        return proftpdCommands(readWholeFile(logPath_ + ".raw"));
    case FtpServerKind::PureFtpd:
        // This log is given time to settle: 30 ms without growth, or 300 ms in all. The other
        // kinds are read as they stand at the call.
        return splitLines(settledFile(logPath_, std::chrono::milliseconds(30), std::chrono::milliseconds(300)));
    default:
        return splitLines(readWholeFile(logPath_));
    }
}

int FtpServer::count(const std::string& commandPrefix) const {
    int n = 0;
    for (const std::string& c : commands()) {
        if (c.compare(0, commandPrefix.size(), commandPrefix) != 0) {
            continue;
        }
        // The prefix must end at a word boundary: "RETR a" counts "RETR a" and "RETR a b" but not
        // "RETR ab". A prefix that itself ends in a space has its boundary already, so "RETR "
        // counts every RETR with an argument.
        if (c.size() == commandPrefix.size() || c[commandPrefix.size()] == ' ' ||
            (!commandPrefix.empty() && commandPrefix.back() == ' ')) {
            ++n;
        }
    }
    return n;
}

std::string FtpServer::errorText() const {
    return errPath_.empty() ? std::string() : readWholeFile(errPath_);
}

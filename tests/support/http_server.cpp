/*
 * Starts a helper script as a child process, learns its port from a "PORT" line on the child's
 * standard output, and later turns its log into request records. The constructor prepares a work
 * directory and the certificates, spawns the script and waits for that line; ok_ becomes true only
 * when a usable port has arrived. Failures on the way are recorded as test failures and leave the
 * object not ok, so callers check it before fetching. stop() is shared by the destructor and the
 * failure paths, and relies on pid_ and the descriptors holding 0 or -1 when there is nothing to
 * end.
 */
#include "support/http_server.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <thread>

#include "support/temp_dir.h"

extern char** environ;

namespace {

constexpr const char* kPython = "/usr/bin/python3";
constexpr auto kStartTimeout = std::chrono::seconds(15);
// The failure text in stop() spells this limit out as 8 s, so the two change together.
constexpr auto kStopTimeout = std::chrono::seconds(8);

std::string scriptDir() {
    return std::string(UPD_SOURCE_DIR) + "/tests/http/";
}

// Only text that ends in a newline becomes a line: "a\nb\nc" gives "a" and "b". A log line still
// being written is therefore left out rather than parsed half done.
std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// A lone "-" stands for an absent value and becomes an empty string, so "GET\t/x\t-" gives "GET",
// "/x" and "". Empty fields are kept, because requests() finds values by position.
std::vector<std::string> splitTabs(const std::string& line) {
    std::vector<std::string> fields;
    std::size_t start = 0;
    for (;;) {
        std::size_t tab = line.find('\t', start);
        std::string field = line.substr(start, tab == std::string::npos ? std::string::npos : tab - start);
        fields.push_back(field == "-" ? "" : field);
        if (tab == std::string::npos) return fields;
        start = tab + 1;
    }
}

// Polls, since waitpid has no time limit of its own. The child is checked before the deadline, so
// even a zero limit looks once. True also means that there is no such child to wait for, while an
// interrupted call is tried again.
bool waitExited(pid_t pid, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid || (r < 0 && errno != EINTR)) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// The log once it has stopped growing for `quiet`, or at the latest after `limit`: nginx writes a
// request's line after its response has gone out, so a client can be done before it.
std::string settledFile(const std::string& path, std::chrono::milliseconds quiet, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::string text = readFile(path);
    auto lastChange = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::string now = readFile(path);
        // Comparing sizes is enough for a log that only grows. Each change restarts the quiet
        // period, but not the overall deadline.
        if (now.size() != text.size()) {
            text = std::move(now);
            lastChange = std::chrono::steady_clock::now();
        } else if (std::chrono::steady_clock::now() - lastChange >= quiet) {
            break;
        }
    }
    return text;
}

// Owns the certificate directory. An empty path means that it could not be created, and the
// destructor then removes nothing; when only the script fails, the path stays set and the
// directory is still removed.
struct CertDir {
    std::string path;
    CertDir() {
        char pattern[] = "/tmp/upd-certs-XXXXXX";
        if (mkdtemp(pattern) == nullptr) return;
        path = pattern;
        std::string command = std::string(kPython) + " -B '" + UPD_SOURCE_DIR + "/tests/ftp/make_test_certs.py' --out '" +
                              path + "'";
        if (std::system(command.c_str()) != 0) ADD_FAILURE() << "make_test_certs.py failed";
    }
    ~CertDir() {
        std::error_code ignored;
        if (!path.empty()) std::filesystem::remove_all(path, ignored);
    }
};

}  // namespace

const std::string& testCertDir() {
    // A function-local static is built on the first call and destroyed at normal process exit, so
    // servers in one test process share a single set of certificates.
    static CertDir dir;
    return dir.path;
}

std::string testCaFile() {
    return testCertDir() + "/ca.pem";
}

bool HttpServer::available(HttpServerKind kind) {
    switch (kind) {
    case HttpServerKind::Tinyproxy:
        return access("/usr/bin/tinyproxy", X_OK) == 0;
    case HttpServerKind::Squid:
        // Squid also needs its Basic authentication helper, which is a separate program.
        return access("/usr/sbin/squid", X_OK) == 0 && access("/usr/lib/squid/basic_ncsa_auth", X_OK) == 0;
    case HttpServerKind::Fault:
        return access(kPython, X_OK) == 0;
    case HttpServerKind::Varnish:
        return access("/usr/sbin/varnishd", X_OK) == 0;
    // The three nginx kinds share this case, as they differ only in the arguments given to one
    // script.
    default:
        return access("/usr/sbin/nginx", X_OK) == 0;
    }
}

HttpServer::HttpServer(HttpServerKind kind, const std::string& root, const std::string& scenario,
                       const std::vector<std::string>& extraArgs)
    : kind_(kind) {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/upd-http-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        ADD_FAILURE() << "HttpServer: mkdtemp: " << std::strerror(errno);
        return;
    }
    workDir_ = pattern;
    logPath_ = workDir_ + "/requests.log";
    errPath_ = workDir_ + "/stderr.log";
    const std::string certs = testCertDir();
    // -B keeps Python from writing bytecode caches into the source tree. The script's path follows
    // as args[2], which the start failure message below relies on.
    std::vector<std::string> args = {kPython, "-B"};
    switch (kind) {
    case HttpServerKind::Nginx:
    case HttpServerKind::NginxHttp1:
    case HttpServerKind::NginxPlain:
        args.insert(args.end(), {scriptDir() + "serve_nginx.py", "--root", root, "--log", logPath_, "--work",
                                 workDir_ + "/nginx"});
        if (kind != HttpServerKind::NginxPlain)
            args.insert(args.end(), {"--cert", certs + "/server.pem", "--key", certs + "/server.key"});
        if (kind == HttpServerKind::NginxHttp1) args.push_back("--http1");
        break;
    case HttpServerKind::Fault:
        args.insert(args.end(), {scriptDir() + "fault_server.py", "--root", root, "--scenario", scenario, "--cert",
                                 certs + "/server.pem", "--key", certs + "/server.key", "--log", logPath_});
        break;
    case HttpServerKind::Tinyproxy:
        args.insert(args.end(), {scriptDir() + "serve_tinyproxy.py", "--log", logPath_, "--work", workDir_ + "/proxy"});
        break;
    case HttpServerKind::Squid:
        args.insert(args.end(), {scriptDir() + "serve_squid.py", "--log", logPath_, "--work", workDir_ + "/proxy"});
        break;
    case HttpServerKind::Varnish:
        args.insert(args.end(), {scriptDir() + "serve_varnish.py", "--work", workDir_ + "/varnish"});
        break;
    }
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());

    int in[2] = {-1, -1};
    int out[2] = {-1, -1};
    // Close-on-exec keeps these descriptors out of other programs the tests launch. A stray copy
    // of the write end of `in` would hold the script's stdin open after stop() closes ours. The
    // dup2 actions below give the child copies without that flag.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "HttpServer: pipe2: " << std::strerror(errno);
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Its own process group, so that a last-resort SIGKILL reaches the server it started too.
    posix_spawnattr_setpgroup(&attr, 0);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    // Ignored signals and the signal mask survive exec. Resetting both means that the SIGTERM from
    // stop() works even if the test process ignores or blocks it.
    for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGPIPE, SIGCHLD}) sigaddset(&defaults, sig);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    // posix_spawn disregards the group, mask and default signals set above unless their flags are
    // given here.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    std::vector<char*> argv;
    // The pointers refer to the strings in args, which must stay unchanged until posix_spawn has
    // returned.
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    int rc = posix_spawn(&pid_, kPython, &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    close(in[0]);
    // With our copy of the write end open, read() would not report end of file when the script
    // dies early, and the loop below would wait out the whole start timeout.
    close(out[1]);
    stdinFd_ = in[1];
    stdoutFd_ = out[0];
    if (rc != 0) {
        // pid_ has no dependable value after a failed spawn. Zero makes stop() skip its signals
        // and only close the pipes. The error comes from rc, as posix_spawn returns it instead of
        // setting errno.
        pid_ = 0;
        ADD_FAILURE() << "HttpServer: posix_spawn: " << std::strerror(rc);
        stop();
        return;
    }

    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
    // The line may arrive in pieces, so chunks are gathered until a newline. The time left is
    // computed anew on each pass, so that partial reads and interruptions do not extend the
    // deadline.
    while (line.find('\n') == std::string::npos) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{stdoutFd_, POLLIN, 0};
        int n = poll(&p, 1, static_cast<int>(left.count()));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        char chunk[256];
        ssize_t got = read(stdoutFd_, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        line.append(chunk, static_cast<std::size_t>(got));
    }
    // "PORT 8080\n" gives 8080, read from just after the five-character prefix. Any other first
    // text leaves port_ at 0, which the range check below rejects.
    if (line.rfind("PORT ", 0) == 0) port_ = std::atoi(line.c_str() + 5);
    if (port_ <= 0 || port_ > 65535) {
        // Stopping comes first, so that the script has had its chance to finish writing before
        // errorText() reads the file.
        stop();
        ADD_FAILURE() << "HttpServer: " << args[2] << " did not start; stdout: \"" << line
                      << "\"; stderr: " << errorText();
        return;
    }
    ok_ = true;
}

HttpServer::~HttpServer() {
    // The server has to end before its work directory is removed, since it keeps its files there.
    stop();
    std::error_code ignored;
    if (!workDir_.empty() && std::getenv("UPD_KEEP_HTTP_LOGS") == nullptr) std::filesystem::remove_all(workDir_, ignored);
}

void HttpServer::stop() {
    if (stdinFd_ >= 0) {
        close(stdinFd_);
        stdinFd_ = -1;
    }
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        if (!waitExited(pid_, kStopTimeout)) {
            ADD_FAILURE() << "HttpServer: pid " << pid_ << " ignored SIGTERM for 8 s; killing it";
            // The negative number addresses the process group, whose id equals pid_ because of the
            // setpgroup attribute at the spawn.
            kill(-pid_, SIGKILL);
            waitExited(pid_, std::chrono::seconds(5));
        }
        // The script can be gone while a server it started lives on in the group, so this runs
        // after an orderly exit too. With an empty group the call fails, and that is ignored.
        kill(-pid_, SIGKILL);
        pid_ = 0;
    }
    if (stdoutFd_ >= 0) {
        close(stdoutFd_);
        stdoutFd_ = -1;
    }
    // port_ keeps its value, so url() still names the old address after a stop, and the logs stay
    // readable until the object is destroyed.
    ok_ = false;
}

std::string HttpServer::url() const {
    bool plain = kind_ == HttpServerKind::NginxPlain || kind_ == HttpServerKind::Tinyproxy ||
                 kind_ == HttpServerKind::Squid || kind_ == HttpServerKind::Varnish;
    return std::string(plain ? "http" : "https") + "://127.0.0.1:" + std::to_string(port_) + "/";
}

std::vector<HttpRequest> HttpServer::requests() const {
    std::vector<HttpRequest> out;
    using std::chrono::milliseconds;
    for (const std::string& line : splitLines(settledFile(logPath_, milliseconds(60), milliseconds(1000)))) {
        std::vector<std::string> f = splitTabs(line);
        HttpRequest r;
        // The fault server's lines have exactly five fields and the status last, while the other
        // layout has at least ten and the status third. Lines of another shape are skipped.
        if (kind_ == HttpServerKind::Fault) {
            if (f.size() != 5) continue;
            r.method = f[0], r.uri = f[1], r.range = f[2], r.ifRange = f[3], r.status = f[4];
        } else {
            if (f.size() < 10) continue;  // times, sizes and the TLS version follow, for the bench
            r.method = f[0], r.uri = f[1], r.status = f[2], r.bodyBytes = f[3], r.protocol = f[4];
            r.range = f[5], r.ifRange = f[6], r.ifNoneMatch = f[7], r.ifModifiedSince = f[8], r.connection = f[9];
        }
        out.push_back(std::move(r));
    }
    return out;
}

std::string HttpServer::proxyLog() const {
    return settledFile(logPath_, std::chrono::milliseconds(60), std::chrono::milliseconds(1000));
}

std::string HttpServer::errorText() const {
    // The path is empty when the constructor failed before it had a work directory. The file is
    // read at once, without waiting for it to settle.
    return errPath_.empty() ? std::string() : readFile(errPath_);
}

// Real FTP servers on 127.0.0.1 for tests: starts one of the scripts in tests/ftp/ and ends it
// when the object goes away.
//
//   FtpServer server(FtpServerKind::Pyftpdlib, root);
//   ASSERT_TRUE(server.ok());
//   ... fetch server.url() + "file" ...
//   EXPECT_EQ(server.count("USER"), 1);   // logins
//
// The server's stdin is a pipe from this process: if the test process dies, the kernel closes it
// and the server stops by itself. Its stderr goes to a file whose text errorText() returns (and
// which a failed start reports).
//
// Kinds:
//  - Pyftpdlib: tests/ftp/serve_pyftpdlib.py, anonymous and read-only.
//  - Vsftpd: tests/ftp/serve_vsftpd.py, the real vsftpd. Needs root, and a root directory that
//    user "ftp" can read and search but not write (mode 0755; a mkdtemp() directory is 0700:
//    chmod it). Files must be world-readable to be served. available() tells whether it can run.
//    With extraArgs {"--tls", "explicit" or "implicit", "--cert", PEM, "--key", PEM} it offers
//    TLS and refuses clear text (tests/ftp/serve_vsftpd.py says how).
//  - Proftpd: tests/ftp/serve_proftpd.py, the real ProFTPD as scripts/ftp-servers unpacked it.
//    Needs root and a root directory that user "ftp" can read and search.
//  - PureFtpd: tests/ftp/serve_pureftpd.py, the real Pure-FTPd as scripts/ftp-servers unpacked
//    it, in a mount namespace of its own. Needs root and a root directory that user "ftp" can
//    read and search; lists no dot files.
//  - Fault: tests/ftp/fault_server.py with `scenario` (none, cut-file, stall-data, endless-file,
//    cut-listing, hostile-names, long-lines, no-lf, dos-listing, dos-listing-24h, garbage,
//    refuse-login, refuse-dir, drop-control, slow, cut-once, cut-once-norest, one-connection,
//    huge-sizes, endless-tree, cut-listing-once, list-450-once, list-450, retr-450-once,
//    retr-421-once, empty-listing, cut-once-replaced, cut-once-no-mdtm, silent-quit, trickle,
//    held-listing);
//    what each does is written at the top of that script.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

enum class FtpServerKind { Pyftpdlib, Vsftpd, Proftpd, PureFtpd, Fault };

// "pyftpdlib", "vsftpd", "ProFTPD", "Pure-FTPd", "fault server": for test names and messages.
std::string kindName(FtpServerKind kind);

class FtpServer {
public:
    // Starts the server on `root`. If it does not print its port within about 10 s, or exits,
    // the test gets a failure (ADD_FAILURE) and ok() is false. `extraArgs` go to the script as
    // they are (e.g. {"--refuse", "some/dir"} for the refuse-dir scenario).
    FtpServer(FtpServerKind kind, const std::string& root, const std::string& scenario = "none",
              const std::vector<std::string>& extraArgs = {});
    // Ends the server (see stop()).
    ~FtpServer();
    FtpServer(const FtpServer&) = delete;
    FtpServer& operator=(const FtpServer&) = delete;

    // Whether this kind of server can run here (vsftpd: root, /usr/sbin/vsftpd, user "ftp";
    // ProFTPD and Pure-FTPd: what their script's --check says). Asked once per kind.
    static bool available(FtpServerKind kind);

    FtpServerKind kind() const { return kind_; }
    bool ok() const { return ok_; }
    int port() const { return port_; }
    // "ftp://127.0.0.1:<port>/", or with another scheme ("ftps", "ftpes") in its place.
    std::string url(const std::string& scheme = "ftp") const;
    // The script's process id (0 when none was started). After stop() it no longer exists.
    pid_t pid() const { return pid_; }

    // The commands the server received so far, one per entry, as the client sent them
    // ("USER anonymous", "CWD sub", "LIST", "RETR a.txt"). A command is logged before its
    // reply goes out. vsftpd writes bytes outside printable ASCII as '?'. Pure-FTPd's commands
    // reach the log through a socket a moment after the reply: the call waits until the log has
    // not grown for 30 ms (at most 300 ms). ProFTPD logs PASS as "PASS (hidden)", Pure-FTPd
    // as "PASS <*>".
    std::vector<std::string> commands() const;
    // How many commands are `commandPrefix` or start with it followed by a space:
    // count("USER") counts logins, count("RETR a.txt") one file's fetches.
    int count(const std::string& commandPrefix) const;

    // vsftpd with TLS: one text per TLS handshake, in order, as its protocol log gives it
    // ("SSL version: TLSv1.3, SSL cipher: TLS_AES_256_GCM_SHA384, reused, no cert"); the
    // first of a session is its control connection's, the others its data connections'.
    std::vector<std::string> tlsHandshakes() const;

    // What the server wrote to stderr so far.
    std::string errorText() const;

    // Ends the server now: closes its stdin, sends SIGTERM, waits up to 3 s, then SIGKILLs its
    // process group; waits for it in every case. Safe to call twice.
    void stop();

private:
    void start(const std::vector<std::string>& argv);

    FtpServerKind kind_;
    bool ok_ = false;
    int port_ = 0;
    pid_t pid_ = 0;
    bool reaped_ = true;
    int stdinFd_ = -1;
    int stdoutFd_ = -1;
    std::string workDir_;
    std::string logPath_;
    std::string errPath_;
};

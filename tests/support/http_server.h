// Real HTTP servers and a real proxy on 127.0.0.1 for tests: starts one of the scripts in
// tests/http/ and ends it when the object goes away.
//
//   HttpServer server(HttpServerKind::Nginx, root);
//   ASSERT_TRUE(server.ok());
//   ... fetch server.url() + "file" ...
//   for (const HttpRequest& r : server.requests()) ...   // its access log
//
// The script's stdin is a pipe from this process: if the test process dies, the kernel closes it
// and the server stops by itself. Its stderr goes to a file whose text errorText() returns.
//
// Kinds:
//  - Nginx: tests/http/serve_nginx.py, the real nginx over TLS with HTTP/2, the tests' own CA's
//    certificate for 127.0.0.1 (caFile() is the CA to trust).
//  - NginxHttp1: the same with HTTP/1.1 only.
//  - NginxPlain: the same without TLS (http://).
//  - Fault: tests/http/fault_server.py with `scenario` (cut-once, changed-once, oversize, status,
//    literal, redirect-http, stall, no-ranges, wrong-start, wrong-body; what each does is written at
//    the top of that script), over TLS.
//  - Tinyproxy: tests/http/serve_tinyproxy.py, the real tinyproxy; `root` is not used.
//  - Squid: tests/http/serve_squid.py, the real squid with Basic authentication; `root` is not
//    used, and `extraArgs` give "--user", a name, "--password", a password.
//  - Varnish: tests/http/serve_varnish.py, the real varnish as a caching edge over plain HTTP;
//    `root` is not used, and `extraArgs` give "--origin-port" and the origin's port. It logs no
//    requests.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

enum class HttpServerKind { Nginx, NginxHttp1, NginxPlain, Fault, Tinyproxy, Squid, Varnish };

// One request as the server logged it.
struct HttpRequest {
    std::string method, uri, status;
    std::string bodyBytes;  // nginx only
    std::string protocol;   // nginx only: "HTTP/2.0", "HTTP/1.1"
    std::string range, ifRange, ifNoneMatch, ifModifiedSince;  // "" when absent
    std::string connection;  // nginx only: the connection's serial number
};

// The directory of the tests' CA and certificates (tests/ftp/make_test_certs.py), made once per
// test process and removed at its exit.
const std::string& testCertDir();
// The tests' CA, which a client must be told to trust.
std::string testCaFile();

class HttpServer {
public:
    HttpServer(HttpServerKind kind, const std::string& root, const std::string& scenario = "none",
               const std::vector<std::string>& extraArgs = {});
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Whether the server of `kind` is installed (scripts/install-deps installs them all).
    static bool available(HttpServerKind kind);

    bool ok() const { return ok_; }
    int port() const { return port_; }
    // "https://127.0.0.1:<port>/" ("http://" for NginxPlain and the proxies).
    std::string url() const;
    // The requests answered so far, in order (nginx's access log, the fault server's log), once
    // the log has not grown for 60 ms (at most 1 s): a line may follow its response.
    std::vector<HttpRequest> requests() const;
    // The proxy's log so far (tinyproxy's own, squid's access log), once it has not grown for
    // 60 ms (at most 1 s).
    std::string proxyLog() const;
    std::string errorText() const;
    // Ends the server now: closes its stdin, sends SIGTERM, waits up to 8 s, then SIGKILLs its
    // process group. Safe to call twice.
    void stop();

private:
    HttpServerKind kind_;
    bool ok_ = false;
    int port_ = 0;
    pid_t pid_ = 0;
    int stdinFd_ = -1;
    int stdoutFd_ = -1;
    std::string workDir_;
    std::string logPath_;
    std::string errPath_;
};

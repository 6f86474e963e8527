// The whole update from a static HTTPS host: the real nginx on loopback (TLS with the tests' own
// CA, HTTP/2), a release published with the real upd-manifest and minisign, and what a run makes
// of it, read from the program directory, debug.log and nginx's access log. One table; each row
// says why it is there.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "support/engine_run.h"
#include "support/http_server.h"
#include "support/publishing.h"
#include "support/temp_dir.h"
#include "trust/manifest.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kAllUpdated = "All files updated";
constexpr const char* kIncomplete = "Update incomplete - see debug.log";

using Files = std::map<std::string, std::string>;

struct Scene {
    TempDir remote, prog;
};

void put(const std::string& path, const std::string& content) {
    fs::create_directories(fs::path(path).parent_path());
    writeFile(path, content);
}

// Nested directories, a name with spaces, a file big enough for many blocks.
const Files kRelease = {
    {"readme.txt", "hello\n"},
    {"data/big.bin", pattern(300000, 3)},
    {"docs/guide one.txt", "guide\n"},
    {"docs/deep/leaf.txt", "leaf\n"},
};

void publish(Scene& s, const Files& files, std::int64_t version) {
    for (const auto& [path, content] : files) put(s.remote / path, content);
    publishManifest(s.remote.path(), version);
}

// The next release, version 4, as hosts often end up with it: its readme changed within the same
// size, so its manifest has the size of the one before, and that one's time (a tree published with
// normalised times, or within the same second). nginx's validator, the time and the size, stays.
const Files kNextRelease = [] {
    Files files = kRelease;
    files["readme.txt"] = "HELLO\n";
    return files;
}();

void publishLookAlike(Scene& s) {
    const std::string manifest = s.remote / "upd-manifest.txt";
    const auto time = fs::last_write_time(manifest);
    const std::uintmax_t size = fs::file_size(manifest);
    publish(s, kNextRelease, 4);
    fs::last_write_time(manifest, time);
    EXPECT_EQ(fs::file_size(manifest), size) << "the look-alike manifest has another size";
}

// The validator kept in the program directory, as if its manifest had come whole `hours` ago.
void ageValidator(Scene& s, int hours) {
    const std::string path = s.prog / MANIFEST_VALIDATOR_NAME;
    std::string text = readFile(path);
    std::size_t at = text.find("\nfetched ");
    ASSERT_NE(at, std::string::npos) << text;
    at += 9;
    std::size_t end = text.find('\n', at);
    long long fetched = std::stoll(text.substr(at, end - at));
    text.replace(at, end - at, std::to_string(fetched - hours * 3600LL));
    writeFile(path, text);
}

std::vector<HttpRequest> manifestRequests(const std::vector<HttpRequest>& all) {
    std::vector<HttpRequest> out;
    for (const HttpRequest& r : all) {
        if (r.uri == "/upd-manifest.txt") out.push_back(r);
    }
    return out;
}

// Every file of `root` but the program's own and the manifest's (all named "upd-..." at the top)
// and debug.log.
Files filesOf(const std::string& root) {
    Files files;
    for (auto& [path, content] : treeContents(root, {"debug.log", "upd-"})) {
        if (path.back() != '/') files[path] = content;
    }
    return files;
}

// A port on 127.0.0.1 where nothing listens, for as long as it lives: a mirror that cannot be
// reached. The port stays bound to a socket that never listens, so a connection is refused and no
// server of the tests running alongside can take the port meanwhile.
class DeadPort {
public:
    DeadPort() : socket_(socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        socklen_t length = sizeof address;
        getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
    }
    ~DeadPort() { close(socket_); }
    DeadPort(const DeadPort&) = delete;
    DeadPort& operator=(const DeadPort&) = delete;
    int port() const { return port_; }

private:
    int socket_;
    int port_ = 0;
};

// Sets an environment variable for as long as it lives (unset: `value` null), then puts it back.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        const char* old = std::getenv(name);
        if (old != nullptr) old_ = old;
        if (value != nullptr) {
            setenv(name, value, 1);
        } else {
            unsetenv(name);
        }
    }
    ~ScopedEnv() {
        if (old_) {
            setenv(name_, old_->c_str(), 1);
        } else {
            unsetenv(name_);
        }
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

struct Outcome {
    std::string caption;
    std::vector<std::string> log;
    std::vector<HttpRequest> requests;  // what nginx answered in this run
};

bool logHas(const std::vector<std::string>& log, const std::string& text) {
    return std::any_of(log.begin(), log.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
}

int logCount(const std::vector<std::string>& log, const std::string& text) {
    return static_cast<int>(
        std::count_if(log.begin(), log.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; }));
}

std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    return text;
}

std::string shown(const std::vector<HttpRequest>& requests) {
    std::string text;
    for (const HttpRequest& r : requests)
        text += r.method + " " + r.uri + " " + r.status + " " + r.bodyBytes + " " + r.protocol + " conn " +
                r.connection + " if-none-match " + r.ifNoneMatch + "\n";
    return text;
}

// Either entry point, the manifest or its signature.
bool isManifestRequest(const HttpRequest& r) {
    return r.uri.find("upd-manifest") != std::string::npos;
}

enum class Route {
    Direct,           // the base URL is nginx's top
    DeadFirstMirror,  // the base URL is a port where nothing listens, nginx the second line
    StaleFirstMirror,  // the base URL is nginx's /stale/, whose manifest another key signed
    Redirected,       // the base URL is nginx's /moved/, which answers 302 to the same path at the top
    OtherHost,        // the base URL is nginx's /to-localhost/: 302 to the same path on https://localhost
    Proxy,            // through tinyproxy, named by https_proxy / http_proxy
};

struct Case {
    const char* name;
    HttpServerKind server;
    bool keyed;  // a build with the publisher key
    Route route;
    // What the host and the program directory hold before the checked run, after the release is
    // published.
    std::function<void(Scene&)> before;
    bool warmRun;  // one run of the same release before the checked one
    const char* caption;
    // The program directory's files after the run, beside the program's own; none: exactly the
    // release.
    std::optional<Files> local;
    std::vector<std::string> logHas;
    // What nginx's access log must show of the checked run.
    std::function<void(const Outcome&)> requests;
};

void everyRequestHttp2OnOneConnection(const Outcome& o) {
    std::set<std::string> connections;
    for (const HttpRequest& r : o.requests) {
        EXPECT_EQ(r.protocol, "HTTP/2.0") << shown(o.requests);
        connections.insert(r.connection);
    }
    EXPECT_EQ(connections.size(), 1u) << "the streams share one connection:\n" << shown(o.requests);
    // The objects' entry point, which this plain tree lacks, the manifest, its signature and four files.
    EXPECT_EQ(o.requests.size(), 7u) << shown(o.requests);
}

const Case kCases[] = {
    // A cold mirror: every file, all over one HTTP/2 connection.
    {"cold", HttpServerKind::Nginx, true, Route::Direct, nullptr, false, kAllUpdated, std::nullopt,
     {"downloadThread: manifest version 3 verified"}, everyRequestHttp2OnOneConnection},
    // Nothing to do: the manifest asked for only if it changed (304, no body), nothing else.
    {"no-op", HttpServerKind::Nginx, true, Route::Direct, nullptr, true, kAllUpdated, std::nullopt,
     {"downloadThread: manifest unchanged since the last update; version 3 verified again from the copy kept here"},
     [](const Outcome& o) {
         ASSERT_EQ(o.requests.size(), 1u) << shown(o.requests);
         EXPECT_TRUE(isManifestRequest(o.requests[0])) << shown(o.requests);
         EXPECT_EQ(o.requests[0].status, "304") << shown(o.requests);
         EXPECT_EQ(o.requests[0].bodyBytes, "0") << shown(o.requests);
         EXPECT_FALSE(o.requests[0].ifNoneMatch.empty()) << shown(o.requests);
     }},
    // The same manifest published again (a new date and entity tag): the manifest and its
    // signature, no file.
    {"no-op after the manifest was touched", HttpServerKind::Nginx, true, Route::Direct,
     [](Scene& s) {
         fs::last_write_time(s.remote / "upd-manifest.txt",
                             fs::last_write_time(s.remote / "upd-manifest.txt") + std::chrono::hours(1));
     },
     true, kAllUpdated, std::nullopt, {"downloadThread: manifest version 3 verified"},
     [](const Outcome& o) {
         EXPECT_EQ(o.requests.size(), 2u) << shown(o.requests);
         for (const HttpRequest& r : o.requests) EXPECT_TRUE(isManifestRequest(r)) << shown(o.requests);
     }},
    // Someone changed a file on the host after it was signed: refused, the old copy kept, and the
    // rest of the release, not whole, waits unswitched.
    {"a file altered on the host", HttpServerKind::Nginx, true, Route::Direct,
     [](Scene& s) {
         writeFile(s.remote / "readme.txt", "HELLO\n");
         writeFile(s.prog / "readme.txt", "the old readme\n");
     },
     false, kIncomplete,
     Files{{"readme.txt", "the old readme\n"}},
     {"downloadFile: readme.txt: not what the manifest signed; local file left as it was"}, nullptr},
    // The next release behind nginx's 304: the validator kept here is a day old, so it is not
    // asked by it at all, and the new release arrives.
    {"a release behind a repeated validator, a day on", HttpServerKind::Nginx, true, Route::Direct,
     [](Scene& s) {
         publishLookAlike(s);
         ageValidator(s, 25);
     },
     true, kAllUpdated, kNextRelease, {"downloadThread: manifest version 4 verified"},
     [](const Outcome& o) {
         std::vector<HttpRequest> asked = manifestRequests(o.requests);
         ASSERT_EQ(asked.size(), 1u) << shown(o.requests);
         EXPECT_EQ(asked[0].ifNoneMatch, "") << shown(o.requests);
         EXPECT_EQ(asked[0].status, "200") << shown(o.requests);
     }},
    // The same within the day, but the copy kept here no longer serves (a run of version 4 began
    // and failed, so the floor is 4): the 304 is no reason to stop, the manifest is asked again
    // whole in the same run.
    {"a release behind a repeated validator, the kept copy refused", HttpServerKind::Nginx, true, Route::Direct,
     [](Scene& s) {
         publishLookAlike(s);
         writeFile(s.prog / STORED_VERSION_NAME, "4\n");
     },
     true, kAllUpdated, kNextRelease,
     {"is refused (version 3 is older than version 4 applied here); asking for the manifest again without a condition",
      "downloadThread: manifest version 4 verified"},
     [](const Outcome& o) {
         std::vector<HttpRequest> asked = manifestRequests(o.requests);
         ASSERT_EQ(asked.size(), 2u) << shown(o.requests);
         EXPECT_NE(asked[0].ifNoneMatch, "") << shown(o.requests);
         EXPECT_EQ(asked[0].status, "304") << shown(o.requests);
         EXPECT_EQ(asked[1].ifNoneMatch, "") << shown(o.requests);
         EXPECT_EQ(asked[1].status, "200") << shown(o.requests);
     }},
    // A signed file the host lacks: an error of that file, with its status; the rest is not switched in.
    {"a signed file missing on the host", HttpServerKind::Nginx, true, Route::Direct,
     [](Scene& s) { fs::remove(s.remote / "docs/deep/leaf.txt"); }, false, kIncomplete, Files{},
     {"docs/deep/leaf.txt: HTTP 404: the server has no such file"}, nullptr},
    // The first mirror cannot be reached: the second serves the whole run, said once.
    {"a dead first mirror", HttpServerKind::Nginx, true, Route::DeadFirstMirror, nullptr, false, kAllUpdated,
     std::nullopt, {"cannot be reached (Couldn't connect to server); going on with https://127.0.0.1:"},
     [](const Outcome& o) { EXPECT_EQ(o.requests.size(), 7u) << shown(o.requests); }},
    // The first mirror's manifest fails its check: the second serves, said once; nothing of the
    // first but its manifest and signature is asked for.
    {"a first mirror whose manifest fails its check", HttpServerKind::Nginx, true, Route::StaleFirstMirror,
     [](Scene& s) {
         for (const auto& [path, content] : kRelease) put(s.remote / ("stale/" + path), content);
         publishManifest(s.remote / "stale", 3, "other");
     },
     false, kAllUpdated, std::nullopt, {"/stale/ refused: unknown key: ", "; going on with https://127.0.0.1:"},
     [](const Outcome& o) {
         for (const HttpRequest& r : o.requests)
             EXPECT_TRUE(r.uri.rfind("/stale/", 0) != 0 || isManifestRequest(r)) << shown(o.requests);
     }},
    // A CDN's redirect within https is followed, for the manifest and every file.
    {"redirects within https", HttpServerKind::Nginx, true, Route::Redirected, nullptr, false, kAllUpdated,
     std::nullopt, {},
     [](const Outcome& o) {
         int redirects = 0;
         for (const HttpRequest& r : o.requests) redirects += r.status == "302" ? 1 : 0;
         EXPECT_EQ(redirects, 7) << shown(o.requests);
     }},
    // Through a real proxy named by https_proxy, as libcurl reads it.
    {"through tinyproxy", HttpServerKind::Nginx, true, Route::Proxy, nullptr, false, kAllUpdated, std::nullopt, {},
     nullptr},
    // A server without HTTP/2: HTTP/1.1 on several connections, no more than the build's count.
    {"HTTP/1.1 only", HttpServerKind::NginxHttp1, true, Route::Direct, nullptr, false, kAllUpdated, std::nullopt, {},
     [](const Outcome& o) {
         std::set<std::string> connections;
         for (const HttpRequest& r : o.requests) {
             EXPECT_EQ(r.protocol, "HTTP/1.1") << shown(o.requests);
             connections.insert(r.connection);
         }
         EXPECT_LE(connections.size(), static_cast<std::size_t>(UPD_CONNECTIONS)) << shown(o.requests);
     }},
    // A build without a key takes the manifest unsigned over https://, says so once, and still
    // checks every size and hash.
    {"a build without a key", HttpServerKind::Nginx, false, Route::Direct, nullptr, false, kAllUpdated, std::nullopt,
     {"downloadThread: manifest version 3 used unsigned: this build has no publisher key"},
     [](const Outcome& o) {
         for (const HttpRequest& r : o.requests) EXPECT_EQ(r.uri.find(".minisig"), std::string::npos) << shown(o.requests);
     }},
    {"a build without a key, a file altered on the host", HttpServerKind::Nginx, false, Route::Direct,
     [](Scene& s) { writeFile(s.remote / "readme.txt", "HELLO\n"); }, false, kIncomplete, Files{},
     {"downloadFile: readme.txt: not what the manifest signed; local file left as it was"}, nullptr},
    // Without a key only TLS vouches for the files, and for the host the base URL names: a
    // redirect to another host is not followed, and the line names where it led.
    {"a redirect to another host, a build without a key", HttpServerKind::Nginx, false, Route::OtherHost, nullptr,
     false, kIncomplete, Files{},
     {"upd-manifest-objects.txt: a redirect to https://localhost:",
      "was refused: a build without a publisher key follows redirects within 127.0.0.1:"},
     [](const Outcome& o) {
         for (const HttpRequest& r : o.requests) EXPECT_EQ(r.uri.rfind("/to-localhost/", 0), 0u) << shown(o.requests);
     }},
    // With a key the signature judges the files wherever they come from.
    {"a redirect to another host, a build with a key", HttpServerKind::Nginx, true, Route::OtherHost, nullptr, false,
     kAllUpdated, std::nullopt, {"downloadThread: manifest version 3 verified"}, nullptr},
    // Plain http:// without a key: nothing would protect the manifest, so nothing is asked for.
    {"http:// without a key", HttpServerKind::NginxPlain, false, Route::Direct, nullptr, false, kIncomplete, Files{},
     {"downloadThread: manifest refused: this build has no publisher key, and nothing protects a manifest over "
      "http:// on its way"},
     [](const Outcome& o) { EXPECT_TRUE(o.requests.empty()) << shown(o.requests); }},
    // Plain http:// with a key: the signature protects what TLS would not.
    {"http:// with a key", HttpServerKind::NginxPlain, true, Route::Direct, nullptr, false, kAllUpdated, std::nullopt,
     {"downloadThread: manifest version 3 verified"}, nullptr},
};

Outcome runOnce(Scene& s, const Case& c, HttpServer& server, HttpServer* proxy) {
    std::size_t before = server.requests().size();
    std::string base = server.url();
    std::vector<std::string> mirrors;
    DeadPort dead;
    if (c.route == Route::DeadFirstMirror) {
        mirrors = {base};
        base = "https://127.0.0.1:" + std::to_string(dead.port()) + "/";
    }
    if (c.route == Route::Redirected) base += "moved/";
    if (c.route == Route::OtherHost) base += "to-localhost/";
    if (c.route == Route::StaleFirstMirror) {
        mirrors = {base};
        base += "stale/";
    }
    std::string proxyUrl = proxy != nullptr ? proxy->url() : "";
    ScopedEnv httpsProxy("https_proxy", proxy != nullptr ? proxyUrl.c_str() : nullptr);
    ScopedEnv httpProxy("http_proxy", proxy != nullptr ? proxyUrl.c_str() : nullptr);
    ScopedEnv noProxy("no_proxy", nullptr);
    ScopedEnv upperNoProxy("NO_PROXY", nullptr);
    ScopedEnv allProxy("all_proxy", nullptr);
    EngineRun run(s.prog.path(), base);
    if (c.keyed) run.config.publisherKey = fixtureKey("test");
    run.config.mirrors = mirrors;
    run.config.source.caFile = testCaFile();
    run.runOnce();
    Outcome o;
    std::vector<std::string> captions = run.channel.captions();
    if (!captions.empty()) o.caption = captions.back();
    o.log = run.log();
    std::vector<HttpRequest> all = server.requests();
    o.requests.assign(all.begin() + static_cast<std::ptrdiff_t>(std::min(before, all.size())), all.end());
    return o;
}

TEST(HttpsSource, AgainstNginx) {
    if (!HttpServer::available(HttpServerKind::Nginx) || !HttpServer::available(HttpServerKind::Tinyproxy))
        GTEST_SKIP() << "nginx or tinyproxy is not installed (scripts/install-deps installs them)";
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        Scene s;
        publish(s, kRelease, 3);
        std::optional<HttpServer> proxy;
        if (c.route == Route::Proxy) {
            proxy.emplace(HttpServerKind::Tinyproxy, "");
            ASSERT_TRUE(proxy->ok());
        }
        HttpServer server(c.server, s.remote.path());
        ASSERT_TRUE(server.ok()) << server.errorText();
        if (c.warmRun) {
            Outcome warm = runOnce(s, c, server, proxy ? &*proxy : nullptr);
            ASSERT_EQ(warm.caption, kAllUpdated) << joined(warm.log);
        }
        if (c.before) c.before(s);
        Outcome o = runOnce(s, c, server, proxy ? &*proxy : nullptr);
        EXPECT_EQ(o.caption, c.caption) << joined(o.log);
        Files expected = kRelease;
        if (c.local) expected = *c.local;
        EXPECT_EQ(filesOf(s.prog.path()), expected) << joined(o.log);
        for (const std::string& line : c.logHas) EXPECT_EQ(logCount(o.log, line), 1) << line << "\n" << joined(o.log);
        if (c.requests) c.requests(o);
        if (proxy) {
            std::string tunnel = "CONNECT 127.0.0.1:" + std::to_string(server.port());
            EXPECT_NE(proxy->proxyLog().find(tunnel), std::string::npos) << proxy->proxyLog();
            EXPECT_FALSE(o.requests.empty());
        }
        EXPECT_FALSE(logHas(o.log, "Couldn't connect") && c.route != Route::DeadFirstMirror) << joined(o.log);
    }
}

}  // namespace

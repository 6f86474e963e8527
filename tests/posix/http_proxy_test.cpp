// Runs through a proxy that asks for a password: the real squid from Debian on loopback with
// Basic authentication (basic_ncsa_auth and a password file of its own), its 407s counted in its
// access log. A wrong password is sent once and the log says it was the proxy that refused it; a
// proxy that cannot be reached is named as the proxy, not taken for the host behind it. One
// table; each row says why it is there.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/engine_run.h"
#include "support/http_server.h"
#include "support/publishing.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kAllUpdated = "All files updated";
constexpr const char* kIncomplete = "Update incomplete - see debug.log";
constexpr const char* kUser = "upd";
constexpr const char* kPassword = "s3cret";

using Files = std::map<std::string, std::string>;

const Files kRelease = {
    {"readme.txt", "hello\n"},
    {"data/big.bin", pattern(200000, 5)},
};

Files filesOf(const std::string& root) {
    Files files;
    for (auto& [path, content] : treeContents(root, {"debug.log", "upd-"})) {
        if (path.back() != '/') files[path] = content;
    }
    return files;
}

// A port on 127.0.0.1 where nothing listens.
int deadPort() {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
    close(s);
    return ntohs(address.sin_port);
}

// Sets an environment variable for as long as it lives (unset: `value` null), then puts it back.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
        const char* old = std::getenv(name);
        if (old != nullptr) old_ = old;
        if (value) {
            setenv(name, value->c_str(), 1);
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
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* name_;
    std::optional<std::string> old_;
};

int count(const std::string& text, const std::string& part) {
    int n = 0;
    for (std::string::size_type at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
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

struct Case {
    const char* name;
    HttpServerKind server;
    const char* password;  // in the proxy's URL; null: the proxy's port is one where nothing listens
    const char* caption;
    // The most 407s squid may answer: the requests already on their way when the first came (the
    // manifest and its signature, asked for together); 0: none at all.
    int mostRefusals;
    // Each in the log exactly once; "{proxy}" stands for the proxy's URL, its password masked.
    std::vector<std::string> logOnce;
};

const Case kCases[] = {
    // The fixture itself: the right password opens the tunnel at the first request.
    {"the right password", HttpServerKind::Nginx, kPassword, kAllUpdated, 0, {}},
    // A wrong password over a tunnel (CONNECT answered 407): sent once, never again in the run,
    // and said to be the proxy's refusal, not a host out of reach tried again and again.
    {"a wrong password, https://", HttpServerKind::Nginx, "wrong", kIncomplete, 2,
     {"{proxy} refused the credentials (HTTP 407)"}},
    // The same through a plain proxy request (the GET answered 407).
    {"a wrong password, http://", HttpServerKind::NginxPlain, "wrong", kIncomplete, 2,
     {"{proxy} refused the credentials (HTTP 407)"}},
    // Nothing listens where the proxy should be: the proxy is named, not the host.
    {"a proxy that cannot be reached", HttpServerKind::Nginx, nullptr, kIncomplete, 0,
     {"fetchIntoBuffer: transfer failed: {base}upd-manifest-objects.txt: {proxy} cannot be reached ("}},
};

TEST(HttpProxy, AProxyThatRefusesOrCannotBeReachedIsNamed) {
    if (!HttpServer::available(HttpServerKind::Nginx) || !HttpServer::available(HttpServerKind::Squid))
        GTEST_SKIP() << "nginx or squid is not installed (scripts/install-deps installs them)";
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        TempDir remote, prog;
        for (const auto& [path, content] : kRelease) {
            fs::create_directories(fs::path(remote / path).parent_path());
            writeFile(remote / path, content);
        }
        publishManifest(remote.path(), 3);
        HttpServer squid(HttpServerKind::Squid, "", "none", {"--user", kUser, "--password", kPassword});
        ASSERT_TRUE(squid.ok()) << squid.errorText();
        HttpServer server(c.server, remote.path());
        ASSERT_TRUE(server.ok()) << server.errorText();
        std::string port = std::to_string(c.password != nullptr ? squid.port() : deadPort());
        std::string proxy = "http://" + std::string(kUser) + ":" + (c.password ? c.password : kPassword) +
                            "@127.0.0.1:" + port;
        std::string masked = "the proxy http://" + std::string(kUser) + ":***@127.0.0.1:" + port;
        ScopedEnv httpsProxy("https_proxy", proxy);
        ScopedEnv httpProxy("http_proxy", proxy);
        ScopedEnv upperHttpsProxy("HTTPS_PROXY", std::nullopt);
        ScopedEnv noProxy("no_proxy", std::nullopt);
        ScopedEnv upperNoProxy("NO_PROXY", std::nullopt);
        ScopedEnv allProxy("all_proxy", std::nullopt);
        ScopedEnv upperAllProxy("ALL_PROXY", std::nullopt);
        EngineRun run(prog.path(), server.url());
        run.config.publisherKey = fixtureKey("test");
        run.config.source.caFile = testCaFile();
        run.runOnce();
        std::vector<std::string> log = run.log();
        ASSERT_FALSE(run.channel.captions().empty());
        EXPECT_EQ(run.channel.captions().back(), c.caption) << joined(log);
        EXPECT_EQ(filesOf(prog.path()), c.caption == std::string(kAllUpdated) ? kRelease : Files{}) << joined(log);
        std::string access = squid.proxyLog();
        int refusals = count(access, "TCP_DENIED/407");
        EXPECT_LE(refusals, c.mostRefusals) << access << joined(log);
        if (c.mostRefusals > 0) {
            EXPECT_GE(refusals, 1) << "the password was never refused: " << access;
        }
        for (std::string line : c.logOnce) {
            for (auto [from, to] : {std::pair<std::string, std::string>{"{proxy}", masked}, {"{base}", server.url()}}) {
                std::string::size_type at = line.find(from);
                if (at != std::string::npos) line.replace(at, from.size(), to);
            }
            EXPECT_EQ(logCount(log, line), 1) << line << "\n" << joined(log);
        }
        // The password never reaches the log.
        EXPECT_EQ(logCount(log, c.password ? c.password : kPassword), 0) << joined(log);
    }
}

}  // namespace

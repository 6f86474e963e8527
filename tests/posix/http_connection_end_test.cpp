// The real nginx ending each HTTP/2 connection after a few requests (keepalive_requests, GOAWAY),
// as it does after 1,000 by default: a cold run of many small files meets a connection ending
// under streams it has just started, again and again. Those streams are asked again on the next
// connection at once; the engine's retry, which waits first, is not what carries them.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "support/engine_run.h"
#include "support/http_server.h"
#include "support/publishing.h"
#include "support/signing.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

constexpr int kFiles = 600;
constexpr int kRequestsPerConnection = 10;

std::string nameOf(int i) { return "d" + std::to_string(i % 12) + "/f" + std::to_string(i) + ".bin"; }

std::string contentOf(int i) { return pattern(100 + static_cast<std::size_t>(i) * 7, static_cast<unsigned>(i)); }

}  // namespace

TEST(HttpConnectionEnd, StreamsCaughtByAConnectionsEndGoOutAgainAtOnce) {
    if (!HttpServer::available(HttpServerKind::Nginx)) GTEST_SKIP() << "nginx is not installed";
    TempDir remote, prog;
    for (int i = 0; i < kFiles; ++i) {
        fs::create_directories((fs::path(remote.path()) / nameOf(i)).parent_path());
        writeFile(remote / nameOf(i), contentOf(i));
    }
    publishManifest(remote.path(), 1);
    HttpServer server(HttpServerKind::Nginx, remote.path(), "none",
                      {"--keepalive-requests", std::to_string(kRequestsPerConnection)});
    ASSERT_TRUE(server.ok()) << server.errorText();

    EngineRun run(prog.path(), server.url());
    run.config.publisherKey = fixtureKey("test");
    run.config.source.caFile = testCaFile();
    run.runOnce();
    std::vector<std::string> log = run.log();
    std::string text;
    for (const std::string& line : log) text += line + "\n";

    std::vector<std::string> captions = run.channel.captions();
    ASSERT_FALSE(captions.empty());
    EXPECT_EQ(captions.back(), "All files updated") << text;
    int wrong = 0;
    for (int i = 0; i < kFiles; ++i) {
        fs::path got = fs::path(prog.path()) / nameOf(i);
        if (!fs::exists(got) || readFile(got.string()) != contentOf(i)) ++wrong;
    }
    EXPECT_EQ(wrong, 0) << "files missing or not the release's";

    // The server did end its connections under the run, many times over.
    std::set<std::string> connections;
    std::vector<HttpRequest> requests = server.requests();
    for (const HttpRequest& r : requests) {
        EXPECT_EQ(r.protocol, "HTTP/2.0");
        connections.insert(r.connection);
    }
    EXPECT_GE(connections.size(), static_cast<std::size_t>(kFiles / kRequestsPerConnection));
    // No file waited for the engine's retry: each would have stalled the run for a quarter second.
    for (const std::string& line : log) EXPECT_EQ(line.find("retrying"), std::string::npos) << line;
}

// A manifest that the real nginx sends gzip-compressed, compressed on the fly or from a .gz the
// publisher laid beside it: the run takes the text it decodes to, byte for byte, and a second run
// still asks for it only if it changed (nginx makes the entity tag of a compressed answer weak).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/engine_run.h"
#include "support/http_server.h"
#include "support/publishing.h"
#include "support/signing.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kAllUpdated = "All files updated";
constexpr const char* kIncomplete = "Update incomplete - see debug.log";

using Files = std::map<std::string, std::string>;

// Enough names for the manifest to compress well below its size.
Files release() {
    Files files;
    for (int i = 0; i < 40; ++i)
        files["data/part" + std::to_string(i) + ".bin"] = pattern(500 + 37 * i, static_cast<unsigned>(i));
    return files;
}

void put(const std::string& path, const std::string& content) {
    fs::create_directories(fs::path(path).parent_path());
    writeFile(path, content);
}

Files filesOf(const std::string& root) {
    Files files;
    for (auto& [path, content] : treeContents(root, {"debug.log", "upd-"})) {
        if (path.back() != '/') files[path] = content;
    }
    return files;
}

std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    return text;
}

std::string shown(const std::vector<HttpRequest>& requests) {
    std::string text;
    for (const HttpRequest& r : requests)
        text += r.method + " " + r.uri + " " + r.status + " " + r.bodyBytes + " if-none-match " + r.ifNoneMatch + "\n";
    return text;
}

bool logHas(const std::vector<std::string>& log, const std::string& text) {
    for (const std::string& line : log) {
        if (line.find(text) != std::string::npos) return true;
    }
    return false;
}

// The requests nginx answered for the plain entry point's manifest.
std::vector<HttpRequest> manifestRequests(const std::vector<HttpRequest>& all) {
    std::vector<HttpRequest> out;
    for (const HttpRequest& r : all) {
        if (r.uri == "/upd-manifest.txt") out.push_back(r);
    }
    return out;
}

// NAME.gz beside NAME, as a publisher makes it for gzip_static.
void gzipBeside(const std::string& path) {
    std::string command = "gzip -9 -n -k -f -- '" + path + "'";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

struct Case {
    const char* name;
    const char* nginxOption;
    // The .gz beside the manifest is that of an older release: the publisher forgot to make it
    // again. nginx serves it, and its text does not match the signature.
    bool staleGz;
    const char* caption;
};

const Case kCases[] = {
    // gzip on; gzip_types *; for the manifest's location: compressed at each request.
    {"compressed by nginx on the fly", "--gzip", false, kAllUpdated},
    // gzip_static on; the publisher's upd-manifest.txt.gz is sent as it is.
    {"compressed by the publisher (gzip_static)", "--gzip-static", false, kAllUpdated},
    // The compressed copy is of another release: refused like any manifest its signature fails.
    {"a stale .gz beside the manifest", "--gzip-static", true, kIncomplete},
};

TEST(CompressedManifest, FromNginx) {
    if (!HttpServer::available(HttpServerKind::Nginx)) GTEST_SKIP() << "nginx is not installed";
    const Files files = release();
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        TempDir remote, prog;
        for (const auto& [path, content] : files) put(remote / path, content);
        const std::string manifestPath = (remote / "upd-manifest.txt");
        if (c.staleGz) {
            publishManifest(remote.path(), 3);
            gzipBeside(manifestPath);
        }
        publishManifest(remote.path(), 4);
        if (std::string(c.nginxOption) == "--gzip-static" && !c.staleGz) gzipBeside(manifestPath);
        const std::string published = readFile(manifestPath);
        HttpServer server(HttpServerKind::Nginx, remote.path(), "none", {c.nginxOption});
        ASSERT_TRUE(server.ok()) << server.errorText();
        EngineRun run(prog.path(), server.url());
        run.config.publisherKey = fixtureKey("test");
        run.config.source.caFile = testCaFile();
        run.runOnce();
        std::vector<std::string> log = run.log();
        std::vector<HttpRequest> asked = manifestRequests(server.requests());
        ASSERT_FALSE(asked.empty()) << shown(server.requests());
        // It came compressed: fewer bytes on the way than the manifest holds.
        EXPECT_LT(std::stoull(asked[0].bodyBytes), published.size()) << shown(asked);
        ASSERT_FALSE(run.channel.captions().empty());
        EXPECT_EQ(run.channel.captions().back(), c.caption) << joined(log);
        if (c.staleGz) {
            EXPECT_TRUE(filesOf(prog.path()).empty()) << joined(log);
            EXPECT_TRUE(logHas(log, "downloadThread: manifest refused: ")) << joined(log);
            continue;
        }
        EXPECT_EQ(filesOf(prog.path()), files) << joined(log);
        // The manifest kept for the next run is the published text, byte for byte.
        EXPECT_EQ(readFile(prog / "upd-manifest.txt"), published);
        // The next run names the copy it holds and gets "not modified".
        run.restartLog();
        run.runOnce();
        log = run.log();
        asked = manifestRequests(server.requests());
        ASSERT_EQ(asked.size(), 2u) << shown(server.requests());
        EXPECT_FALSE(asked[1].ifNoneMatch.empty()) << shown(asked);
        EXPECT_EQ(asked[1].status, "304") << shown(asked);
        EXPECT_TRUE(logHas(log, "manifest unchanged since the last update")) << joined(log);
    }
}

}  // namespace

// Faults of an HTTPS host that nginx cannot be made to show, from the scripted server
// (tests/http/fault_server.py): a cut resumed with Range and If-Range, a file that changed
// between two tries, a body longer than signed, refusing statuses, a redirect to plain HTTP. One
// table; each row says why it is there.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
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
constexpr std::size_t kBigSize = 300000;

using Files = std::map<std::string, std::string>;

const Files kRelease = {
    {"big.bin", pattern(kBigSize, 11)},
    {"docs/note.txt", "a note\n"},
    {"docs/other.txt", "another\n"},
};

// What the program directory holds before the run: an older copy of each file.
const Files kOlder = {
    {"big.bin", "the old big.bin\n"},
    {"docs/note.txt", "the old note\n"},
    {"docs/other.txt", "the old other\n"},
};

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
        text += r.method + " " + r.uri + " range " + r.range + " if-range " + r.ifRange + " -> " + r.status + "\n";
    return text;
}

int logCount(const std::vector<std::string>& log, const std::string& text) {
    return static_cast<int>(
        std::count_if(log.begin(), log.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; }));
}

// The requests for `uri`, in order.
std::vector<HttpRequest> requestsFor(const std::vector<HttpRequest>& all, const std::string& uri) {
    std::vector<HttpRequest> out;
    std::copy_if(all.begin(), all.end(), std::back_inserter(out), [&](const HttpRequest& r) { return r.uri == uri; });
    return out;
}

struct Case {
    const char* name;
    const char* scenario;
    std::vector<std::string> extraArgs;
    const char* caption;
    Files local;  // the program directory's files afterwards
    std::vector<std::string> logHas;  // each exactly once
    std::function<void(const std::vector<HttpRequest>&)> requests;
};

const std::string kHalf = std::to_string(kBigSize / 2);

const Case kCases[] = {
    // Cut in the middle: the next try asks for the rest, and only of the same file.
    {"a cut resumed with If-Range", "cut-once", {}, kAllUpdated, kRelease,
     {"downloadFile: retrying big.bin at " + kHalf + ": "},
     [](const std::vector<HttpRequest>& all) {
         std::vector<HttpRequest> big = requestsFor(all, "/big.bin");
         ASSERT_EQ(big.size(), 2u) << shown(all);
         EXPECT_EQ(big[0].range, "") << shown(all);
         EXPECT_EQ(big[1].range, "bytes=" + kHalf + "-") << shown(all);
         EXPECT_FALSE(big[1].ifRange.empty()) << shown(all);
         EXPECT_NE(big[1].ifRange, "\"old\"") << shown(all);
         EXPECT_EQ(big[1].status, "206") << shown(all);
     }},
    // The file changed on the host between the tries: the rest of the new one would not fit the
    // first part, so the server sends it whole and the try after starts from the first byte.
    {"a changed file restarts from 0", "changed-once", {}, kAllUpdated, kRelease,
     {"downloadFile: retrying big.bin at " + kHalf + ": ",
      "downloadFile: retrying big.bin at 0: the server sent the file from its start: it changed since its first part "
      "arrived"},
     [](const std::vector<HttpRequest>& all) {
         std::vector<HttpRequest> big = requestsFor(all, "/big.bin");
         ASSERT_EQ(big.size(), 3u) << shown(all);
         EXPECT_EQ(big[1].range, "bytes=" + kHalf + "-") << shown(all);
         EXPECT_EQ(big[1].ifRange, "\"old\"") << shown(all);
         EXPECT_EQ(big[1].status, "200") << shown(all);
         EXPECT_EQ(big[2].range, "") << shown(all);
         EXPECT_EQ(big[2].status, "200") << shown(all);
     }},
    // A server that cannot resume sends the whole file to a Range, with the same validator: it
    // is said to be the server's limit, not a change of the file, and the next try is from 0.
    {"a server that cannot resume", "no-ranges", {}, kAllUpdated, kRelease,
     {"downloadFile: retrying big.bin at " + kHalf + ": ",
      "downloadFile: retrying big.bin at 0: the server sent the file from its start: it cannot resume"},
     [](const std::vector<HttpRequest>& all) {
         std::vector<HttpRequest> big = requestsFor(all, "/big.bin");
         ASSERT_EQ(big.size(), 3u) << shown(all);
         EXPECT_EQ(big[1].range, "bytes=" + kHalf + "-") << shown(all);
         EXPECT_EQ(big[1].status, "200") << shown(all);
         EXPECT_EQ(big[2].range, "") << shown(all);
     }},
    // A 206 that starts elsewhere than asked for: the same, in its own words.
    {"a range that starts elsewhere", "wrong-start", {}, kAllUpdated, kRelease,
     {"downloadFile: retrying big.bin at " + kHalf + ": ",
      "downloadFile: retrying big.bin at 0: the server sent another part of the file than asked for: it cannot "
      "resume"},
     [](const std::vector<HttpRequest>& all) {
         std::vector<HttpRequest> big = requestsFor(all, "/big.bin");
         ASSERT_EQ(big.size(), 3u) << shown(all);
         EXPECT_EQ(big[1].status, "206") << shown(all);
         EXPECT_EQ(big[2].range, "") << shown(all);
     }},
    // A 206 that names the range asked for and holds other bytes: the file fails its hash once
    // resumed, and one more try from the first byte brings the signed file.
    {"a range whose bytes are not the file's", "wrong-body", {}, kAllUpdated, kRelease,
     {"downloadFile: retrying big.bin at " + kHalf + ": ",
      "downloadFile: retrying big.bin at 0: not what the manifest signed once resumed"},
     [](const std::vector<HttpRequest>& all) {
         std::vector<HttpRequest> big = requestsFor(all, "/big.bin");
         ASSERT_EQ(big.size(), 3u) << shown(all);
         EXPECT_EQ(big[1].status, "206") << shown(all);
         EXPECT_EQ(big[2].range, "") << shown(all);
         EXPECT_EQ(big[2].status, "200") << shown(all);
     }},
    // More bytes than signed: cut off, an error of each file, every old copy kept.
    {"a body longer than signed", "oversize", {}, kIncomplete, kOlder,
     {"big.bin: more bytes arrived than expected (" + std::to_string(kBigSize) + ")",
      "docs/note.txt: more bytes arrived than expected (7)", "docs/other.txt: more bytes arrived than expected (8)"},
     nullptr},
    // Refusing statuses are errors of their files, one line each.
    {"404, 403 and 503", "status", {"--status", "/big.bin=404", "--status", "/docs/note.txt=403", "--status",
                                     "/docs/other.txt=503"},
     kIncomplete, kOlder,
     {"big.bin: HTTP 404: the server has no such file", "docs/note.txt: HTTP 403: the server refuses to send it",
      "docs/other.txt: HTTP 503: the server failed"},
     nullptr},
    // A 304 to a request that named no copy: no redirect, and no copy to keep; the files that did
    // arrive wait for a release that arrives whole.
    {"a 304 to a plain request", "status", {"--status", "/big.bin=304"}, kIncomplete, kOlder,
     {"big.bin: HTTP 304: \"not modified\", though no copy held here was named"}, nullptr},
    // A redirect from https:// to http:// is not followed: nothing would protect what came back.
    {"a redirect to http:// refused", "redirect-http", {}, kIncomplete, kOlder,
     {"big.bin: a redirect to http://127.0.0.1:", "docs/note.txt: a redirect to http://127.0.0.1:"},
     [](const std::vector<HttpRequest>& all) {
         EXPECT_EQ(requestsFor(all, "/big.bin").size(), 1u) << shown(all);
     }},
    // A manifest that comes gzip-compressed is taken as the text it decodes to, its signature
    // checked over that text.
    {"a manifest sent gzip-compressed", "gzip-manifest", {}, kAllUpdated, kRelease,
     {"downloadThread: manifest version 4 verified"}, nullptr},
    // A compressed manifest whose bytes were changed on the way, or cut short, does not decode to
    // the signed text: refused, nothing written.
    {"a compressed manifest with a byte changed", "gzip-corrupt", {}, kIncomplete, kOlder,
     {"downloadThread: manifest refused: "}, nullptr},
    {"a compressed manifest cut short", "gzip-cut", {}, kIncomplete, kOlder,
     {"downloadThread: manifest refused: "}, nullptr},
};

TEST(HttpsSource, FaultsOfTheHost) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        TempDir remote, prog;
        for (const auto& [path, content] : kRelease) put(remote / path, content);
        publishManifest(remote.path(), 4);
        for (const auto& [path, content] : kOlder) put(prog / path, content);
        HttpServer server(HttpServerKind::Fault, remote.path(), c.scenario, c.extraArgs);
        ASSERT_TRUE(server.ok()) << server.errorText();
        EngineRun run(prog.path(), server.url());
        run.config.publisherKey = fixtureKey("test");
        run.config.source.caFile = testCaFile();
        run.runOnce();
        std::vector<std::string> log = run.log();
        std::vector<std::string> captions = run.channel.captions();
        ASSERT_FALSE(captions.empty());
        EXPECT_EQ(captions.back(), c.caption) << joined(log);
        EXPECT_EQ(filesOf(prog.path()), c.local) << joined(log);
        for (const std::string& line : c.logHas) EXPECT_EQ(logCount(log, line), 1) << line << "\n" << joined(log);
        // No temporary is left behind, whatever the fault.
        for (const auto& entry : fs::recursive_directory_iterator(prog.path()))
            EXPECT_EQ(entry.path().filename().string().find(".upd-"), std::string::npos) << entry.path();
        if (c.requests) c.requests(server.requests());
    }
}

// A host that takes paths as keys (an object store) has no "./" to fold away: a name at the top
// that begins with "~" must be asked for as it is, or it is missing on every run.
TEST(HttpsSource, AsksForATopTildeNameAsItIs) {
    const Files release = {{"~tilde.txt", "at the top\n"}, {"docs/~deeper.txt", "below\n"}};
    TempDir remote, prog;
    for (const auto& [path, content] : release) put(remote / path, content);
    publishManifest(remote.path(), 4);
    HttpServer server(HttpServerKind::Fault, remote.path(), "literal", {});
    ASSERT_TRUE(server.ok()) << server.errorText();
    EngineRun run(prog.path(), server.url());
    run.config.publisherKey = fixtureKey("test");
    run.config.source.caFile = testCaFile();
    run.runOnce();
    std::vector<std::string> log = run.log();
    ASSERT_FALSE(run.channel.captions().empty());
    EXPECT_EQ(run.channel.captions().back(), kAllUpdated) << joined(log);
    EXPECT_EQ(filesOf(prog.path()), release) << joined(log) << shown(server.requests());
    EXPECT_EQ(requestsFor(server.requests(), "/~tilde.txt").size(), 1u) << shown(server.requests());
}

// A host that stops sending after the first 64 KiB of every try holds the file no longer than
// README promises: three tries, each cut one rate window (30 s) after its last bytes, and the
// pauses between them, under 91 s. The bound is asserted with room for a loaded machine; a rate
// clock whose windows count from the try's start lets each try run for two windows.
TEST(HttpsSource, AStallAfterAGoodStartIsCutWithinTheBound) {
    TempDir remote, prog;
    for (const auto& [path, content] : kRelease) put(remote / path, content);
    publishManifest(remote.path(), 4);
    for (const auto& [path, content] : kOlder) put(prog / path, content);
    HttpServer server(HttpServerKind::Fault, remote.path(), "stall");
    ASSERT_TRUE(server.ok()) << server.errorText();
    EngineRun run(prog.path(), server.url());
    run.config.publisherKey = fixtureKey("test");
    run.config.source.caFile = testCaFile();
    auto begun = std::chrono::steady_clock::now();
    run.runOnce();
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
    std::vector<std::string> log = run.log();
    EXPECT_LT(seconds, 100.0) << joined(log);
    ASSERT_FALSE(run.channel.captions().empty());
    EXPECT_EQ(run.channel.captions().back(), kIncomplete) << joined(log);
    // Without big.bin the release is not whole, so none of it is switched in.
    EXPECT_EQ(filesOf(prog.path()), kOlder) << joined(log);
    const std::string stalled = "less than 1 KiB/s over 30 s (0 bytes)";
    EXPECT_EQ(logCount(log, "downloadFile: retrying big.bin at 65536: " + stalled), 1) << joined(log);
    EXPECT_EQ(logCount(log, "downloadFile: retrying big.bin at 131072: " + stalled), 1) << joined(log);
    EXPECT_EQ(logCount(log, "big.bin: " + stalled), 1) << joined(log);
    EXPECT_EQ(requestsFor(server.requests(), "/big.bin").size(), 3u) << shown(server.requests());
}

}  // namespace

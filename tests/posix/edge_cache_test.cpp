// Signed releases through a real caching edge (nginx's proxy cache in front of a plain nginx
// origin, every object kept an hour and the manifest a second) and across mirrors, one of them
// an FTP server that breaks files off half-way. After every run the program directory holds
// exactly one release: no file of another, nothing half written. Releases go up as a publisher
// copies them, times kept (rsync -a), from directories the real upd-manifest wrote one after
// another before the row began; some are published by content (--objects), with both entry
// points.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/log_texts.h"
#include "support/engine_run.h"
#include "support/ftp_server.h"
#include "support/http_server.h"
#include "support/publishing.h"
#include "support/temp_dir.h"
#include "trust/manifest.h"

namespace {

namespace fs = std::filesystem;
using Files = std::map<std::string, std::string>;

std::string bytesLike(std::size_t size, char seed) {
    std::string text(size, '\0');
    for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + (i * 7 + seed) % 26);
    return text;
}

// Release 2 changes two files (one keeps its size) and adds one. Release 3 changes one file of
// release 1 and keeps its size: its manifest is as long as release 1's.
const Files kOne{{"app.bin", bytesLike(40000, 1)}, {"data/table.txt", "table one"}, {"readme.txt", "readme"}};
const Files kTwo{{"app.bin", bytesLike(40000, 2)},
                 {"data/table.txt", "table two, longer"},
                 {"readme.txt", "readme"},
                 {"new.txt", "new in two"}};
const Files kThree{{"app.bin", bytesLike(40000, 3)}, {"data/table.txt", "table one"}, {"readme.txt", "readme"}};
constexpr int kReleases = 3;

const Files& releaseFiles(int version) {
    return version == 1 ? kOne : version == 2 ? kTwo : kThree;
}

// What a publisher puts on a server, and in which order.
enum class Upload {
    None,
    All,        // files first, then the manifest and its signature
    EntryOnly,  // the manifest and its signature alone: the files not there yet
    FilesOnly,  // the files alone, after the manifest went up
    Corrupt,    // all, then app.bin overwritten with other bytes of its size
};

// Either entry point, its manifest or its signature.
bool isEntryPoint(const fs::path& path) {
    return path.filename().string().rfind("upd-manifest", 0) == 0;
}

// Each release of a row as the publisher made it: the real tool, then minisign for each entry
// point, one release after another as fast as the tool allows. With `objects` by content.
struct Staged {
    TempDir dirs[kReleases];

    explicit Staged(bool objects) {
        for (int version = 1; version <= kReleases; ++version) {
            const TempDir& staging = dirs[version - 1];
            for (const auto& [path, content] : releaseFiles(version)) {
                fs::create_directories(fs::path(staging / path).parent_path());
                writeFile(staging / path, content);
            }
            if (!objects) {
                publishManifest(staging.path(), version);
                continue;
            }
            EXPECT_EQ(runManifestTool(staging.path(), version, "", "", {"--objects"}), 0);
            for (const char* entry : {MANIFEST_NAME, OBJECTS_MANIFEST_NAME})
                writeFile(staging / (std::string(entry) + ".minisig"),
                          minisignSignature(readFile(staging / entry), "test", entry));
        }
    }
    const TempDir& of(int version) const { return dirs[version - 1]; }
};

// Release `version` copied from `staged` to `root` as `upload` says, each file with its time.
void upload(const Staged& staged, const std::string& root, int version, Upload how) {
    if (how == Upload::None) return;
    const TempDir& staging = staged.of(version);
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(staging.path())) {
        if (!entry.is_regular_file()) continue;
        bool entryPoint = isEntryPoint(entry.path());
        if ((how == Upload::EntryOnly && !entryPoint) || (how == Upload::FilesOnly && entryPoint)) continue;
        fs::path target = fs::path(root) / fs::relative(entry.path(), staging.path());
        fs::create_directories(target.parent_path());
        fs::copy_file(entry.path(), target, fs::copy_options::overwrite_existing);
        fs::last_write_time(target, fs::last_write_time(entry.path()));
    }
    if (how == Upload::Corrupt) writeFile(root + "/app.bin", bytesLike(40000, 9));
}

// Whether `prog` holds exactly release `version`: each of its files as signed, no file of the
// other release that this one lacks.
void expectRelease(const std::string& prog, int version) {
    for (int v = 1; v <= kReleases; ++v) {
        for (const auto& [path, content] : releaseFiles(v)) {
            auto wanted = releaseFiles(version).find(path);
            bool there = fs::exists(prog + "/" + path);
            if (wanted == releaseFiles(version).end()) {
                EXPECT_FALSE(there) << path << " is not in release " << version;
            } else {
                ASSERT_TRUE(there) << path << " is missing";
                EXPECT_TRUE(readFile(prog + "/" + path) == wanted->second) << path << " is not release " << version;
            }
        }
    }
}

enum class Layout {
    Edge,                  // the base URL is the edge
    EdgeSignatureCached,   // the same, the signature kept an hour like any object
    EdgeThenOrigin,        // the edge of origin A first, origin B as its mirror
    Varnish,               // varnish as the edge, in front of nginx
    FtpCutThenFtp,         // an FTP server breaking files off half-way first, a sound one as its mirror
};

// The servers of a row: A is what the base URL reaches (through the edge where there is one), B
// the mirror.
struct Servers {
    TempDir rootA, rootB, edgeRoot;
    std::unique_ptr<HttpServer> originA, originB, edge;
    std::unique_ptr<FtpServer> ftpA, ftpB;
    std::string base;
    std::vector<std::string> mirrors;

    explicit Servers(Layout layout) {
        if (layout == Layout::FtpCutThenFtp) {
            ftpA = std::make_unique<FtpServer>(FtpServerKind::Fault, rootA.path(), "cut-payload");
            ftpB = std::make_unique<FtpServer>(FtpServerKind::Pyftpdlib, rootB.path());
            base = ftpA->url();
            mirrors = {ftpB->url()};
            return;
        }
        originA = std::make_unique<HttpServer>(HttpServerKind::NginxPlain, rootA.path());
        std::string origin = originA->url();
        origin.pop_back();
        std::vector<std::string> args{"--cache-of", origin};
        if (layout == Layout::EdgeSignatureCached) args.insert(args.end(), {"--entry-regex", "/upd-manifest\\.txt$"});
        if (layout == Layout::Varnish) {
            edge = std::make_unique<HttpServer>(HttpServerKind::Varnish, "", "none",
                                                std::vector<std::string>{"--origin-port",
                                                                         std::to_string(originA->port())});
        } else {
            edge = std::make_unique<HttpServer>(HttpServerKind::NginxPlain, edgeRoot.path(), "none", args);
        }
        base = edge->url();
        if (layout == Layout::EdgeThenOrigin) {
            originB = std::make_unique<HttpServer>(HttpServerKind::NginxPlain, rootB.path());
            mirrors = {originB->url()};
        }
    }
    bool ok() const {
        if (ftpA) return ftpA->ok() && ftpB->ok();
        return originA->ok() && edge->ok() && (!originB || originB->ok());
    }
};

// One step of a row: what goes up on each server, then a run of the installation.
struct Step {
    int version;
    Upload onA, onB;
    bool entryExpires;  // wait until the edge's copy of the manifest has expired
    // Another installation runs (to fill the edge), whose outcome is not checked.
    bool otherInstallation;
    const char* caption;
    int releaseAfter;  // what the installation then holds
    std::vector<std::string> logHas;
    std::vector<std::string> logLacks = {};
    int edgeRequests = -1;  // what the run asked of the edge; -1: not counted
};

struct Row {
    const char* name;
    Layout layout;
    std::vector<Step> steps;
    bool objects = false;  // published by content, with both entry points
};

const char* kClean = CAPTION_ALL_FILES_UPDATED;
const char* kIncomplete = CAPTION_UPDATE_INCOMPLETE;

const Row kRows[] = {
    {"a release after a release the edge has cached",
     Layout::Edge,
     {{1, Upload::All, Upload::None, false, false, kClean, 1, {}},
      {2, Upload::All, Upload::None, true, false, kClean, 2, {"downloadFile: retrying app.bin past any cache: "}}}},
    {"a file the edge holds corrupted",
     Layout::Edge,
     {{1, Upload::Corrupt, Upload::None, false, true, nullptr, 0, {}},
      {1, Upload::All, Upload::None, false, false, kClean, 1, {"downloadFile: retrying app.bin past any cache: "}}}},
    {"the manifest fresh and its signature stale",
     Layout::EdgeSignatureCached,
     {{1, Upload::All, Upload::None, false, false, kClean, 1, {}},
      {2, Upload::All, Upload::None, true, false, kClean, 2, {"); asking again past any cache"}}}},
    {"the manifest published before its files",
     Layout::Edge,
     {{1, Upload::All, Upload::None, false, false, kClean, 1, {}},
      // The files of release 1 are still at the plain paths: those fail their hashes, each with
      // its lines; the one no server has yet is said once for the run.
      {2, Upload::EntryOnly, Upload::None, true, false, kIncomplete, 1,
       {"downloadThread: release 2 is not fully published yet: no mirror has 1 of its files (the first: new.txt: "
        "HTTP 404: the server has no such file); staying at version 1",
        "downloadFile: retrying app.bin past any cache: "},
       {"new.txt past any cache"}},
      {2, Upload::FilesOnly, Upload::None, false, false, kClean, 2, {}}}},
    {"two mirrors at different releases",
     Layout::EdgeThenOrigin,
     {{1, Upload::All, Upload::All, false, false, kClean, 1, {}},
      // The mirror ahead is not asked while the first one serves a release whole.
      {2, Upload::None, Upload::All, true, false, kClean, 1, {}},
      {2, Upload::EntryOnly, Upload::None, true, false, kClean, 2, {"; going on with http://127.0.0.1:"}}}},
    {"varnish: a file it holds corrupted, then a release after the one it has cached",
     Layout::Varnish,
     {{1, Upload::Corrupt, Upload::None, false, true, nullptr, 0, {}},
      {1, Upload::All, Upload::None, false, false, kClean, 1, {"downloadFile: retrying app.bin past any cache: "}},
      {2, Upload::All, Upload::None, true, false, kClean, 2, {"downloadFile: retrying app.bin past any cache: "}}}},
    // By content, nothing of a release changes under an old name: no retry past the edge, and a
    // no-op is one request through it.
    {"objects: a release after a release the edge has cached, then a no-op",
     Layout::Edge,
     {{1, Upload::All, Upload::None, false, false, kClean, 1, {}},
      {2, Upload::All, Upload::None, true, false, kClean, 2, {"downloadThread: manifest version 2 verified"},
       {"past any cache"}},
      {2, Upload::None, Upload::None, true, false, kClean, 2, {"downloadThread: manifest unchanged"}, {}, 1}},
     true},
    // The objects of release 2 are not up when its entry points are: one line for the run, the
    // installation stays at release 1; once they are up, the next run brings release 2 in past the
    // 404s the edge keeps.
    {"objects: the entry points published before their objects",
     Layout::Edge,
     {{1, Upload::All, Upload::None, false, false, kClean, 1, {}},
      {2, Upload::EntryOnly, Upload::None, true, false, kIncomplete, 1,
       {"downloadThread: release 2 is not fully published yet: no mirror has 3 of its files (the first: app.bin: "
        "HTTP 404: the server has no such file); staying at version 1"},
       {"downloadFile: ", "fetchIntoBuffer: "}},
      {2, Upload::FilesOnly, Upload::None, false, false, kClean, 2, {"downloadFile: retrying app.bin past any cache: "}}},
     true},
    // The same on two mirrors, neither of which has the files yet.
    {"objects: the entry points published before their objects on both mirrors",
     Layout::EdgeThenOrigin,
     {{1, Upload::All, Upload::All, false, false, kClean, 1, {}},
      {2, Upload::EntryOnly, Upload::EntryOnly, true, false, kIncomplete, 1,
       {"downloadThread: release 2 is not fully published yet: no mirror has 3 of its files"}, {"downloadFile: "}},
      {2, Upload::FilesOnly, Upload::None, false, false, kClean, 2, {}}},
     true},
    // Release 3 made within a second of release 1, its manifest of the same size: a validator of
    // time and size would be the same, and the edge would answer "not modified" with release 1.
    {"a release made right after the one the edge has cached, its manifest of the same size",
     Layout::Edge,
     {{1, Upload::All, Upload::None, false, false, kClean, 1, {}},
      {3, Upload::All, Upload::None, true, false, kClean, 3, {"downloadThread: manifest version 3 verified"}}}},
    {"an FTP mirror that breaks files off half-way",
     Layout::FtpCutThenFtp,
     {{1, Upload::All, Upload::All, false, false, kClean, 1, {"downloadFile: app.bin: transfer failed: "}},
      {2, Upload::All, Upload::All, false, false, kClean, 2, {"; going on with ftp://127.0.0.1:"}}}},
};

struct Ran {
    std::string caption;
    std::vector<std::string> log;
    int errors = 0;
};

Ran runOnce(const std::string& prog, const Servers& servers) {
    EngineRun run(prog, servers.base);
    run.config.publisherKey = fixtureKey("test");
    run.config.mirrors = servers.mirrors;
    run.runOnce();
    Ran ran;
    std::vector<std::string> captions = run.channel.captions();
    if (!captions.empty()) ran.caption = captions.back();
    ran.log = run.log();
    ran.errors = run.errors();
    return ran;
}

std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    return text;
}

bool logHolds(const std::vector<std::string>& log, const std::string& text) {
    for (const std::string& line : log)
        if (line.find(text) != std::string::npos) return true;
    return false;
}

TEST(EdgeCache, EachRunEndsAtExactlyOneRelease) {
    for (const Row& row : kRows) {
        SCOPED_TRACE(std::string("row \"") + row.name + "\"");
        // From the start of a second, so that releases made in one second would share it.
        for (int wait = 0; wait < 100 && std::chrono::system_clock::now().time_since_epoch() %
                                                 std::chrono::seconds(1) > std::chrono::milliseconds(100);
             ++wait)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const Staged staged(row.objects);
        Servers servers(row.layout);
        ASSERT_TRUE(servers.ok());
        TempDir prog, other;
        for (std::size_t i = 0; i < row.steps.size(); ++i) {
            const Step& step = row.steps[i];
            SCOPED_TRACE("step " + std::to_string(i + 1));
            upload(staged, servers.rootA.path(), step.version, step.onA);
            upload(staged, servers.rootB.path(), step.version, step.onB);
            // The edge keeps the manifest a second, counted in whole seconds of its clock.
            if (step.entryExpires) std::this_thread::sleep_for(std::chrono::milliseconds(2100));
            if (step.otherInstallation) {
                runOnce(other.path(), servers);
                continue;
            }
            const std::size_t asked = step.edgeRequests < 0 ? 0 : servers.edge->requests().size();
            Ran ran = runOnce(prog.path(), servers);
            if (step.edgeRequests >= 0) {
                EXPECT_EQ(servers.edge->requests().size() - asked, static_cast<std::size_t>(step.edgeRequests));
            }
            SCOPED_TRACE("the run's log:\n" + joined(ran.log));
            EXPECT_EQ(ran.caption, step.caption);
            EXPECT_EQ(ran.errors == 0, step.caption == kClean);
            expectRelease(prog.path(), step.releaseAfter);
            for (const std::string& text : step.logHas) EXPECT_TRUE(logHolds(ran.log, text)) << text;
            for (const std::string& text : step.logLacks) EXPECT_FALSE(logHolds(ran.log, text)) << text;
        }
    }
}

}  // namespace

// Updates from a local copy of the release (a USB stick, a share) before the network: releases
// published with the real upd-manifest --objects and minisign, the stick written by the real
// upd-manifest --bundle, the network the real nginx over HTTPS, whose access log says what crossed
// it. One table; each row says why it is there.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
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

using Files = std::map<std::string, std::string>;

const Files kFirst = {{"readme.txt", "hello\n"},
                      {"data/big.bin", pattern(300000, 1)},
                      {"docs/a b.txt", pattern(3000, 2)},
                      {"docs/same.txt", "the same in both\n"}};
const Files kSecond = [] {
    Files files = kFirst;
    files["data/big.bin"] = pattern(300000, 3);
    files["new/added.bin"] = pattern(5000, 4);
    return files;
}();

const Files& releaseFiles(int version) {
    return version == 1 ? kFirst : kSecond;
}

struct Case {
    const char* name;
    int network;     // the release the server holds: 1 or 2
    int stick;       // the release bundled on the stick; 0: no stick in the drive
    int before;      // a run from the network alone at this release before (its floor); 0: none
    // Files the program lost after the run before, so that the stick has something to serve.
    std::vector<std::string> lost;
    // An object on the stick whose bytes are not its file's (same size): the file named.
    const char* corrupt;
    bool offline;    // the server is stopped before the run: the network cannot be reached
    int expected;    // the release the program holds afterwards
    // Files that must come from the network (by their objects), besides the entry point; every
    // other file of the release comes from the stick.
    std::set<std::string> fromNetwork;
    const char* logged;  // a line (part of one) the run must log
};

const Case kCases[] = {
    // The stick holds the network's release: nothing but the entry point crosses the network.
    {"a whole update from the stick", 2, 2, 0, {}, nullptr, false, 2, {}, "came from the local copy"},
    // The newest verified manifest serves, wherever it lies: the network holds an older release.
    {"the stick newer than the network", 1, 2, 0, {}, nullptr, false, 2, {},
     "holds version 2, newer than the network's 1; taking it"},
    // Content that did not change between the releases is still on the stick under its hash.
    {"a stale stick: what did not change from it, the rest from the network", 2, 1, 0, {}, nullptr, false, 2,
     {"data/big.bin", "new/added.bin"}, "came from the local copy"},
    // A file read from the stick is judged like a fetched one; the network's copy mends it.
    {"a corrupt file on the stick", 2, 2, 0, {}, "docs/a b.txt", false, 2, {"docs/a b.txt"},
     "in the local copy"},
    // The stick's manifest is older than the version applied here: refused, the network's serves,
    // and the stick's files whose hashes the network's manifest signs still come from it.
    {"a stick older than the version floor", 2, 1, 2, {"readme.txt", "docs/same.txt"}, nullptr, false, 2, {},
     "copy STICK refused: version 1 is older than version 2"},
    // No stick: one line, and the network serves everything.
    {"no stick in the drive", 2, 0, 0, {}, nullptr, false, 2,
     {"readme.txt", "data/big.bin", "docs/a b.txt", "docs/same.txt", "new/added.bin"}, "is not there; going on"},
    // A machine off the network updates from the stick alone.
    {"off the network", 2, 2, 0, {}, nullptr, true, 2, {}, "no manifest from the network"},
};

struct Scene {
    TempDir remote, prog, work;
};

// Lays out release `version` in work/r<version> and publishes it as the publisher does: objects,
// manifest, signature.
std::string publish(Scene& s, int version) {
    const std::string dir = s.work / ("r" + std::to_string(version));
    for (const auto& [path, content] : releaseFiles(version)) {
        fs::create_directories(fs::path(dir + "/" + path).parent_path());
        writeFile(dir + "/" + path, content);
    }
    EXPECT_EQ(runManifestTool(dir, version, "", "", {"--objects"}), 0);
    // Both entry points, each signed under its own name.
    writeFile(dir + "/" + MANIFEST_SIGNATURE_NAME, minisignSignature(readFile(dir + "/" + MANIFEST_NAME), "test"));
    writeFile(dir + "/" + OBJECTS_MANIFEST_SIGNATURE_NAME,
              minisignSignature(readFile(dir + "/" + OBJECTS_MANIFEST_NAME), "test", OBJECTS_MANIFEST_NAME));
    return dir;
}

// What the server holds: the objects and the entry point of `release`, nothing else.
void serve(Scene& s, const std::string& release, int version) {
    fs::remove_all(s.remote.path() + "/" + OBJECTS_DIR_NAME);
    fs::copy(release + "/" + OBJECTS_DIR_NAME, s.remote.path() + "/" + OBJECTS_DIR_NAME, fs::copy_options::recursive);
    for (const char* name : {MANIFEST_NAME, MANIFEST_SIGNATURE_NAME, OBJECTS_MANIFEST_NAME, OBJECTS_MANIFEST_SIGNATURE_NAME})
        fs::copy_file(release + "/" + name, s.remote.path() + "/" + name, fs::copy_options::overwrite_existing);
    // nginx's validator is the time and the size: each release's manifest a time of its own.
    for (const char* name : {MANIFEST_NAME, OBJECTS_MANIFEST_NAME}) {
        const fs::path manifest = s.remote.path() + "/" + name;
        fs::last_write_time(manifest, fs::last_write_time(manifest) + std::chrono::seconds(10 * version));
    }
}

Files programFiles(const Scene& s) {
    Files files;
    for (const auto& entry : fs::recursive_directory_iterator(s.prog.path())) {
        std::string relative = fs::relative(entry.path(), s.prog.path()).string();
        if (entry.is_regular_file() && relative.rfind("debug.log", 0) != 0 && relative.rfind("upd-", 0) != 0)
            files[relative] = readFile(entry.path().string());
    }
    return files;
}

std::string shown(const std::vector<HttpRequest>& requests) {
    std::string text;
    for (const HttpRequest& r : requests) text += r.method + " " + r.uri + " " + r.status + "\n";
    return text;
}

std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    return text;
}

// The URIs of the objects of `paths` as the manifest of `release` signs them.
std::set<std::string> objectUris(const std::string& release, const std::set<std::string>& paths) {
    ManifestParse parsed = parseManifest(readFile(release + "/" + MANIFEST_NAME));
    EXPECT_TRUE(parsed.manifest.has_value()) << parsed.problem;
    std::set<std::string> uris;
    if (!parsed.manifest) return uris;
    for (const std::string& path : paths) uris.insert("/" + objectPath(parsed.manifest->files.at(path).hash));
    return uris;
}

// Makes the stick's object of `path` hold other bytes of the same size.
void corruptOnStick(const std::string& stick, const std::string& release, const std::string& path) {
    const std::string object = stick + *objectUris(release, {path}).begin();
    std::string bytes = readFile(object);
    ASSERT_FALSE(bytes.empty());
    bytes[bytes.size() / 2] ^= 0x20;
    writeFile(object, bytes);
}

// What one run of the engine made, with the stick (none: "") before the network at `url`.
struct Outcome {
    std::vector<std::string> log;
    int errors = -1;
    std::string caption;  // the last one
};

Outcome runWithStick(const std::string& url, const Scene& s, const std::string& stick) {
    EngineRun run(s.prog.path(), url);
    run.config.publisherKey = fixtureKey("test");
    run.config.source.caFile = testCaFile();
    if (!stick.empty()) run.config.localCopies = {stick + "/"};
    run.runOnce();
    Outcome outcome{run.log(), run.errors(), ""};
    std::vector<std::string> captions = run.channel.captions();
    if (!captions.empty()) outcome.caption = captions.back();
    return outcome;
}

bool isEntryPoint(const HttpRequest& r) {
    for (const char* name : {MANIFEST_NAME, MANIFEST_SIGNATURE_NAME, OBJECTS_MANIFEST_NAME, OBJECTS_MANIFEST_SIGNATURE_NAME})
        if (r.uri == std::string("/") + name) return true;
    return false;
}

TEST(LocalCopy, ObjectsComeFromTheStickAndTheRestFromTheNetwork) {
    if (!HttpServer::available(HttpServerKind::Nginx)) GTEST_SKIP() << "nginx is not installed";
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        Scene s;
        const std::string first = publish(s, 1);
        const std::string second = publish(s, 2);
        const std::string& networkRelease = c.network == 1 ? first : second;
        serve(s, networkRelease, c.network);
        HttpServer server(HttpServerKind::Nginx, s.remote.path());
        ASSERT_TRUE(server.ok()) << server.errorText();
        if (c.before != 0) {
            Outcome earlier = runWithStick(server.url(), s, "");
            ASSERT_EQ(earlier.caption, kAllUpdated) << joined(earlier.log);
            for (const std::string& path : c.lost) fs::remove(s.prog.path() + "/" + path);
        }
        const std::string stick = s.work / (c.stick == 0 ? "no-stick" : "stick");
        if (c.stick != 0) {
            ASSERT_EQ(bundleRelease(c.stick == 1 ? first : second, stick), 0);
            if (c.corrupt != nullptr) corruptOnStick(stick, c.stick == 1 ? first : second, c.corrupt);
        }
        // Off the network the run is made against the server's port, where nothing answers now.
        if (c.offline) server.stop();
        const std::size_t before = c.offline ? 0 : server.requests().size();
        const Outcome outcome = runWithStick(server.url(), s, stick);
        std::vector<HttpRequest> asked;
        if (!c.offline) {
            std::vector<HttpRequest> all = server.requests();
            asked.assign(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
        }
        const std::vector<std::string>& log = outcome.log;
        const int errors = outcome.errors;
        const std::string& caption = outcome.caption;
        const std::string text = joined(log);
        EXPECT_EQ(errors, 0) << text;
        EXPECT_EQ(caption, kAllUpdated) << text;
        EXPECT_EQ(programFiles(s), releaseFiles(c.expected)) << text;
        std::string logged = c.logged;
        if (logged.find("STICK") != std::string::npos) logged.replace(logged.find("STICK"), 5, stick + "/");
        EXPECT_NE(text.find(logged), std::string::npos) << "no line with \"" << logged << "\":\n" << text;
        // What crossed the network: the entry point, and the objects of exactly the files named.
        const std::set<std::string> wanted = objectUris(second, c.fromNetwork);
        std::set<std::string> fetched;
        for (const HttpRequest& r : asked) {
            if (isEntryPoint(r)) continue;
            EXPECT_EQ(wanted.count(r.uri), 1u) << "asked the network for " << r.uri << "\n" << shown(asked) << text;
            fetched.insert(r.uri);
        }
        EXPECT_EQ(fetched, wanted) << shown(asked) << text;
        if (!c.offline) {
            EXPECT_TRUE(std::any_of(asked.begin(), asked.end(), isEntryPoint)) << shown(asked);
        }
    }
}

}  // namespace

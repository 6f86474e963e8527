// A release whose files lie by their object names: published with the real upd-manifest
// --objects and minisign, served by the real nginx over HTTPS, and what the program asks for,
// read from nginx's access log. One table of releases one after another; each row says why. A
// tree published with --objects has two entry points, the plain one for programs that read no
// objects and the objects' one: a program asks first for the one its last release came by.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include "app/post_install_check.h"
#include "support/engine_run.h"
#include "support/ftp_server.h"
#include "support/http_server.h"
#include "support/publishing.h"
#include "support/temp_dir.h"
#include "trust/file_hash.h"
#include "trust/manifest.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kAllUpdated = "All files updated";

using Files = std::map<std::string, std::string>;

struct Scene {
    TempDir remote, prog, work;
};

// Text that compresses, and a patch of it smaller still: one word changed in the middle.
std::string words(std::size_t size, unsigned seed) {
    static const char* const kWords[] = {"object ", "name ", "hash ", "edge ", "cache ", "release\n"};
    std::string text;
    unsigned state = seed;
    while (text.size() < size) {
        state = state * 1103515245u + 12345u;
        text += kWords[(state >> 16) % 6];
    }
    text.resize(size);
    return text;
}

const std::string kBig = words(200000, 7);
// With the script that runs at Exit only when the kept manifest's signature holds, for whichever
// entry point the manifest came by.
const Files kFirst = {{"readme.txt", "hello\n"},
                      {"data/big.txt", kBig},
                      {"docs/a b.txt", words(3000, 2)},
                      {"postinstall.bat", "echo installed\n"}};
const Files kSecond = [] {
    Files files = kFirst;
    files["data/big.txt"].replace(100000, 6, "OBJECT");
    files["new/added.bin"] = pattern(5000, 9);
    return files;
}();

struct Release {
    const Files* files;
    std::vector<std::string> options;  // of upd-manifest
    bool plainPaths = true;  // false: only upd-objects/ and the entry points are left on the host
};

enum class Expect {
    ObjectsOnly,  // every request is the manifest, its signature, or an object the manifest names
    PlainOnly,    // no request is below upd-objects/
    ManifestOnly, // one request: the manifest of `entry`, answered 304
};

struct Case {
    const char* name;
    std::vector<Release> releases;  // versions 1, 2, ...; one run after each, then one more if `again`
    bool again;
    Expect expect;
    const char* entry;          // the entry point the last run took
    const char* firstLine;      // of that entry point
    bool patchAsked = false;    // the last run fetched a patch of data/big.txt
    // Of the plain entry point, what a program that reads no objects takes; nullptr: none there.
    const char* plainFirstLine = nullptr;
};

const std::vector<std::string> kObjects = {"--objects", "--compress"};
const char* const kObjectsEntry = OBJECTS_MANIFEST_NAME;
const char* const kPlainEntry = MANIFEST_NAME;

const Case kCases[] = {
    // A program with no release yet takes the objects' entry point; the plain one stays beside
    // it, in the format a program that reads no objects takes.
    {"objects, a first run", {{&kFirst, kObjects}}, false, Expect::ObjectsOnly, kObjectsEntry, "upd-manifest 4", false,
     "upd-manifest 2"},
    // What the program had comes by its patch, and the host keeps nothing at the plain paths.
    {"objects only, a release after a release",
     {{&kFirst, kObjects}, {&kSecond, {"--objects-only", "--previous", "PREVIOUS"}, false}},
     false, Expect::ObjectsOnly, kObjectsEntry, "upd-manifest 4", true},
    // The plain entry point it came by is gone: the objects' one, asked for next, serves.
    {"plain paths, then objects only", {{&kFirst, {"--compress"}}, {&kSecond, {"--objects-only", "--compress"}, false}},
     false, Expect::ObjectsOnly, kObjectsEntry, "upd-manifest 4"},
    // A manifest of an earlier format names no object: the plain paths, as before.
    {"an earlier format beside objects of an earlier release", {{&kFirst, kObjects}, {&kSecond, {"--compress"}}},
     false, Expect::PlainOnly, kPlainEntry, "upd-manifest 2", false, "upd-manifest 2"},
    {"a no-op with objects", {{&kFirst, kObjects}}, true, Expect::ManifestOnly, kObjectsEntry, "upd-manifest 4", false,
     "upd-manifest 2"},
    // A program whose release came by the plain entry point keeps to it on a tree published with
    // objects: its release by the plain paths, and a no-op of one request there.
    {"a plain release, then a release with objects",
     {{&kFirst, {"--compress"}}, {&kSecond, {"--objects", "--previous", "PREVIOUS"}}}, false, Expect::PlainOnly,
     kPlainEntry, "upd-manifest 2", false, "upd-manifest 2"},
    {"a plain release, then a release with objects, then a no-op",
     {{&kFirst, {"--compress"}}, {&kSecond, {"--objects", "--previous", "PREVIOUS"}}}, true, Expect::ManifestOnly,
     kPlainEntry, "upd-manifest 2", false, "upd-manifest 2"},
};

void publish(Scene& s, const Release& release, std::int64_t version) {
    if (version > 1) {
        // The release before, as the publisher keeps it, to patch from.
        fs::remove_all(s.work / "previous");
        fs::create_directories(s.work / "previous");
        for (const auto& entry : fs::directory_iterator(s.remote.path()))
            if (entry.path().filename().string().rfind("upd-", 0) != 0)
                fs::copy(entry.path(), s.work / "previous" / entry.path().filename(), fs::copy_options::recursive);
    }
    for (const auto& entry : fs::directory_iterator(s.remote.path()))
        if (entry.path().filename() != OBJECTS_DIR_NAME) fs::remove_all(entry.path());
    for (const auto& [path, content] : *release.files) {
        fs::create_directories(fs::path(s.remote / path).parent_path());
        writeFile(s.remote / path, content);
    }
    std::vector<std::string> options = release.options;
    for (std::string& option : options)
        if (option == "PREVIOUS") option = s.work / "previous";
    ASSERT_EQ(runManifestTool(s.remote.path(), version, "", "", options), 0);
    // Each entry point signed, as the publisher does.
    for (const char* entry : {kPlainEntry, kObjectsEntry}) {
        const std::string manifest = s.remote / entry;
        if (fs::exists(manifest))
            writeFile(manifest + ".minisig", minisignSignature(readFile(manifest), "test", entry));
    }
    if (!release.plainPaths) {
        for (const auto& entry : fs::directory_iterator(s.remote.path())) {
            std::string name = entry.path().filename().string();
            if (name != OBJECTS_DIR_NAME && name.rfind("upd-manifest", 0) != 0) fs::remove_all(entry.path());
        }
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

// Every URI of an object the manifest names, and of the patches of data/big.txt.
struct Named {
    std::set<std::string> objects, patches;
};

Named namedObjects(const Manifest& manifest) {
    Named named;
    for (const auto& [path, file] : manifest.files) {
        named.objects.insert("/" + objectPath(file.hash));
        if (file.compressed) named.objects.insert("/" + objectPath(file.compressed->hash));
        for (const ManifestPatch& patch : file.patches) {
            named.objects.insert("/" + objectPath(patch.hash));
            if (path == "data/big.txt") named.patches.insert("/" + objectPath(patch.hash));
        }
    }
    return named;
}

bool isEntryPoint(const HttpRequest& r) {
    for (const char* name :
         {MANIFEST_NAME, MANIFEST_SIGNATURE_NAME, OBJECTS_MANIFEST_NAME, OBJECTS_MANIFEST_SIGNATURE_NAME})
        if (r.uri == std::string("/") + name) return true;
    return false;
}

void checkRequests(const Case& c, const Manifest& manifest, const std::vector<HttpRequest>& requests) {
    const Named named = namedObjects(manifest);
    int patches = 0;
    switch (c.expect) {
    case Expect::ObjectsOnly:
        EXPECT_GT(std::count_if(requests.begin(), requests.end(),
                                [&](const HttpRequest& r) { return !isEntryPoint(r); }),
                  0)
            << shown(requests);
        for (const HttpRequest& r : requests) {
            EXPECT_TRUE(isEntryPoint(r) || named.objects.count(r.uri) == 1) << r.uri << "\n" << shown(requests);
            // Only the entry point this tree lacks may be missing.
            EXPECT_EQ(r.status, r.uri == std::string("/") + kPlainEntry ? r.status : "200") << r.uri;
            patches += static_cast<int>(named.patches.count(r.uri));
        }
        break;
    case Expect::PlainOnly:
        for (const HttpRequest& r : requests)
            EXPECT_EQ(r.uri.find(OBJECTS_DIR_NAME), std::string::npos) << shown(requests);
        break;
    case Expect::ManifestOnly:
        ASSERT_EQ(requests.size(), 1u) << shown(requests);
        EXPECT_EQ(requests[0].uri, std::string("/") + c.entry);
        EXPECT_EQ(requests[0].status, "304");
        EXPECT_FALSE(requests[0].ifNoneMatch.empty());
        break;
    }
    EXPECT_EQ(patches > 0, c.patchAsked) << shown(requests);
}

// What pyftpdlib was asked to send, as nginx's log would show it: "RETR <path>" as a GET of "/<path>".
std::vector<HttpRequest> retrieved(const FtpServer& server) {
    std::vector<HttpRequest> requests;
    for (const std::string& command : server.commands())
        if (command.rfind("RETR ", 0) == 0 && command.size() > 5) {
            std::string path = command.substr(5);
            HttpRequest request;
            request.method = "RETR";
            request.uri = path.front() == '/' ? path : "/" + path;
            request.status = "200";
            requests.push_back(request);
        }
    return requests;
}

// The same table from either server; over FTP there is no validator, so no row of a no-op.
template <class Server>
void runCases(std::vector<HttpRequest> (*asked)(const Server&), std::function<std::unique_ptr<Server>(Scene&)> start) {
    for (const Case& c : kCases) {
        if (std::is_same_v<Server, FtpServer> && c.expect == Expect::ManifestOnly) continue;
        SCOPED_TRACE(c.name);
        Scene s;
        std::unique_ptr<Server> started = start(s);
        Server& server = *started;
        ASSERT_TRUE(server.ok()) << server.errorText();
        std::vector<HttpRequest> last;
        std::vector<std::string> log;
        const std::size_t runs = c.releases.size() + (c.again ? 1 : 0);
        for (std::size_t i = 0; i < runs; ++i) {
            if (i < c.releases.size()) publish(s, c.releases[i], static_cast<std::int64_t>(i + 1));
            const std::size_t before = asked(server).size();
            EngineRun run(s.prog.path(), server.url());
            run.config.publisherKey = fixtureKey("test");
            run.config.source.caFile = testCaFile();
            run.runOnce();
            EXPECT_EQ(loadAuthenticScript(fixtureKey("test")).problem, "") << "run " << i + 1;
            log = run.log();
            std::string text;
            for (const std::string& line : log) text += line + "\n";
            std::vector<std::string> captions = run.channel.captions();
            ASSERT_FALSE(captions.empty());
            ASSERT_EQ(captions.back(), kAllUpdated) << "run " << i + 1 << ":\n" << text;
            std::vector<HttpRequest> all = asked(server);
            last.assign(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
        }
        const std::string text = readFile(s.remote / c.entry);
        EXPECT_EQ(text.substr(0, text.find('\n')), c.firstLine);
        const std::string plain = fs::exists(s.remote / kPlainEntry) ? readFile(s.remote / kPlainEntry) : "";
        EXPECT_EQ(plain.substr(0, plain.find('\n')), c.plainFirstLine ? c.plainFirstLine : "");
        // The kept manifest is the one the program took.
        EXPECT_EQ(readFile(s.prog / MANIFEST_NAME), text);
        ManifestParse parsed = parseManifest(text);
        ASSERT_TRUE(parsed.manifest.has_value()) << parsed.problem;
        EXPECT_EQ(programFiles(s), *c.releases.back().files);
        checkRequests(c, *parsed.manifest, last);
    }
}

std::vector<HttpRequest> answered(const HttpServer& server) {
    return server.requests();
}

TEST(ObjectStore, FilesComeByTheirObjectNamesFromNginx) {
    if (!HttpServer::available(HttpServerKind::Nginx)) GTEST_SKIP() << "nginx is not installed";
    runCases<HttpServer>(answered, [](Scene& s) {
        return std::make_unique<HttpServer>(HttpServerKind::Nginx, s.remote.path());
    });
}

TEST(ObjectStore, FilesComeByTheirObjectNamesOverFtp) {
    runCases<FtpServer>(retrieved, [](Scene& s) {
        return std::make_unique<FtpServer>(FtpServerKind::Pyftpdlib, s.remote.path());
    });
}

}  // namespace

// A signed file comes by its cheapest way: a patch from the content the program directory holds,
// the file's compressed copy, or the file whole; a way that fails gives way to the next in the
// same run. Two releases one after the other against real servers (pyftpdlib, nginx over HTTPS),
// their variants made with the real zstd tool, and what must hold after the second run.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "support/engine_run.h"
#include "support/ftp_server.h"
#include "support/http_server.h"
#include "support/publishing.h"
#include "support/temp_dir.h"
#include "trust/file_hash.h"
#include "trust/local_index.h"
#include "trust/manifest.h"
#include "update/update_channel.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kAllUpdated = "All files updated";

using Files = std::map<std::string, std::string>;

// Text that compresses as a program's data does, the same for the same seed.
std::string textLike(std::size_t size, unsigned seed) {
    static const char* const kWords[] = {"update ", "file ", "patch ", "window ", "frame ", "release ",
                                         "signed ", "bytes ", "server\n", "client ", "tree ", "index\n"};
    std::string text;
    unsigned state = seed;
    while (text.size() < size) {
        state = state * 1103515245u + 12345u;
        text += kWords[(state >> 16) % 12];
    }
    text.resize(size);
    return text;
}

// `text` with `count` bytes from `at` on replaced, as a new build changes part of a file.
std::string changed(std::string text, std::size_t at, std::size_t count, unsigned seed) {
    text.replace(at, count, textLike(count, seed));
    return text;
}

// A patch the publisher offers: from the old content `madeFrom`, named in the manifest as
// applying to `claimedBase` (the same unless a row lies).
struct OfferedPatch {
    std::string path;
    std::string madeFrom;
    std::string claimedBase = "";
};

enum class Damage { None, Patch, Compressed, LongerPatch };

struct Release {
    std::int64_t version;
    Files files;
    bool compressedCopies = false;  // a compressed copy of every file
    std::vector<OfferedPatch> patches = {};
    // Bytes spoilt on the server after the manifest was signed, the size kept.
    Damage damage = Damage::None;
    // Variants made by the publisher's tool instead, from the release before this one.
    bool byTool = false;
};

struct Scene {
    TempDir remote, prog, work;
};

void putFile(const std::string& path, const std::string& content) {
    fs::create_directories(fs::path(path).parent_path());
    writeFile(path, content);
}

void shell(const std::string& command) {
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// Runs the zstd tool, as a publisher would, and returns the line the manifest names it with.
std::string makeVariant(const std::string& arguments, const std::string& output) {
    shell("zstd -q -f " + arguments + " -o '" + output + "'");
    std::string bytes = readFile(output);
    return std::to_string(bytes.size()) + " " + digestHex(hashBytes(bytes));
}

// Where the manifest's line of `path` ends.
std::size_t afterFileLine(const std::string& text, const std::string& path) {
    std::size_t at = text.find("  " + path + "\n");
    EXPECT_NE(at, std::string::npos) << path;
    return text.find('\n', at) + 1;
}

void spoil(const std::string& path) {
    std::string bytes = readFile(path);
    for (std::size_t at = bytes.size() / 3; at < bytes.size() / 3 + 8 && at < bytes.size(); ++at) bytes[at] ^= 0x5a;
    writeFile(path, bytes);
}

// Only what a file of this size is made with by a publisher who does not wait: the tests make
// files of 64 MiB and more.
std::string level(const std::string& content) {
    return content.size() > (4u << 20) ? "-3 --long=27" : "-19";
}

void publish(const Scene& scene, const Release& release) {
    for (const auto& entry : fs::directory_iterator(scene.remote.path())) fs::remove_all(entry.path());
    for (const auto& [path, content] : release.files) putFile(scene.remote / path, content);
    ManifestRelease signedRelease;
    signedRelease.version = release.version;
    std::vector<std::string> spoilt, longer;
    // The variants go in once the tool has written the manifest of the files, and their lines
    // after their files' lines, as the publisher's tool lays them out.
    signedRelease.edit = [&](std::string& text) {
        if (!release.compressedCopies && release.patches.empty()) return;
        text.replace(0, text.find('\n'), "upd-manifest 2");
        for (const auto& [path, content] : release.files) {
            std::string lines;
            if (release.compressedCopies) {
                std::string copy = scene.remote / compressedCopyPath(path);
                fs::create_directories(fs::path(copy).parent_path());
                lines += "zstd " + makeVariant(level(content) + " '" + (scene.remote / path) + "'", copy) + "\n";
                if (release.damage == Damage::Compressed) spoilt.push_back(copy);
            }
            for (const OfferedPatch& patch : release.patches) {
                if (patch.path != path) continue;
                const std::string& claimed = patch.claimedBase.empty() ? patch.madeFrom : patch.claimedBase;
                FileDigest base = hashBytes(claimed);
                std::string old = scene.work / "old";
                writeFile(old, patch.madeFrom);
                std::string out = scene.remote / patchPath(path, base);
                fs::create_directories(fs::path(out).parent_path());
                lines += "patch " +
                         makeVariant(level(content) + " --patch-from='" + old + "' '" + (scene.remote / path) + "'", out) +
                         " " + digestHex(base) + "\n";
                if (release.damage == Damage::Patch) spoilt.push_back(out);
                if (release.damage == Damage::LongerPatch) longer.push_back(out);
            }
            text.insert(afterFileLine(text, path), lines);
        }
    };
    if (release.byTool) {
        signedRelease.edit = nullptr;
        signedRelease.compress = true;
        signedRelease.previous = {scene.work / ("release" + std::to_string(release.version - 1))};
    }
    publishRelease(scene.remote.path(), signedRelease);
    for (const std::string& path : spoilt) spoil(path);
    for (const std::string& path : longer) writeFile(path, readFile(path) + textLike(100000, 12));
    // Kept as the publisher keeps it, for the tool's patches from it.
    for (const auto& [path, content] : release.files)
        putFile(scene.work / ("release" + std::to_string(release.version) + "/" + path), content);
}

// What the server sent in a run: each file's path below the top with how often it was asked
// for and how many bytes of it went out (nginx only; FTP's log has no byte counts).
struct Served {
    std::map<std::string, int> fetches;
    std::map<std::string, long long> bytes;
};

class Server {
public:
    virtual ~Server() = default;
    virtual bool ok() const = 0;
    virtual std::string url() const = 0;
    virtual bool countsBytes() const = 0;
    // What it served since the last call.
    virtual Served served() = 0;
    virtual void configure(RunConfig&) const {}
};

class Ftp : public Server {
public:
    explicit Ftp(const std::string& root) : server_(FtpServerKind::Pyftpdlib, root) {}
    bool ok() const override { return server_.ok(); }
    std::string url() const override { return server_.url(); }
    bool countsBytes() const override { return false; }
    Served served() override {
        std::vector<std::string> commands = server_.commands();
        Served out;
        for (std::size_t i = seen_; i < commands.size(); ++i) {
            const std::string& c = commands[i];
            if (c.rfind("RETR ", 0) != 0) continue;
            // A file goes with its whole path from the server's top.
            std::string path = c.substr(5);
            while (!path.empty() && path[0] == '/') path.erase(0, 1);
            ++out.fetches[path];
        }
        seen_ = commands.size();
        return out;
    }

private:
    FtpServer server_;
    std::size_t seen_ = 0;
};

class Https : public Server {
public:
    explicit Https(const std::string& root) : server_(HttpServerKind::Nginx, root) {}
    bool ok() const override { return server_.ok(); }
    std::string url() const override { return server_.url(); }
    bool countsBytes() const override { return true; }
    void configure(RunConfig& config) const override { config.source.caFile = testCaFile(); }
    Served served() override {
        std::vector<HttpRequest> requests = server_.requests();
        Served out;
        for (std::size_t i = seen_; i < requests.size(); ++i) {
            // A try past any cache asks for the same file with a query of its own.
            std::string uri = requests[i].uri;
            std::string path = uri.substr(1, uri.find('?') == std::string::npos ? std::string::npos : uri.find('?') - 1);
            ++out.fetches[path];
            out.bytes[path] += std::atoll(requests[i].bodyBytes.c_str());
        }
        seen_ = requests.size();
        return out;
    }

private:
    HttpServer server_;
    std::size_t seen_ = 0;
};

struct RunResult {
    std::string caption;
    std::vector<std::string> log;
    int errors = 0;
    Served served;
    std::int64_t total = 0;       // the first PROGRESS_TOTAL: the survey's
    std::int64_t barBytes = 0;    // every PROGRESS_BYTES
};

RunResult runOnce(const Scene& scene, Server& server) {
    server.served();
    EngineRun run(scene.prog.path(), server.url());
    run.config.publisherKey = fixtureKey("test");
    server.configure(run.config);
    run.runOnce();
    RunResult result;
    std::vector<std::string> captions = run.channel.captions();
    if (!captions.empty()) result.caption = captions.back();
    result.log = run.log();
    result.errors = run.errors();
    result.served = server.served();
    for (const RecordedNotice& n : run.channel.notices()) {
        if (n.code == PROGRESS_TOTAL && result.total == 0) result.total = n.value;
        if (n.code == PROGRESS_BYTES) result.barBytes += n.value;
    }
    return result;
}

int linesWith(const std::vector<std::string>& log, const std::string& text) {
    return static_cast<int>(
        std::count_if(log.begin(), log.end(), [&](const std::string& line) { return line.find(text) != std::string::npos; }));
}

std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    return text;
}

Files programFiles(const Scene& scene) {
    Files files;
    for (const auto& entry : fs::recursive_directory_iterator(scene.prog.path())) {
        if (!entry.is_regular_file()) continue;
        std::string relative = fs::relative(entry.path(), scene.prog.path()).string();
        // The log, and the one of the start before kept beside it, are no files of the tree.
        if (relative.rfind("debug.log", 0) == 0 || relative.rfind("upd-", 0) == 0) continue;
        files[relative] = readFile(entry.path().string());
    }
    return files;
}

// A gzip-compressed tar archive of `members`, made with the real tar.
std::string archiveOf(const Scene& scene, const Files& members) {
    std::string dir = scene.work / "archive";
    fs::remove_all(dir);
    for (const auto& [path, content] : members) putFile(dir + "/" + path, content);
    std::string out = scene.work / "pack.tgz";
    shell("tar -czf '" + out + "' -C '" + dir + "' --mtime=2026-01-01 --owner=0 --group=0 --numeric-owner " +
          "--mode=u=rw,go=r --sort=name .");
    return readFile(out);
}

// The path on the server of what a way fetches.
std::string patchOf(const std::string& path, const std::string& base) {
    return patchPath(path, hashBytes(base));
}

struct Expected {
    // Fetches of each path on the server in the second run; a path not named here must not be
    // fetched at all, but for the manifest and its signature. A way that arrives wrong is asked
    // for once more past any cache before the next way: it counts twice.
    std::map<std::string, int> fetches;
    // Lines the log must hold exactly once.
    std::vector<std::string> logOnce;
    // Lines naming a way that failed.
    int fallbacks = 0;
    // Whether every byte went as planned, so that the server sent exactly the fetched files.
    bool exact = true;
};

struct Case {
    const char* name;
    std::function<Release(const Scene&)> first, second;
    std::function<void(const Scene&)> between;  // what happens to the program directory between the runs
    std::function<Files(const Scene&)> local;   // the program directory after the second run
    std::function<Expected(const Scene&)> expected;
};

// The releases most rows share: one file that changed, one that did not.
const std::string kAppV1 = textLike(300 * 1024, 1);
const std::string kAppV2 = changed(kAppV1, 150 * 1024, 2000, 2);
const std::string kReadme = textLike(5000, 3);

Release releaseOne(const Scene&) {
    return {1, {{"bin/app.bin", kAppV1}, {"readme.txt", kReadme}}};
}

Release releaseTwo(std::vector<OfferedPatch> patches, Damage damage = Damage::None) {
    return {2, {{"bin/app.bin", kAppV2}, {"readme.txt", kReadme}}, true, std::move(patches), damage};
}

Files localTwo(const Scene&) {
    return {{"bin/app.bin", kAppV2}, {"readme.txt", kReadme}};
}

const std::string kApp = "bin/app.bin";
const std::string kAppZst = compressedCopyPath("bin/app.bin");

// Big files, past the size where patches serve: 64 MiB and one byte.
const std::string& bigV1() {
    static const std::string text = [] {
        std::string block = textLike(1 << 20, 7);
        std::string whole;
        whole.reserve((64u << 20) + 1);
        for (int i = 0; i < 64; ++i) whole += block;
        return whole + "x";
    }();
    return text;
}

const std::string& bigV2() {
    static const std::string text = changed(bigV1(), 32u << 20, 4096, 8);
    return text;
}

const Case kCases[] = {
    {"a changed file comes as its patch, and only the patch's bytes are sent",
     releaseOne, [](const Scene&) { return releaseTwo({{kApp, kAppV1}}); }, nullptr, localTwo,
     [](const Scene&) {
         return Expected{{{patchOf(kApp, kAppV1), 1}}, {"downloadFile: app.bin came as a patch: "}};
     }},
    // The user edited the file: no patch applies to what it holds now.
    {"a file changed by the user comes as the compressed copy",
     releaseOne, [](const Scene&) { return releaseTwo({{kApp, kAppV1}}); },
     [](const Scene& s) { writeFile(s.prog / kApp, changed(kAppV1, 10, 100, 9)); }, localTwo,
     [](const Scene&) { return Expected{{{kAppZst, 1}}, {"downloadFile: app.bin came compressed: "}}; }},
    // The file changed after the index last saw it, in a way its stamp does not show (the index
    // is made to believe it still holds the old release): the patch is chosen, the content it
    // applies to is checked before a byte is decoded, and the file comes whole.
    {"an old file that changed before the patch is applied is refused, and the file comes whole",
     releaseOne, [](const Scene&) { return Release{2, {{kApp, kAppV2}, {"readme.txt", kReadme}}, false, {{kApp, kAppV1}}}; },
     [](const Scene& s) {
         const std::string app = s.prog / kApp;
         writeFile(app, changed(kAppV1, 10, 100, 9));
         const std::string indexPath = s.prog / LOCAL_INDEX_NAME;
         std::optional<IndexEntries> entries = parseIndex(readFile(indexPath));
         ASSERT_TRUE(entries.has_value());
         ASSERT_EQ(entries->count(kApp), 1u);
         std::optional<platform::FileStamp> stamp = platform::fileStamp(app);
         ASSERT_TRUE(stamp.has_value());
         (*entries)[kApp].stamp = *stamp;
         writeFile(indexPath, indexText(*entries));
     },
     localTwo,
     [](const Scene&) {
         return Expected{{{kApp, 1}},
                         {"downloadFile: app.bin: the patch failed (the local file is not the content the patch "
                          "applies to); trying the whole file",
                          "downloadFile: app.bin came whole: "},
                         1};
     }},
    {"a corrupt patch on the server gives way to the compressed copy",
     releaseOne, [](const Scene&) { return releaseTwo({{kApp, kAppV1}}, Damage::Patch); }, nullptr, localTwo,
     [](const Scene&) {
         return Expected{{{patchOf(kApp, kAppV1), 2}, {kAppZst, 1}},
                         {"downloadFile: app.bin: the patch failed (", "; trying the compressed copy",
                          "downloadFile: app.bin came compressed: "},
                         1, false};
     }},
    // A server that sends more than the manifest signed is cut off, and the next way taken.
    {"a patch longer than signed gives way to the compressed copy",
     releaseOne, [](const Scene&) { return releaseTwo({{kApp, kAppV1}}, Damage::LongerPatch); }, nullptr, localTwo,
     [](const Scene&) {
         return Expected{{{patchOf(kApp, kAppV1), 2}, {kAppZst, 1}},
                         {"downloadFile: app.bin: the patch failed (more bytes arrived than expected (",
                          "downloadFile: app.bin came compressed: "},
                         1, false};
     }},
    // Made from another release's file: nothing here to apply it to, so it is not fetched.
    {"a patch for another base is passed over",
     releaseOne, [](const Scene&) { return releaseTwo({{kApp, changed(kAppV1, 0, 500, 10)}}); }, nullptr, localTwo,
     [](const Scene&) { return Expected{{{kAppZst, 1}}, {"downloadFile: app.bin came compressed: "}}; }},
    // The manifest says the patch applies to what the local file holds, but it was made from the
    // new file itself: against the old content its references give the old bytes, not the new.
    {"a patch made from another base than it claims gives way to the compressed copy",
     releaseOne,
     [](const Scene&) { return releaseTwo({{kApp, kAppV2, kAppV1}}); }, nullptr, localTwo,
     [](const Scene&) {
         return Expected{{{patchOf(kApp, kAppV1), 2}, {kAppZst, 1}},
                         {"downloadFile: app.bin: the patch failed (", "downloadFile: app.bin came compressed: "},
                         1, false};
     }},
    {"a corrupt compressed copy gives way to the whole file",
     releaseOne, [](const Scene&) { return releaseTwo({}, Damage::Compressed); }, nullptr, localTwo,
     [](const Scene&) {
         return Expected{{{kAppZst, 2}, {kApp, 1}},
                         {"downloadFile: app.bin: the compressed copy failed (", "; trying the whole file",
                          "downloadFile: app.bin came whole: "},
                         1, false};
     }},
    // The publisher's tool makes no patch for such a file; one made by hand is not used either.
    {"a file too large for patches comes as the compressed copy",
     [](const Scene&) { return Release{1, {{"big.bin", bigV1()}}}; },
     [](const Scene&) { return Release{2, {{"big.bin", bigV2()}}, true, {{"big.bin", bigV1()}}}; }, nullptr,
     [](const Scene&) { return Files{{"big.bin", bigV2()}}; },
     [](const Scene&) {
         return Expected{{{compressedCopyPath("big.bin"), 1}}, {"downloadFile: big.bin came compressed: "}};
     }},
    // As a publisher makes it: `upd-manifest --compress --previous <release 1> <release 2>`.
    {"a release made by the publisher's tool",
     releaseOne,
     [](const Scene&) {
         Release two = releaseTwo({});
         two.compressedCopies = false;
         two.files["notes.txt"] = kReadme + kReadme;
         two.byTool = true;
         return two;
     },
     nullptr,
     [](const Scene& s) {
         Files files = localTwo(s);
         files["notes.txt"] = kReadme + kReadme;
         return files;
     },
     [](const Scene&) {
         return Expected{{{patchOf(kApp, kAppV1), 1}, {compressedCopyPath("notes.txt"), 1}},
                         {"downloadFile: app.bin came as a patch: ", "downloadFile: notes.txt came compressed: "}};
     }},
    {"an archive that comes as a patch is unpacked",
     [](const Scene& s) {
         return Release{1, {{"data/pack.tgz", archiveOf(s, {{"a.txt", kAppV1}})}}};
     },
     [](const Scene& s) {
         std::string old = archiveOf(s, {{"a.txt", kAppV1}});
         return Release{2, {{"data/pack.tgz", archiveOf(s, {{"a.txt", kAppV2}, {"b.txt", kReadme}})}}, false,
                        {{"data/pack.tgz", old}}};
     },
     nullptr,
     [](const Scene& s) {
         return Files{{"data/pack.tgz", archiveOf(s, {{"a.txt", kAppV2}, {"b.txt", kReadme}})},
                      {"data/a.txt", kAppV2},
                      {"data/b.txt", kReadme}};
     },
     [](const Scene& s) {
         return Expected{{{patchOf("data/pack.tgz", archiveOf(s, {{"a.txt", kAppV1}})), 1}},
                         {"downloadFile: pack.tgz came as a patch: "}};
     }},
};

void checkRow(const Case& c, Server& server, const Scene& scene) {
    publish(scene, c.first(scene));
    RunResult first = runOnce(scene, server);
    ASSERT_EQ(first.caption, kAllUpdated) << joined(first.log);
    if (c.between) c.between(scene);
    publish(scene, c.second(scene));
    RunResult second = runOnce(scene, server);
    SCOPED_TRACE("second run's log:\n" + joined(second.log));
    const Expected expected = c.expected(scene);

    EXPECT_EQ(second.caption, kAllUpdated);
    EXPECT_EQ(second.errors, 0);
    Files local = programFiles(scene);
    Files wanted = c.local(scene);
    EXPECT_EQ(local.size(), wanted.size());
    for (const auto& [path, content] : wanted) {
        auto found = local.find(path);
        ASSERT_NE(found, local.end()) << path << " is missing";
        EXPECT_TRUE(found->second == content) << path << " is not the signed file";
    }
    std::map<std::string, int> fetches = second.served.fetches;
    fetches.erase(MANIFEST_NAME);
    fetches.erase(MANIFEST_SIGNATURE_NAME);
    EXPECT_EQ(fetches, expected.fetches);
    for (const std::string& line : expected.logOnce) EXPECT_EQ(linesWith(second.log, line), 1) << line;
    EXPECT_EQ(linesWith(second.log, " failed ("), expected.fallbacks);
    // The bar moved by the survey's total and the manifest's two files, no more and no less: a
    // patch's bytes counted for the whole file they make, and a way that failed is not counted
    // again by the next.
    std::int64_t manifestBytes = static_cast<std::int64_t>(readFile(scene.remote / MANIFEST_NAME).size() +
                                                           readFile(scene.remote / MANIFEST_SIGNATURE_NAME).size());
    EXPECT_EQ(second.barBytes, second.total + manifestBytes);
    if (!expected.exact || !server.countsBytes()) return;
    for (const auto& [path, times] : expected.fetches)
        EXPECT_EQ(second.served.bytes[path], static_cast<long long>(fs::file_size(scene.remote / path)) * times) << path;
}

TEST(DeltaTransfers, EachFileComesByItsCheapestWayAndFallsBackInTheSameRun) {
    for (const Case& c : kCases) {
        for (int kind = 0; kind < 2; ++kind) {
            Scene scene;
            std::unique_ptr<Server> server;
            if (kind == 0) {
                server = std::make_unique<Ftp>(scene.remote.path());
            } else {
                server = std::make_unique<Https>(scene.remote.path());
            }
            SCOPED_TRACE(std::string("row \"") + c.name + "\" over " + (kind == 0 ? "FTP (pyftpdlib)" : "HTTPS (nginx)"));
            ASSERT_TRUE(server->ok());
            checkRow(c, *server, scene);
        }
    }
}

}  // namespace

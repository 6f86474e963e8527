// A release is the whole tree as its publisher made it: which files are executable, and which files
// it no longer holds. One table of releases published one after another with the real
// upd-manifest and minisign, each row run against pyftpdlib and against nginx, and what the
// program directory holds after the last run.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/file_mode.h"
#include "support/engine_run.h"
#include "support/ftp_server.h"
#include "support/http_server.h"
#include "support/publishing.h"
#include "support/temp_dir.h"
#include "trust/manifest.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kAllUpdated = "All files updated";
// Not the usual 022, so that a mode written as a constant shows.
constexpr mode_t kUmask = 027;
constexpr unsigned kExecutableMode = 0750;
constexpr unsigned kPlainMode = 0640;

struct File {
    std::string content;
    bool executable = false;
};
using Tree = std::map<std::string, File>;

struct Scene {
    TempDir remote, prog;
};

void putFile(const std::string& path, const std::string& content) {
    fs::create_directories(fs::path(path).parent_path());
    writeFile(path, content);
}

// The release as the publisher lays it out, modes included, then the manifest and its signature.
void publish(const Scene& scene, const Tree& tree, std::int64_t version) {
    for (const auto& entry : fs::directory_iterator(scene.remote.path())) fs::remove_all(entry.path());
    for (const auto& [path, file] : tree) {
        putFile(scene.remote / path, file.content);
        fs::permissions(scene.remote / path, file.executable ? fs::perms(0755) : fs::perms(0644));
    }
    publishManifest(scene.remote.path(), version);
    // nginx's validator is the file's time and size: a manifest of the same size written within
    // the same second would pass for the one before.
    const fs::path manifest = scene.remote / MANIFEST_NAME;
    fs::last_write_time(manifest, fs::last_write_time(manifest) + std::chrono::seconds(10 * version));
}

// What the user does in the program directory before the last run.
void editLocally(const Scene& s, const std::string& path, const std::string& content) {
    putFile(s.prog / path, content);
}

struct Case {
    const char* name;
    std::vector<Tree> releases;                 // versions 1, 2, ... each applied by one run
    std::function<void(const Scene&)> beforeLast;  // between the last two runs
    Tree after;                                 // files of the program directory after the last run, with modes
    std::vector<std::string> absent;            // files or directories that must be gone
    std::vector<std::string> logHas;            // whole lines of the last run's log
    std::vector<std::string> logLacks;          // text no line of it may hold
    std::function<void(const Scene&)> check = nullptr;  // more to look at afterwards
};

// Where a link below the program directory may lead: a directory of the user's elsewhere.
std::string outside(const Scene& s) {
    return s.remote.path() + "-outside";
}

const std::string kRemovedCount = "downloadThread: files removed: ";

const Case kCases[] = {
    {"an executable added",
     {{{"readme.txt", {"hi\n"}}}, {{"readme.txt", {"hi\n"}}, {"tools/launch.sh", {"#!/bin/sh\necho go\n", true}}}},
     nullptr,
     {{"readme.txt", {"hi\n"}}, {"tools/launch.sh", {"#!/bin/sh\necho go\n", true}}},
     {},
     {},
     {kRemovedCount}},
    // The content stays: only the flag changed, and no byte is fetched for it.
    {"an executable made plain",
     {{{"tools/run.sh", {"#!/bin/sh\n", true}}, {"a.txt", {"a"}}}, {{"tools/run.sh", {"#!/bin/sh\n"}}, {"a.txt", {"a"}}}},
     nullptr,
     {{"tools/run.sh", {"#!/bin/sh\n"}}, {"a.txt", {"a"}}},
     {},
     {"parseFileList: made tools/run.sh not executable"},
     {"Downloading run.sh"}},
    {"a plain file made executable",
     {{{"bin/tool", {"\x7f" "ELF tool"}}}, {{"bin/tool", {"\x7f" "ELF tool", true}}}},
     nullptr,
     {{"bin/tool", {"\x7f" "ELF tool", true}}},
     {},
     {"parseFileList: made bin/tool executable"},
     {"Downloading tool"}},
    // A new content replaces the old one with the mode the manifest says.
    {"an executable changed and a plain file changed keep their modes",
     {{{"bin/tool", {"v1", true}}, {"doc.txt", {"d1"}}}, {{"bin/tool", {"v2 longer", true}}, {"doc.txt", {"d2 longer"}}}},
     nullptr,
     {{"bin/tool", {"v2 longer", true}}, {"doc.txt", {"d2 longer"}}},
     {},
     {},
     {"parseFileList: made"}},
    // An older manifest says nothing of modes: what the local file has stays.
    {"a release of format 1 leaves a local execute bit alone",
     {{{"script.sh", {"echo 1\n"}}}, {{"script.sh", {"echo 1\n"}}, {"b.txt", {"b"}}}},
     [](const Scene& s) { fs::permissions(s.prog / "script.sh", fs::perms(0750)); },
     {{"script.sh", {"echo 1\n", true}}, {"b.txt", {"b"}}},
     {},
     {},
     {"parseFileList: made"}},
    {"a file and a directory dropped",
     {{{"keep.txt", {"k"}}, {"old.txt", {"o"}}, {"lang/fr/file24.dat", {"fr"}}, {"lang/fr/more.dat", {"more"}}},
      {{"keep.txt", {"k"}}}},
     nullptr,
     {{"keep.txt", {"k"}}},
     {"old.txt", "lang"},
     {"removeDroppedFiles: removed lang/fr/file24.dat: no longer in the release",
      "removeDroppedFiles: removed lang/fr/more.dat: no longer in the release",
      "removeDroppedFiles: removed old.txt: no longer in the release",
      "removeDroppedFiles: removed the empty directory lang/fr/", "removeDroppedFiles: removed the empty directory lang/",
      kRemovedCount + "3"},
     {}},
    // The user's edit is theirs: kept, with one line, and nothing counted.
    {"a dropped file the user edited",
     {{{"a.txt", {"a"}}, {"cfg/notes.txt", {"release notes"}}}, {{"a.txt", {"a"}}}},
     [](const Scene& s) { editLocally(s, "cfg/notes.txt", "my notes!!!!!"); },
     {{"a.txt", {"a"}}, {"cfg/notes.txt", {"my notes!!!!!"}}},
     {},
     {"removeDroppedFiles: kept cfg/notes.txt: no longer in the release, but changed here since an update wrote it"},
     {kRemovedCount, "removed the empty directory"}},
    // What no release held is never looked at, nor the directory that holds it.
    {"a user's own files",
     {{{"data/x.dat", {"x"}}, {"a.txt", {"a"}}}, {{"a.txt", {"a"}}}},
     [](const Scene& s) {
         editLocally(s, "data/mine.txt", "mine");
         editLocally(s, "mine.txt", "mine too");
     },
     {{"a.txt", {"a"}}, {"data/mine.txt", {"mine"}}, {"mine.txt", {"mine too"}}},
     {"data/x.dat"},
     {"removeDroppedFiles: removed data/x.dat: no longer in the release", kRemovedCount + "1"},
     {"mine.txt", "removed the empty directory"}},
    {"a file dropped and then brought back",
     {{{"f.txt", {"one"}}, {"g.txt", {"g"}}}, {{"g.txt", {"g"}}}, {{"f.txt", {"three", true}}, {"g.txt", {"g"}}}},
     nullptr,
     {{"f.txt", {"three", true}}, {"g.txt", {"g"}}},
     {},
     {},
     {kRemovedCount}},
    // The directory goes before the passes, so the file of its name can be written.
    {"a dropped directory whose name becomes a file",
     {{{"a/x.txt", {"x"}}, {"b.txt", {"b"}}}, {{"a", {"now a file"}}, {"b.txt", {"b"}}}},
     nullptr,
     {{"a", {"now a file"}}, {"b.txt", {"b"}}},
     {},
     {"removeDroppedFiles: removed a/x.txt: no longer in the release", "removeDroppedFiles: removed the empty directory a/",
      kRemovedCount + "1"},
     {}},
    // The release's directory is now a link to the user's files elsewhere, one of them with the
    // released content: nothing is removed through it.
    {"a dropped file below a directory turned into a link",
     {{{"lnk/x.txt", {"x"}}, {"b.txt", {"b"}}}, {{"b.txt", {"b"}}}},
     [](const Scene& s) {
         fs::remove_all(s.prog / "lnk");
         putFile(outside(s) + "/x.txt", "x");
         fs::create_directory_symlink(outside(s), s.prog / "lnk");
     },
     {{"b.txt", {"b"}}},
     {},
     {},
     {"lnk", kRemovedCount},
     [](const Scene& s) {
         EXPECT_EQ(readFile(outside(s) + "/x.txt"), "x");
         fs::remove_all(outside(s));
     }},
};

// The release files of the program directory, with whether each is executable; the program's own
// left out. Adds a failure for a mode that is neither of the two the program gives.
Tree programTree(const Scene& scene) {
    Tree tree;
    for (const auto& entry : fs::recursive_directory_iterator(scene.prog.path())) {
        if (!entry.is_regular_file()) continue;
        std::string relative = fs::relative(entry.path(), scene.prog.path()).string();
        if (relative.rfind("debug.log", 0) == 0 || relative.rfind("upd-", 0) == 0) continue;
        struct stat st{};
        EXPECT_EQ(stat(entry.path().c_str(), &st), 0);
        unsigned mode = st.st_mode & 07777;
        EXPECT_TRUE(mode == kExecutableMode || mode == kPlainMode) << relative << " has mode 0" << std::oct << mode;
        tree[relative] = {readFile(entry.path().string()), mode == kExecutableMode};
    }
    return tree;
}

std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    return text;
}

bool operator==(const File& a, const File& b) {
    return a.content == b.content && a.executable == b.executable;
}

std::ostream& operator<<(std::ostream& out, const File& file) {
    return out << '"' << file.content << '"' << (file.executable ? " (executable)" : " (plain)");
}

// Sets the umask for the test's life and puts the old one back.
struct UmaskForTest {
    mode_t old = umask(kUmask);
    ~UmaskForTest() { umask(old); }
};

enum class Server { Ftp, Https };

void runCases(Server kind) {
    UmaskForTest mask;
    for (const Case& c : kCases) {
        SCOPED_TRACE(std::string("row \"") + c.name + "\"");
        Scene scene;
        std::unique_ptr<FtpServer> ftp;
        std::unique_ptr<HttpServer> https;
        std::string url;
        if (kind == Server::Ftp) {
            ftp = std::make_unique<FtpServer>(FtpServerKind::Pyftpdlib, scene.remote.path());
            ASSERT_TRUE(ftp->ok()) << ftp->errorText();
            url = ftp->url();
        } else {
            https = std::make_unique<HttpServer>(HttpServerKind::Nginx, scene.remote.path());
            ASSERT_TRUE(https->ok()) << https->errorText();
            url = https->url();
        }
        std::vector<std::string> log;
        for (std::size_t i = 0; i < c.releases.size(); ++i) {
            const bool last = i + 1 == c.releases.size();
            if (last && c.beforeLast) c.beforeLast(scene);
            publish(scene, c.releases[i], static_cast<std::int64_t>(i + 1));
            EngineRun run(scene.prog.path(), url);
            run.config.publisherKey = fixtureKey("test");
            run.config.source.caFile = testCaFile();
            run.runOnce();
            log = run.log();
            std::vector<std::string> captions = run.channel.captions();
            ASSERT_FALSE(captions.empty());
            ASSERT_EQ(captions.back(), kAllUpdated) << "run " << i + 1 << ":\n" << joined(log);
        }
        SCOPED_TRACE("last run's log:\n" + joined(log));
        Tree local = programTree(scene);
        EXPECT_EQ(local, c.after);
        for (const std::string& path : c.absent) EXPECT_FALSE(fs::exists(scene.prog / path)) << path;
        for (const std::string& line : c.logHas)
            EXPECT_NE(std::find(log.begin(), log.end(), line), log.end()) << "no line \"" << line << "\"";
        for (const std::string& text : c.logLacks)
            for (const std::string& line : log) EXPECT_EQ(line.find(text), std::string::npos) << line;
        if (c.check) c.check(scene);
    }
}

TEST(ReleaseTree, ModesAndRemovalsOverFtp) {
    runCases(Server::Ftp);
}

TEST(ReleaseTree, ModesAndRemovalsOverHttps) {
    runCases(Server::Https);
}

// The permissions a file gets, whatever the umask: the execute bit where the manifest asks for
// it, never a bit the umask takes, and no change where the file already agrees.
TEST(ReleaseTree, ModeUnderTheUmask) {
    using platform::ExecuteBit;
    struct ModeCase {
        unsigned mode, umask;
        ExecuteBit bit;
        unsigned expected;
    };
    const ModeCase cases[] = {
        {0644, 022, ExecuteBit::Executable, 0755},
        {0640, 027, ExecuteBit::Executable, 0750},
        {0600, 077, ExecuteBit::Executable, 0700},
        // A umask that takes the owner's bit too would leave the file plain for good.
        {0600, 0177, ExecuteBit::Executable, 0700},
        // Already executable: as it is, the user's narrower choice included.
        {0700, 022, ExecuteBit::Executable, 0700},
        {0755, 022, ExecuteBit::Plain, 0644},
        {0750, 022, ExecuteBit::Plain, 0640},
        {0644, 022, ExecuteBit::Plain, 0644},
        {04755, 022, ExecuteBit::Plain, 04644},
        {0755, 022, ExecuteBit::AsItIs, 0755},
        {0644, 022, ExecuteBit::AsItIs, 0644},
    };
    for (const ModeCase& c : cases) {
        SCOPED_TRACE(testing::Message() << std::oct << "mode 0" << c.mode << " umask 0" << c.umask << " bit "
                                        << static_cast<int>(c.bit));
        EXPECT_EQ(platform::modeUnder(c.mode, c.umask, c.bit), c.expected);
    }
}

}  // namespace

// The walk names every local file by its path from the program directory and never moves the
// process's current directory: the runs here go through a recording double of the file layer
// (support/recording_files.h) against pyftpdlib on loopback, and every call they make must name
// a path below the program directory, made while the current directory is the program directory.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "support/engine_run.h"
#include "support/ftp_server.h"
#include "support/publishing.h"
#include "support/recording_files.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kAllUpdated = "All files updated";

void write(const std::string& path, const std::string& content) {
    fs::create_directories(fs::path(path).parent_path());
    writeFile(path, content);
}

// A tree two levels deep with an archive at the bottom and a directory beside it all.
void publishTree(const TempDir& remote, const TempDir& scratch) {
    write(remote / "top.txt", "at the top\n");
    write(remote / "a/inner.txt", "in a\n");
    write(remote / "a/b/deep.txt", pattern(5000, 3));
    write(remote / "c/note.txt", "in c\n");
    write(scratch / "m/unpacked.txt", "from the archive\n");
    fs::create_directories(remote / "a/b");
    std::string command = "tar czf '" + (remote / "a/b/pkg.tgz") + "' -C '" + scratch.path() + "' m/unpacked.txt";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// Why `call` names something outside the program directory `prog`, or "".
std::string outsideProgramDir(const RecordingFiles::Call& call, const fs::path& prog) {
    const fs::path path(call.path);
    if (path.is_absolute()) return "an absolute path";
    for (const fs::path& part : path)
        if (part == "..") return "a \"..\" component";
    const std::string resolved = fs::weakly_canonical(prog / path).string();
    if (resolved.rfind(prog.string(), 0) != 0) return "it resolves to " + resolved;
    if (call.currentDir != prog.string()) return "the current directory was " + call.currentDir;
    return "";
}

TEST(WalkByPath, EveryFileIsNamedFromTheProgramDirectoryWhichStaysCurrent) {
    struct Case {
        const char* name;
        bool signedTree;  // a manifest with compressed copies, else the server's listings
        // The first run is stopped at the call that names this path ("" for none), inside the walk;
        // a second run then mirrors the tree.
        const char* stopAt;
    };
    const Case cases[] = {
        {"listings", false, ""},
        // Compressed copies come by other URLs and are decoded on the way; the files are the same.
        {"a signed manifest with compressed copies", true, ""},
        // A stop two levels down used to leave the current directory there for whatever came next.
        {"stopped inside a/b, then run again", false, "a/b/deep.txt"},
    };
    // What each run must have asked for by these paths, whatever else it asked.
    const std::set<std::pair<std::string, std::string>> expected = {
        {"makeDir", "a"},
        {"makeDir", "a/b"},
        {"makeDir", "c"},
        {"beginReplacement", "top.txt"},
        {"beginReplacement", "a/inner.txt"},
        {"beginReplacement", "a/b/deep.txt"},
        {"beginReplacement", "a/b/pkg.tgz"},
        {"finishReplacement", "a/b/deep.txt"},
        {"openForReading", "a/b/pkg.tgz"},
        {"launchHidden", "a/b/"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir remote, scratch, parent;
        publishTree(remote, scratch);
        if (c.signedTree) {
            ManifestRelease release;
            release.compress = true;
            publishRelease(remote.path(), release);
        }
        const fs::path prog = fs::canonical(parent.path()) / "prog";
        fs::create_directory(prog);
        FtpServer server(FtpServerKind::Pyftpdlib, remote.path());
        ASSERT_TRUE(server.ok()) << server.errorText();

        RecordingFiles files;
        std::vector<std::string> captions;
        std::string before, after;
        {
            EngineRun run(prog.string(), server.url());
            if (c.signedTree) run.config.publisherKey = fixtureKey("test");
            run.useFiles(files);
            before = platform::currentDir();
            if (*c.stopAt != '\0') {
                StopFlag& stop = run.stopFlag();
                files.onCall = [&](const RecordingFiles::Call& call) {
                    if (call.path == c.stopAt) stop.request();
                };
                run.runOnce();
                EXPECT_EQ(platform::currentDir(), before) << "the stopped run moved the current directory";
                EXPECT_FALSE(fs::exists(prog / "a/b/m")) << "the stopped run went on";
                files.onCall = nullptr;
                stop.clear();
            }
            run.runOnce();
            after = platform::currentDir();
            captions = run.channel.captions();
        }
        EXPECT_EQ(before, prog.string());
        EXPECT_EQ(after, before) << "the run moved the current directory";
        ASSERT_FALSE(captions.empty());
        EXPECT_EQ(captions.back(), kAllUpdated);
        EXPECT_EQ(readFile(prog / "a/b/deep.txt"), pattern(5000, 3));
        EXPECT_EQ(readFile(prog / "a/b/m/unpacked.txt"), "from the archive\n") << "tar ran elsewhere";
        EXPECT_EQ(readFile(prog / "c/note.txt"), "in c\n");

        const std::vector<RecordingFiles::Call> calls = files.calls();
        std::set<std::pair<std::string, std::string>> seen;
        for (const RecordingFiles::Call& call : calls) {
            seen.emplace(call.what, call.path);
            std::string why = outsideProgramDir(call, prog);
            EXPECT_EQ(why, "") << call.what << "(\"" << call.path << "\")";
        }
        for (const auto& [what, path] : expected)
            EXPECT_TRUE(seen.count({what, path})) << "no " << what << "(\"" << path << "\") went through the layer";
    }
}

// A file the survey found changed or missing is fetched without the pass looking at it again:
// one look at it a run, whether the tree comes from listings or from a signed manifest; a file
// that is up to date is still judged by the pass, and the tree ends as published.
TEST(WalkByPath, AChangedFileIsLookedAtOnceARun) {
    for (bool signedTree : {false, true}) {
        SCOPED_TRACE(signedTree ? "a signed manifest" : "listings");
        TempDir remote, parent;
        write(remote / "same.txt", "the same\n");
        write(remote / "changed.txt", "the new text, longer\n");
        write(remote / "d/missing.txt", "not here yet\n");
        write(remote / "d/e/deep.txt", pattern(3000, 5));
        if (signedTree) publishRelease(remote.path(), ManifestRelease{});
        const fs::path prog = fs::canonical(parent.path()) / "prog";
        write(prog / "same.txt", "the same\n");
        write(prog / "changed.txt", "the old text\n");
        FtpServer server(FtpServerKind::Pyftpdlib, remote.path());
        ASSERT_TRUE(server.ok()) << server.errorText();

        RecordingFiles files;
        std::vector<std::string> captions;
        {
            EngineRun run(prog.string(), server.url());
            if (signedTree) run.config.publisherKey = fixtureKey("test");
            run.useFiles(files);
            run.runOnce();
            captions = run.channel.captions();
        }
        ASSERT_FALSE(captions.empty());
        EXPECT_EQ(captions.back(), kAllUpdated);
        std::map<std::string, int> looks;
        for (const RecordingFiles::Call& call : files.calls())
            if (call.what == "fileSize") ++looks[call.path];
        for (const char* path : {"changed.txt", "d/missing.txt", "d/e/deep.txt"}) {
            EXPECT_EQ(looks[path], 1) << path;
        }
        EXPECT_GE(looks["same.txt"], 2) << "the pass did not judge the file the survey found up to date";
        EXPECT_EQ(readFile(prog / "changed.txt"), "the new text, longer\n");
        EXPECT_EQ(readFile(prog / "d/missing.txt"), "not here yet\n");
        EXPECT_EQ(readFile(prog / "d/e/deep.txt"), pattern(3000, 5));
    }
}

}  // namespace

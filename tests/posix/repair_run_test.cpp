// A repair run (RunConfig::onlyFiles) against a release published with the real upd-manifest and
// minisign on pyftpdlib: it walks and fetches exactly the files it is given, whatever else the
// tree holds, and only from the release installed.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "support/engine_run.h"
#include "support/ftp_server.h"
#include "support/publishing.h"
#include "support/signing.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

const std::vector<std::pair<std::string, std::string>> kRelease = {
    {"a.txt", "the a of release one\n"},
    {"b.txt", "the b of release one\n"},
    {"sub/deep/c.txt", "the c of release one\n"},
    {"sub/d.txt", "the d of release one\n"},
};

std::string joinedLines(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    return text;
}

struct Case {
    const char* name;
    std::function<void(const fs::path& prog)> damage;  // what happens to the installed tree
    std::set<std::string> onlyFiles;                    // what the repair is given
    std::vector<std::string> fetched;                   // the files asked for, by their names
    std::vector<std::string> stillDamaged;              // left as the damage left them
};

void putFile(const fs::path& path, const std::string& content) {
    fs::create_directories(path.parent_path());
    writeFile(path.string(), content);
}

const Case kCases[] = {
    // The walk holds the listed files only: another file changed here (its stamp moved, so an
    // update would see it) is no business of the repair.
    {"a changed file outside the list is left as it is",
     [](const fs::path& prog) {
         putFile(prog / "a.txt", "edited a, same length!\n");
         putFile(prog / "b.txt", "edited b\n");
     },
     {"a.txt"}, {"a.txt"}, {"b.txt"}},
    // The directories on the way are made again.
    {"a file whose directories are gone comes back with them",
     [](const fs::path& prog) { fs::remove_all(prog / "sub"); }, {"sub/deep/c.txt", "sub/d.txt"},
     {"c.txt", "d.txt"}, {}},
};

// The files of the release asked for since the `from`th command, by their names, sorted.
std::vector<std::string> filesAsked(const FtpServer& server, std::size_t from) {
    std::vector<std::string> names;
    std::vector<std::string> commands = server.commands();
    for (std::size_t i = from; i < commands.size(); ++i) {
        if (commands[i].rfind("RETR ", 0) != 0 || commands[i].find("upd-manifest.txt") != std::string::npos) continue;
        names.push_back(fs::path(commands[i].substr(5)).filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::string localContent(const fs::path& path) {
    return fs::exists(path) ? readFile(path.string()) : "<missing>";
}

}  // namespace

TEST(RepairRun, FetchesExactlyTheFilesItIsGiven) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        TempDir remote, prog;
        for (const auto& [path, content] : kRelease) putFile(remote / path, content);
        publishManifest(remote.path(), 1);
        FtpServer server(FtpServerKind::Pyftpdlib, remote.path());
        ASSERT_TRUE(server.ok()) << server.errorText();
        EngineRun run(prog.path(), server.url());
        run.config.publisherKey = fixtureKey("test");
        run.runOnce();
        ASSERT_EQ(run.errors(), 0) << joinedLines(run.log());

        c.damage(prog.path());
        std::vector<std::pair<std::string, std::string>> damaged;
        for (const std::string& path : c.stillDamaged) damaged.emplace_back(path, localContent(prog / path));
        const std::size_t commandsBefore = server.commands().size();
        run.restartLog();
        run.config.onlyFiles = c.onlyFiles;
        run.runOnce();
        SCOPED_TRACE(joinedLines(run.log()));
        EXPECT_EQ(run.errors(), 0);
        EXPECT_EQ(filesAsked(server, commandsBefore), c.fetched);
        for (const auto& [path, content] : kRelease) {
            if (c.onlyFiles.count(path) != 0) {
                EXPECT_EQ(localContent(prog / path), content) << path;
            }
        }
        for (const auto& [path, content] : damaged) EXPECT_EQ(localContent(prog / path), content) << path;
    }
}

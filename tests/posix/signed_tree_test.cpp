// With a publisher key the signed manifest is the tree: two releases one after the other, against
// a real server, and what must hold after the second run.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "support/engine_run.h"
#include "support/ftp_server.h"
#include "support/publishing.h"
#include "support/temp_dir.h"
#include "trust/local_index.h"
#include "trust/manifest.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kAllUpdated = "All files updated";
constexpr const char* kIncomplete = "Update incomplete - see debug.log";

using Files = std::map<std::string, std::string>;

struct Release {
    std::int64_t version;
    Files files;
    // Signed, then taken off the server: the release as a broken mirror serves it.
    std::vector<std::string> missing = {};
};

struct Scene {
    TempDir remote, prog;
};

void putFile(const std::string& path, const std::string& content) {
    fs::create_directories(fs::path(path).parent_path());
    writeFile(path, content);
}

void publish(const Scene& scene, const Release& release) {
    for (const auto& entry : fs::directory_iterator(scene.remote.path())) fs::remove_all(entry.path());
    for (const auto& [path, content] : release.files) putFile(scene.remote / path, content);
    publishManifest(scene.remote.path(), release.version);
    for (const std::string& path : release.missing) fs::remove(scene.remote / path);
}

struct RunResult {
    std::string caption;
    std::vector<std::string> log;
    std::vector<std::string> commands;  // what the server was asked in this run
};

RunResult runOnce(const Scene& scene, FtpServer& server) {
    std::size_t before = server.commands().size();
    EngineRun run(scene.prog.path(), server.url());
    run.config.publisherKey = fixtureKey("test");
    run.runOnce();
    RunResult result;
    std::vector<std::string> captions = run.channel.captions();
    if (!captions.empty()) result.caption = captions.back();
    result.log = run.log();
    std::vector<std::string> all = server.commands();
    result.commands.assign(all.begin() + static_cast<std::ptrdiff_t>(std::min(before, all.size())), all.end());
    return result;
}

int countCommands(const std::vector<std::string>& commands, const std::string& prefix) {
    return static_cast<int>(std::count_if(commands.begin(), commands.end(), [&](const std::string& c) {
        return c == prefix || c.rfind(prefix + " ", 0) == 0;
    }));
}

// RETR commands for `path`: a file goes with its whole path, so its command ends in it.
int fetchesOf(const std::vector<std::string>& commands, const std::string& path) {
    return static_cast<int>(std::count_if(commands.begin(), commands.end(), [&](const std::string& c) {
        return c.rfind("RETR ", 0) == 0 && c.size() >= path.size() + 5 &&
               c.compare(c.size() - path.size(), path.size(), path) == 0 && c[c.size() - path.size() - 1] == '/';
    }));
}

bool logHolds(const std::vector<std::string>& log, const std::string& text) {
    return std::any_of(log.begin(), log.end(), [&](const std::string& line) { return line.find(text) != std::string::npos; });
}

std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    return text;
}

// Changes a file's content behind the index's back, keeping its size.
void changeLocally(const Scene& scene, const std::string& path, const std::string& content) {
    writeFile(scene.prog / path, content);
}

// A new modification time, the content as it was.
void touch(const Scene& scene, const std::string& path) {
    fs::last_write_time(scene.prog / path, fs::last_write_time(scene.prog / path) + std::chrono::seconds(5));
}

struct Case {
    const char* name;
    Release first, second;
    std::function<void(const Scene&)> between;  // what happens to the program directory between the runs
    Files local;                                // files of the program directory after the second run
    std::string storedVersion;                  // upd-version.txt after the second run
    std::optional<std::int64_t> storedManifest;  // the version of the kept upd-manifest.txt; none: none kept
    const char* caption;
    std::map<std::string, int> fetches;  // RETR of a file in the second run
    std::vector<std::string> logHas = {};
};

const Case kCases[] = {
    // The same length in both versions: only the content tells them apart.
    {"a same-size change is delivered",
     {5, {{"app.bin", "app v5"}, {"data/table.bin", "0123"}}},
     {6, {{"app.bin", "app v6"}, {"data/table.bin", "0123"}}},
     nullptr, {{"app.bin", "app v6"}, {"data/table.bin", "0123"}}, "6\n", 6, kAllUpdated,
     {{"app.bin", 1}, {"data/table.bin", 0}}},
    // The user edited the file: its size is the signed one, its content is not.
    {"a same-size local change is fetched again",
     {5, {{"app.bin", "app v5"}}}, {5, {{"app.bin", "app v5"}}},
     [](const Scene& s) { changeLocally(s, "app.bin", "app XX"); },
     {{"app.bin", "app v5"}}, "5\n", 5, kAllUpdated, {{"app.bin", 1}}},
    // A new time alone: hashed again, found whole, not fetched.
    {"a touched file is hashed, not fetched",
     {5, {{"app.bin", "app v5"}}}, {5, {{"app.bin", "app v5"}}},
     [](const Scene& s) { touch(s, "app.bin"); },
     {{"app.bin", "app v5"}}, "5\n", 5, kAllUpdated, {{"app.bin", 0}}},
    // Version 2 fetched most of its files and met an error, so it switched none of them in; the
    // floor it raised still keeps the validly signed version 1 from writing its files.
    {"an older release after a partly failed run is refused",
     {2, {{"a.txt", "two"}, {"b.txt", "bee"}}, {"b.txt"}},
     {1, {{"a.txt", "one"}, {"b.txt", "b-1"}}},
     nullptr, {}, "2\n", std::nullopt, kIncomplete, {{"a.txt", 0}, {"b.txt", 0}},
     {"downloadThread: manifest refused: version 1 is older than version 2 applied here"}},
    // With the base URL at the server's top, a "~" first is no home directory: the path comes
    // from the manifest, not back from the URL.
    {"a top-level ~dir is mirrored",
     {1, {{"~dir/f.txt", "tilde"}, {"~top.txt", "top"}}}, {1, {{"~dir/f.txt", "tilde"}, {"~top.txt", "top"}}},
     nullptr, {{"~dir/f.txt", "tilde"}, {"~top.txt", "top"}}, "1\n", 1, kAllUpdated, {}},
    // The server lacks a signed file: an error of that file's transfer, so the release is not
    // switched and a.txt stays the last one's; the floor rises with the verified manifest, and the
    // kept manifest stays the last clean run's. With no cache to pass over FTP, the missing file
    // is asked for just once more.
    {"a signed file the server lacks",
     {1, {{"a.txt", "one"}}}, {2, {{"a.txt", "two"}, {"gone.txt", "never served"}}, {"gone.txt"}},
     nullptr, {{"a.txt", "one"}}, "2\n", 1, kIncomplete, {{"gone.txt", 2}},
     {"downloadThread: release 2 is not fully published yet: no mirror has 1 of its files (the first: gone.txt: "}},
};

std::optional<std::int64_t> keptManifestVersion(const Scene& scene) {
    std::string path = scene.prog / MANIFEST_NAME;
    if (!fs::exists(path)) return std::nullopt;
    ManifestParse parsed = parseManifest(readFile(path));
    if (!parsed.manifest) return -1;
    return parsed.manifest->version;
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

TEST(SignedTree, TwoReleasesInARow) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(std::string("row \"") + c.name + "\"");
        Scene scene;
        FtpServer server(FtpServerKind::Pyftpdlib, scene.remote.path());
        ASSERT_TRUE(server.ok()) << server.errorText();
        publish(scene, c.first);
        runOnce(scene, server);
        if (c.between) c.between(scene);
        publish(scene, c.second);
        RunResult second = runOnce(scene, server);
        SCOPED_TRACE("second run's log:\n" + joined(second.log));

        EXPECT_EQ(second.caption, c.caption);
        EXPECT_EQ(programFiles(scene), c.local);
        EXPECT_EQ(readFile(scene.prog / "upd-version.txt"), c.storedVersion);
        EXPECT_EQ(keptManifestVersion(scene), c.storedManifest);
        for (const auto& [path, times] : c.fetches) EXPECT_EQ(fetchesOf(second.commands, path), times) << path;
        for (const std::string& text : c.logHas) EXPECT_TRUE(logHolds(second.log, text)) << text;
        EXPECT_EQ(countCommands(second.commands, "LIST"), 0) << "the server was asked for a listing";
    }
}

// A run with nothing to do asks the server for the manifest and its signature only, however big
// the tree, and hashes nothing once the index knows every file.
TEST(SignedTree, ANoOpAsksForTheManifestAlone) {
    Scene scene;
    Files files;
    for (int d = 0; d < 12; ++d)
        for (int f = 0; f < 10; ++f)
            files["dir" + std::to_string(d) + "/sub/file" + std::to_string(f) + ".txt"] = pattern(100 + f, d * 10 + f);
    FtpServer server(FtpServerKind::Pyftpdlib, scene.remote.path());
    ASSERT_TRUE(server.ok()) << server.errorText();
    publish(scene, {3, files});
    RunResult cold = runOnce(scene, server);
    ASSERT_EQ(cold.caption, kAllUpdated) << joined(cold.log);
    ASSERT_EQ(programFiles(scene), files);
    const std::string index = readFile(scene.prog / LOCAL_INDEX_NAME);
    // What the program keeps of the release is not written again when it holds those bytes.
    const char* kept[] = {MANIFEST_NAME, MANIFEST_SIGNATURE_NAME, STORED_VERSION_NAME, LOCAL_INDEX_NAME};
    std::map<std::string, std::optional<platform::FileStamp>> stamps;
    for (const char* name : kept) stamps[name] = platform::fileStamp(scene.prog / name);

    RunResult noOp = runOnce(scene, server);
    EXPECT_EQ(noOp.caption, kAllUpdated);
    EXPECT_EQ(countCommands(noOp.commands, "LIST"), 0);
    EXPECT_EQ(countCommands(noOp.commands, "RETR"), 2) << joined(noOp.commands);
    EXPECT_LE(noOp.commands.size(), 20u) << joined(noOp.commands);
    // Every stamp still matched: nothing was hashed, so the index had nothing new to say.
    EXPECT_EQ(readFile(scene.prog / LOCAL_INDEX_NAME), index);
    for (const char* name : kept) {
        EXPECT_TRUE(stamps[name].has_value()) << name;
        EXPECT_EQ(platform::fileStamp(scene.prog / name), stamps[name]) << name << " was written again";
    }
    std::optional<IndexEntries> entries = parseIndex(index);
    ASSERT_TRUE(entries.has_value());
    EXPECT_EQ(entries->size(), files.size());
}

// The index's own form, read back exactly, and refused whole for any fault rather than half used:
// a damaged index costs one full hash of the tree, nothing else.
TEST(LocalIndexText, ReadsBackWhatItWritesAndRefusesAnythingElse) {
    IndexEntries entries;
    FileDigest hash{};
    hash[0] = 0xab;
    entries["a b/c.txt"] = {{6, 1797604350123456789, -5, 2049, 1311862}, hash};
    entries["top"] = {{0, 0, 0, 0, 0}, FileDigest{}};
    std::string text = indexText(entries);
    std::optional<IndexEntries> back = parseIndex(text);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, entries);

    const std::string line = "6 10 10 2049 7 " + std::string(64, 'a') + "  x.txt\n";
    struct Bad {
        std::string text;
        const char* why;
    } bad[] = {
        {"upd-index 2\n" + line, "another format"},
        {"upd-index 1\n" + line.substr(0, line.size() - 1), "a last line without its end"},
        {"upd-index 1\n06 10 10 2049 7 " + std::string(64, 'a') + "  x.txt\n", "a leading zero"},
        {"upd-index 1\n6 10 10 2049 " + std::string(64, 'a') + "  x.txt\n", "a field missing"},
        {"upd-index 1\n6 10 10 2049 7 " + std::string(63, 'a') + "  x.txt\n", "a short hash"},
        {"upd-index 1\n6 10 10 2049 7 " + std::string(64, 'a') + " x.txt\n", "one space before the path"},
        {"upd-index 1\n6 10 10 2049 7 " + std::string(64, 'a') + "  \n", "no path"},
        {"upd-index 1\n" + line + line, "a path twice"},
    };
    for (const Bad& b : bad) EXPECT_FALSE(parseIndex(b.text).has_value()) << b.why;
}

}  // namespace

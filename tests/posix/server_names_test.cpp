// Names that servers, LIST and URLs could read as something else (options, glob patterns, URL
// syntax, transfer types, shell words) must reach every server as they are listed: each is used
// as a directory name and as a file name inside it, one level further down too, and the whole
// tree must arrive byte for byte from every real server and from DOS-style listings.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/engine_run.h"
#include "support/ftp_server.h"
#include "support/temp_dir.h"
#include "source/transfer.h"

namespace fs = std::filesystem;

namespace {

struct NameCase {
    const char* what;
    std::string name;
};

const NameCase kNames[] = {
    // LIST "a b" is two arguments to many servers.
    {"a space", "a b"},
    // ...and a run of spaces is easily squeezed into one.
    {"two spaces", "a  b"},
    // Trailing spaces are stripped from commands by some servers and some parsers.
    {"a trailing space", "end "},
    // Glob patterns to a server that expands LIST's argument.
    {"a star", "*"},
    {"a question mark", "?"},
    {"brackets", "[x]"},
    {"braces", "{a,b}"},
    // URL syntax: a parameter, a fragment, an escape that must not be decoded.
    {"a semicolon", ";"},
    {"a hash", "#"},
    {"a percent escape", "%41"},
    // Shell syntax.
    {"an ampersand", "&"},
    {"a quote", "'"},
    {"a variable", "$HOME"},
    // A home directory to servers that expand it.
    {"a tilde", "~"},
    // An option to LIST.
    {"a leading dash", "-la"},
    // Bytes outside ASCII.
    {"UTF-8", "caf\xC3\xA9 \xE2\x82\xAC"},
    // Transfer types to libcurl: ASCII, a directory listing, binary.
    {";type=a", ";type=a"},
    {";type=d", ";type=d"},
    {";type=i", ";type=i"},
};

// Bytes an ASCII-mode transfer would change (line ends both ways), different for every file.
std::string contentFor(std::size_t index, int level) {
    return "line\r\nline\n" + pattern(300 + index * 7 + level, static_cast<unsigned>(index * 10 + level));
}

// For every name N: N/N (a file) and N/deeper/N/N (the directory and the file one level down).
void buildTree(const std::string& root) {
    for (std::size_t i = 0; i < std::size(kNames); ++i) {
        const std::string& n = kNames[i].name;
        fs::create_directories(root + "/" + n + "/deeper/" + n);
        writeFile(root + "/" + n + "/" + n, contentFor(i, 1));
        writeFile(root + "/" + n + "/deeper/" + n + "/" + n, contentFor(i, 2));
    }
}

// The paths where two trees differ, one per line, marked "missing", "extra" or "other bytes":
// readable where a whole tree's bytes would not be.
std::string differences(const std::vector<std::pair<std::string, std::string>>& actual,
                        const std::vector<std::pair<std::string, std::string>>& expected) {
    std::map<std::string, std::string> have(actual.begin(), actual.end());
    std::map<std::string, std::string> want(expected.begin(), expected.end());
    std::string out;
    for (const auto& [path, bytes] : want) {
        auto found = have.find(path);
        if (found == have.end()) out += "missing \"" + path + "\"\n";
        else if (found->second != bytes) out += "other bytes \"" + path + "\"\n";
    }
    for (const auto& [path, bytes] : have)
        if (want.count(path) == 0) out += "extra \"" + path + "\"\n";
    return out;
}

struct Server {
    const char* label;
    FtpServerKind kind;
    const char* scenario;
};

// A command as the server's log shows it: vsftpd writes bytes outside ASCII as "?".
std::string asLogged(FtpServerKind kind, std::string command) {
    if (kind != FtpServerKind::Vsftpd) return command;
    for (char& c : command)
        if (static_cast<unsigned char>(c) >= 0x80) c = '?';
    return command;
}

// True for "CWD name" and for a CWD along a path whose last step is the name.
bool entersDirectory(const std::string& command, const std::string& name) {
    if (command.rfind("CWD ", 0) != 0) return false;
    std::string path = command.substr(4);
    return path == name || (path.size() > name.size() && path.compare(path.size() - name.size(), name.size(), name) == 0 &&
                            path[path.size() - name.size() - 1] == '/');
}

// No listing names a path: every LIST goes alone, after a change into the directory.
void expectListingsWithoutArguments(const FtpServer& server) {
    std::vector<std::string> commands = server.commands();
    int lists = 0;
    for (const std::string& c : commands) {
        if (c.rfind("LIST", 0) != 0) continue;
        ++lists;
        EXPECT_EQ(c, "LIST") << "a listing with an argument";
    }
    // The top directory and, for every name, N, N/deeper and N/deeper/N, once each: the second
    // pass walks the listings the survey fetched.
    EXPECT_EQ(lists, 1 + 3 * static_cast<int>(std::size(kNames)));
    for (const NameCase& c : kNames) {
        SCOPED_TRACE(c.what);
        std::string name = asLogged(server.kind(), c.name);
        bool entered = std::any_of(commands.begin(), commands.end(),
                                   [&](const std::string& command) { return entersDirectory(command, name); });
        EXPECT_TRUE(entered) << "no CWD into " << name;
    }
}

class AwkwardNames : public ::testing::TestWithParam<Server> {};

TEST_P(AwkwardNames, ArriveByteForByteAndASecondRunFetchesNothing) {
    TempDir remote, local;
    buildTree(remote.path());
    FtpServer server(GetParam().kind, remote.path(), GetParam().scenario);
    ASSERT_TRUE(server.ok());
    EngineRun run(local.path(), server.url());
    run.runOnce();

    for (std::size_t i = 0; i < std::size(kNames); ++i) {
        SCOPED_TRACE(std::string(kNames[i].what) + ": \"" + kNames[i].name + "\"");
        const std::string& n = kNames[i].name;
        EXPECT_TRUE(fs::is_directory(local / n)) << "directory missing";
        EXPECT_TRUE(readFile(local / (n + "/" + n)) == contentFor(i, 1)) << "file inside it";
        EXPECT_TRUE(readFile(local / (n + "/deeper/" + n + "/" + n)) == contentFor(i, 2)) << "file one level down";
    }
    EXPECT_EQ(differences(treeContents(local.path(), {"debug.log"}), treeContents(remote.path())), "");
    ASSERT_FALSE(run.channel.captions().empty());
    EXPECT_EQ(run.channel.captions().back(), "All files updated");
    expectListingsWithoutArguments(server);

    run.channel.clear();
    run.restartLog();
    run.runOnce();
    for (const std::string& line : run.log())
        EXPECT_EQ(line.rfind("Downloading", 0), std::string::npos) << "second run downloaded: " << line;
    ASSERT_FALSE(run.channel.captions().empty());
    EXPECT_EQ(run.channel.captions().back(), "All files updated");
}

// A pipe's reader waits for ever: a run that met one must not wait a minute to say so.
constexpr int kShortIdleTimeoutMs = 3000;

// A pipe and a device have no bytes to fetch (a pipe's reader waits for ever): whatever form a
// server lists them in, the passes skip them and say so, and the files beside them arrive.
class SpecialEntries : public ::testing::TestWithParam<Server> {};

TEST_P(SpecialEntries, PipesAndDevicesAreSkippedAndLogged) {
    TempDir remote, local;
    writeFile(remote / "plain.txt", "plain\n");
    fs::create_directories(remote / "dev");
    writeFile(remote / "dev/inside.txt", "inside\n");
    ASSERT_EQ(mkfifo((remote / "pipe").c_str(), 0644), 0) << std::strerror(errno);
    ASSERT_EQ(mknod((remote / "dev/null").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0) << std::strerror(errno);
    FtpServer server(GetParam().kind, remote.path());
    ASSERT_TRUE(server.ok());
    EngineRun run(local.path(), server.url());
    run.config.source.pool.idleTimeoutMs = kShortIdleTimeoutMs;
    run.runOnce();

    EXPECT_EQ(readFile(local / "plain.txt"), "plain\n");
    EXPECT_EQ(readFile(local / "dev/inside.txt"), "inside\n");
    EXPECT_FALSE(fs::exists(fs::symlink_status(local / "pipe")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(local / "dev/null")));
    std::vector<std::string> log = run.log();
    EXPECT_NE(std::find(log.begin(), log.end(), "parseFileList: special file skipped: pipe"), log.end());
    EXPECT_NE(std::find(log.begin(), log.end(), "parseFileList: special file skipped: null"), log.end());
    EXPECT_EQ(server.count("RETR"), 2);
    ASSERT_FALSE(run.channel.captions().empty());
    EXPECT_EQ(run.channel.captions().back(), "All files updated");
}

// Some set-ups list a directory's "." and ".." among its entries (ProFTPD's "ListOptions -a",
// Pure-FTPd's -D). They are the directory itself and its parent, nothing to mirror: a run passes
// over them without an error and ends "All files updated".
class DotEntries : public ::testing::TestWithParam<Server> {};

TEST_P(DotEntries, AreNeitherMirroredNorCountedAsErrors) {
    TempDir remote, local;
    writeFile(remote / "top.txt", "top\n");
    fs::create_directories(remote / "sub");
    writeFile(remote / "sub/inner.txt", "inner\n");
    FtpServer server(GetParam().kind, remote.path(), GetParam().scenario, {"--dot-entries"});
    ASSERT_TRUE(server.ok()) << server.errorText();
    EngineRun run(local.path(), server.url());
    run.runOnce();

    std::vector<std::string> log = run.log();
    std::string logText;
    for (const std::string& line : log) logText += "  " + line + "\n";
    SCOPED_TRACE("debug.log:\n" + logText);
    EXPECT_TRUE(treeContents(local.path(), {"debug.log"}) == treeContents(remote.path()));
    EXPECT_EQ(server.count("LIST"), 2);
    EXPECT_EQ(server.count("RETR"), 2);
    EXPECT_EQ(run.errors(), 0);
    ASSERT_FALSE(run.channel.captions().empty());
    EXPECT_EQ(run.channel.captions().back(), "All files updated");
}

const Server kServers[] = {
    {"pyftpdlib", FtpServerKind::Pyftpdlib, "none"},
    {"vsftpd", FtpServerKind::Vsftpd, "none"},
    {"ProFTPD", FtpServerKind::Proftpd, "none"},
    {"PureFTPd", FtpServerKind::PureFtpd, "none"},
    // Windows servers' listings, served by pyftpdlib.
    {"DosListing", FtpServerKind::Fault, "dos-listing"},
    {"DosListing24h", FtpServerKind::Fault, "dos-listing-24h"},
};

std::string label(const ::testing::TestParamInfo<Server>& info) {
    return info.param.label;
}

INSTANTIATE_TEST_SUITE_P(Servers, AwkwardNames, ::testing::ValuesIn(kServers), label);
// The real servers that list pipes and devices (with the size 0; "major, minor" is only in the
// parser's tables). Pure-FTPd leaves them out of its listings.
INSTANTIATE_TEST_SUITE_P(Servers, SpecialEntries, ::testing::ValuesIn(kServers, kServers + 3), label);
// The real servers that can list "." and "..".
INSTANTIATE_TEST_SUITE_P(Servers, DotEntries, ::testing::ValuesIn(kServers + 2, kServers + 4), label);

}  // namespace

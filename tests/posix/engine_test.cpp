// The whole update against real FTP servers on loopback.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include "platform/platform.h"
#include "support/engine_run.h"
#include "support/ftp_server.h"
#include "support/temp_dir.h"
#include "source/ftp/held_reply.h"
#include "source/transfer_outcome.h"
#include "update/update_channel.h"

namespace fs = std::filesystem;

namespace {

// A remote tree with what an update must get right, and a program directory that already holds
// an up-to-date file (same size, other bytes: size is the only test) and an outdated one.
struct Trees {
    TempDir remote, local, scratch;

    Trees() {
        fs::create_directories(remote / "big");
        fs::create_directories(remote / "empty-dir");
        fs::create_directories(remote / "nested/deeper");
        fs::create_directories(remote / "nested/pkg");
        writeFile(remote / "readme.txt", "hello\n");
        writeFile(remote / "unchanged.txt", "remote version");
        writeFile(remote / "differs.txt", "new content\n");
        writeFile(remote / "empty.dat", "");
        writeFile(remote / "name with spaces.txt", "spaced out\n");
        writeFile(remote / "big/large.bin", pattern(3 * 1024 * 1024 + 123457, 7));
        writeFile(remote / "nested/deeper/leaf.txt", "leaf\n");
        fs::create_directories(scratch / "unpacked");
        writeFile(scratch / "unpacked/member.txt", "from the archive\n");
        std::string tar = "tar czf '" + (remote / "nested/pkg/data.tgz") + "' -C '" + scratch.path() + "' unpacked";
        EXPECT_EQ(std::system(tar.c_str()), 0);

        writeFile(local / "unchanged.txt", "local  version");
        writeFile(local / "differs.txt", "old\n");
    }

    std::int64_t size(const std::string& relative) { return static_cast<std::int64_t>(fs::file_size(remote / relative)); }

    // The remote tree, byte for byte, except the file whose size already matched, plus what the
    // archive unpacked beside itself.
    std::vector<std::pair<std::string, std::string>> mirrored() {
        auto expected = treeContents(remote.path());
        for (auto& [path, content] : expected)
            if (path == "unchanged.txt") content = "local  version";
        expected.emplace_back("nested/pkg/unpacked/", "");
        expected.emplace_back("nested/pkg/unpacked/member.txt", "from the archive\n");
        std::sort(expected.begin(), expected.end());
        return expected;
    }
};

class EngineAgainstServer : public ::testing::TestWithParam<FtpServerKind> {};

// The log with the time the switch's renames took written "<time>": the one figure that differs
// from run to run.
std::vector<std::string> withoutRenameTime(std::vector<std::string> log) {
    const std::string took = "; renames took ";
    for (std::string& line : log) {
        std::size_t at = line.find(took);
        if (line.rfind("switchRelease: ", 0) == 0 && at != std::string::npos) line = line.substr(0, at + took.size()) + "<time>";
    }
    return log;
}

// A try that reached its first byte sooner than this is not held: 0 holds every file's end, as
// across a slow link.
constexpr int kHoldEveryFileEnd = 0;

// A cold run and a run that changes nothing, through `connections` connections: whatever runs
// ahead, the mirror, the log and the captions are those of one connection, in listing order.
void mirrorAndRunAgain(FtpServerKind kind, int connections, int shortestHeldTryMs = SourceConfig{}.shortestHeldTryMs) {
    Trees trees;
    FtpServer server(kind, trees.remote.path());
    ASSERT_TRUE(server.ok());
    EngineRun run(trees.local.path(), server.url());
    run.config.source.pool.connections = connections;
    run.config.source.shortestHeldTryMs = shortestHeldTryMs;
    // The counts below are of LIST: STAT's listings have a test of their own.
    run.config.source.statListings = false;
    run.runOnce();

    auto expected = trees.mirrored();
    EXPECT_EQ(treeContents(trees.local.path(), {"debug.log"}), expected);

    const std::string url = server.url();
    std::vector<std::string> expectedLog = {
        "downloadThread: curl options set",
        "getTotalSize: new directory entered:", url + "big/",
        "getTotalSize: new directory entered:", url + "empty-dir/",
        "getTotalSize: new directory entered:", url + "nested/",
        "getTotalSize: new directory entered:", url + "nested/deeper/",
        "getTotalSize: new directory entered:", url + "nested/pkg/",
        "downloadThread: totalsize found",
        "parseFileList: new directory entered:", url + "big/",
        "Downloading large.bin",
        "Downloading differs.txt",
        "parseFileList: new directory entered:", url + "empty-dir/",
        "Downloading empty.dat",
        "Downloading name with spaces.txt",
        "parseFileList: new directory entered:", url + "nested/",
        "parseFileList: new directory entered:", url + "nested/deeper/",
        "Downloading leaf.txt",
        "parseFileList: new directory entered:", url + "nested/pkg/",
        "Downloading data.tgz",
        "Downloading readme.txt",
        "downloadThread: filelist parsed",
        "switchRelease: 7 files put in place, 0 removed; renames took <time>",
        "switchRelease: upd-previous/ keeps the release before for upd --restore-previous: 1 changed files, 0.0 MB",
        "downloadThread: done",
    };
    EXPECT_EQ(withoutRenameTime(run.log()), expectedLog);

    std::vector<std::string> expectedCaptions = {
        "Checking filelist",         "Comparing files",
        "Downloading large.bin",     "Downloading differs.txt",
        "Downloading empty.dat",     "Downloading name with spaces.txt",
        "Downloading leaf.txt",      "Downloading data.tgz",
        "Downloading readme.txt",    "Comparing files",
        "All files updated",
    };
    EXPECT_EQ(run.channel.captions(), expectedCaptions);

    // One step per directory listed, the top one included; the total twice, the same both times,
    // and it is what the pass then reports.
    std::int64_t total = trees.size("big/large.bin") + trees.size("differs.txt") + trees.size("name with spaces.txt") +
                         trees.size("nested/deeper/leaf.txt") + trees.size("nested/pkg/data.tgz") +
                         trees.size("readme.txt") + 400;
    auto notices = run.channel.notices();
    EXPECT_EQ(run.channel.count(PROGRESS_STEP), 6);
    std::vector<std::int64_t> totals;
    std::int64_t afterFirstTotal = 0;
    for (const RecordedNotice& n : notices) {
        if (n.code == PROGRESS_TOTAL) {
            totals.push_back(n.value);
        } else if (n.code == PROGRESS_BYTES && totals.size() == 1) {
            afterFirstTotal += n.value;
        } else if (n.code == PROGRESS_STEP) {
            EXPECT_TRUE(totals.empty()) << "a step after the survey";
        }
    }
    EXPECT_EQ(totals, (std::vector<std::int64_t>{total, total}));
    // The pass also reports the bytes of its own listings, which the total leaves out.
    EXPECT_GT(afterFirstTotal, total);
    // One login per connection for the whole run: connections are kept between transfers.
    int logins = server.count("USER");
    EXPECT_GE(logins, 1);
    EXPECT_LE(logins, connections);
    // Each directory is listed once: the pass walks the listings the survey fetched. So listings
    // and files no longer alternate, and each connection asks for each transfer type once.
    EXPECT_EQ(server.count("LIST"), 6);
    EXPECT_LE(server.count("TYPE A"), logins);
    EXPECT_LE(server.count("TYPE I"), logins);

    run.channel.clear();
    run.restartLog();
    run.runOnce();
    for (const std::string& line : run.log())
        EXPECT_EQ(line.rfind("Downloading", 0), std::string::npos) << "second run downloaded: " << line;
    EXPECT_EQ(server.count("LIST"), 12) << "the run that changed nothing listed a directory twice";
    std::vector<std::string> captions = run.channel.captions();
    ASSERT_FALSE(captions.empty());
    EXPECT_EQ(std::count(captions.begin(), captions.end(), "Comparing files"), 1 + 8);
    EXPECT_EQ(captions.back(), "All files updated");
    EXPECT_EQ(treeContents(trees.local.path(), {"debug.log"}), expected);
}

TEST_P(EngineAgainstServer, MirrorsTheTreeAndASecondRunFetchesNothing) {
    for (int connections : {1, 4}) {
        SCOPED_TRACE(std::to_string(connections) + " connection(s)");
        mirrorAndRunAgain(GetParam(), connections);
    }
    // As across a slow link, where the end of each file waits for the server's final reply
    // outside libcurl: the same tree, log and captions.
    SCOPED_TRACE("4 connections, each file's end held for its final reply");
    long heldBefore = heldFileEnds();
    mirrorAndRunAgain(GetParam(), 4, kHoldEveryFileEnd);
    EXPECT_GT(heldFileEnds(), heldBefore) << "no file's end was held";
}

INSTANTIATE_TEST_SUITE_P(Servers, EngineAgainstServer,
                         ::testing::Values(FtpServerKind::Pyftpdlib, FtpServerKind::Vsftpd, FtpServerKind::Proftpd,
                                           FtpServerKind::PureFtpd),
                         [](const auto& info) {
                             std::string name = kindName(info.param);
                             name.erase(std::remove(name.begin(), name.end(), '-'), name.end());
                             return name;
                         });

// A server that allows fewer connections than a run would open costs no error: the run goes on
// with those it has, and says so once.
TEST(EngineConnections, AServerThatAllowsFewerGoesOnWithThoseItHas) {
    struct Case {
        const char* why;
        FtpServerKind kind;
        const char* scenario;
        std::vector<std::string> args;
    } cases[] = {
        // vsftpd's own limit per address: the third login is answered 421.
        {"vsftpd max_per_ip=2", FtpServerKind::Vsftpd, "none", {"--max-per-ip", "2"}},
        // A server that takes one connection only.
        {"one connection", FtpServerKind::Fault, "one-connection", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        if (!FtpServer::available(c.kind)) continue;
        Trees trees;
        FtpServer server(c.kind, trees.remote.path(), c.scenario, c.args);
        ASSERT_TRUE(server.ok()) << server.errorText();
        EngineRun run(trees.local.path(), server.url());
        run.config.source.pool.connections = 4;
        run.runOnce();

        EXPECT_EQ(run.errors(), 0);
        ASSERT_FALSE(run.channel.captions().empty());
        EXPECT_EQ(run.channel.captions().back(), "All files updated");
        EXPECT_EQ(treeContents(trees.local.path(), {"debug.log"}), trees.mirrored());
        std::vector<std::string> log = run.log();
        EXPECT_EQ(std::count_if(log.begin(), log.end(),
                                [](const std::string& line) {
                                    return line.rfind("transferPool: the server refused another connection", 0) == 0;
                                }),
                  1)
            << [&] {
                   std::string text;
                   for (const std::string& line : log) text += line + "\n";
                   return text;
               }();
    }
}

// Each listing that arrives ahead of the walk has its own subdirectories listed ahead in turn,
// not only those of the directory the walk is in. The server sends "held" only once "deep" has
// been asked for; "deep" lies below "other", which the walk enters after "held": listed ahead
// only one level below the walk, "deep" would wait for "held", and "held" for the idle clock.
TEST(EngineListingsAhead, ListingsThatArriveAheadHaveTheirSubdirectoriesListedAheadToo) {
    TempDir remote, local;
    fs::create_directories(remote / "held");
    fs::create_directories(remote / "other/deep");
    writeFile(remote / "held/h.txt", "held\n");
    writeFile(remote / "other/deep/d.txt", "deep\n");
    writeFile(remote / "top.txt", "top\n");
    FtpServer server(FtpServerKind::Fault, remote.path(), "held-listing");
    ASSERT_TRUE(server.ok());
    EngineRun run(local.path(), server.url());
    run.config.source.pool.connections = 2;
    run.config.source.pool.idleTimeoutMs = 2000;
    run.runOnce();

    EXPECT_EQ(run.errors(), 0);
    EXPECT_EQ(treeContents(local.path(), {"debug.log"}), treeContents(remote.path()));
    EXPECT_EQ(server.count("LIST"), 4) << "a directory was listed twice, or one not at all";
    const std::string url = server.url();
    std::vector<std::string> log = run.log();
    std::vector<std::string> surveyed(log.begin(), std::find(log.begin(), log.end(), "downloadThread: totalsize found"));
    EXPECT_EQ(surveyed, (std::vector<std::string>{
                            "downloadThread: curl options set",
                            "getTotalSize: new directory entered:", url + "held/",
                            "getTotalSize: new directory entered:", url + "other/",
                            "getTotalSize: new directory entered:", url + "other/deep/",
                        }));
}

TEST(EngineStop, AStopWithFourTransfersInFlightLeavesEveryOldFileWhole) {
    TempDir remote, local;
    constexpr int kFiles = 6;
    for (int i = 0; i < kFiles; ++i) {
        writeFile(remote / ("f" + std::to_string(i) + ".bin"), pattern(3 * 1024 * 1024, i));
        writeFile(local / ("f" + std::to_string(i) + ".bin"), "old " + std::to_string(i));
    }
    // About 1 MB/s per data connection: every transfer is still on its way at the stop.
    FtpServer server(FtpServerKind::Fault, remote.path(), "slow");
    ASSERT_TRUE(server.ok());
    EngineRun run(local.path(), server.url());
    run.config.source.pool.connections = 4;

    run.start();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (server.count("RETR") < 4 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_GE(server.count("RETR"), 4) << "four files were never on their way at once";
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    run.stop();

    for (int i = 0; i < kFiles; ++i)
        EXPECT_EQ(readFile(local / ("f" + std::to_string(i) + ".bin")), "old " + std::to_string(i));
    EXPECT_EQ(treeContents(local.path(), {"debug.log"}).size(), static_cast<std::size_t>(kFiles))
        << "a temporary file was left behind";
}

TEST(EngineStop, StopDuringAStalledTransferKeepsTheOldFile) {
    TempDir remote, local;
    fs::create_directories(remote / "sub");
    writeFile(remote / "sub/stalled.bin", pattern(100000, 3));
    writeFile(local / "keep.txt", "unrelated");
    fs::create_directories(local / "sub");
    writeFile(local / "sub/stalled.bin", "the old, good file");
    FtpServer server(FtpServerKind::Fault, remote.path(), "stall-data");
    ASSERT_TRUE(server.ok());
    EngineRun run(local.path(), server.url());

    run.start();
    ASSERT_TRUE(run.waitForLogLine("Downloading stalled.bin", 10));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    auto started = std::chrono::steady_clock::now();
    run.stop();
    auto took = std::chrono::steady_clock::now() - started;
    EXPECT_LT(took, std::chrono::seconds(2));

    EXPECT_EQ(readFile(local / "sub/stalled.bin"), "the old, good file");
    auto left = treeContents(local.path(), {"debug.log"});
    EXPECT_EQ(left.size(), 3u) << "no temporary file may be left behind";
    // The stopped run ends without its closing lines.
    EXPECT_EQ(run.log().back(), "Downloading stalled.bin");
}

TEST(EngineStop, StopDuringThePauseBetweenTriesEndsAtOnce) {
    TempDir remote, local;
    writeFile(remote / "cut.bin", pattern(100000, 5));
    writeFile(local / "cut.bin", "the old, good file");
    FtpServer server(FtpServerKind::Fault, remote.path(), "cut-file");
    ASSERT_TRUE(server.ok());
    EngineRun run(local.path(), server.url());

    auto retries = [&] {
        std::vector<std::string> lines = run.log();
        return std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
            return line.rfind("downloadFile: retrying cut.bin at ", 0) == 0;
        });
    };
    run.start();
    // The retry is logged as its pause begins; the second pause is the longer one (500 ms). The
    // last look that found no second retry comes before that pause began, so the pause cannot end
    // before it plus 500 ms: a stop that waited the pause out returns later than that, whatever
    // the machine's load.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    auto beforePause = std::chrono::steady_clock::now();
    for (;;) {
        auto looked = std::chrono::steady_clock::now();
        if (retries() >= 2 || looked >= deadline) break;
        beforePause = looked;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_EQ(retries(), 2);
    run.stop();
    auto stopped = std::chrono::steady_clock::now();

    EXPECT_LT(stopped, beforePause + std::chrono::milliseconds(2 * FIRST_RETRY_PAUSE_MS))
        << "the stop waited for the pause to run out";
    EXPECT_EQ(server.count("RETR /cut.bin"), 2) << "a third try began after the stop";
    EXPECT_EQ(readFile(local / "cut.bin"), "the old, good file");
    EXPECT_EQ(treeContents(local.path(), {"debug.log"}).size(), 1u) << "a temporary file was left behind";
}

TEST(EngineStop, ARunStartedAfterAStopBeginsAtTheTop) {
    // The first run stalls inside a subdirectory; after the stop the next run, against a good
    // server, must land every file where an undisturbed run would.
    Trees trees;
    FtpServer stalling(FtpServerKind::Fault, trees.remote.path(), "stall-data");
    FtpServer good(FtpServerKind::Pyftpdlib, trees.remote.path());
    ASSERT_TRUE(stalling.ok() && good.ok());
    EngineRun run(trees.local.path(), stalling.url());

    run.start();
    ASSERT_TRUE(run.waitForLogLine("Downloading large.bin", 10));
    run.stop();
    ASSERT_TRUE(platform::changeDir(trees.local.path()));
    run.config.baseUrl = good.url();
    run.start();
    ASSERT_TRUE(run.waitForLogLine("downloadThread: done", 30));
    run.stop();

    EXPECT_EQ(readFile(trees.local / "big/large.bin"), readFile(trees.remote / "big/large.bin"));
    EXPECT_EQ(readFile(trees.local / "nested/pkg/unpacked/member.txt"), "from the archive\n");
    EXPECT_FALSE(fs::exists(trees.local / "big/big")) << "the new run started inside the old one's directory";
    EXPECT_EQ(run.channel.captions().back(), "All files updated");
}

}  // namespace

namespace {

// LIST reads an argument that begins with "-" as its options; such a directory must still be
// listed as itself and not as the directory above it.
TEST_P(EngineAgainstServer, DirectoriesNamedLikeOptionsAreListedAsThemselves) {
    TempDir remote, local;
    fs::create_directories(remote / "-la/-R");
    writeFile(remote / "-la/inside.txt", "inside\n");
    writeFile(remote / "-la/-R/deeper.txt", "deeper\n");
    writeFile(remote / "top.txt", "top\n");
    FtpServer server(GetParam(), remote.path());
    ASSERT_TRUE(server.ok());
    EngineRun run(local.path(), server.url());
    run.runOnce();
    EXPECT_EQ(treeContents(local.path(), {"debug.log"}), treeContents(remote.path()));
    EXPECT_EQ(run.channel.captions().back(), "All files updated");
}

// Round trips: after the first listing has shown where the session starts, a directory whose
// path is plain goes as LIST with its absolute path and no CWD at all; one whose name a server
// could read as something else than a path (a space here) is listed after one CWD along its
// absolute path (libcurl would otherwise first go back to the start with a CWD of its own); and
// every file goes by RETR with its absolute path and no CWD at all.
TEST_P(EngineAgainstServer, OneRoundTripForTheDirectoryOfAListingAndNoneForFiles) {
    Trees trees;
    fs::create_directories(trees.remote / "odd name");
    writeFile(trees.remote / "odd name/inside.txt", "inside\n");
    FtpServer server(GetParam(), trees.remote.path());
    ASSERT_TRUE(server.ok());
    EngineRun run(trees.local.path(), server.url());
    // How LIST goes; STAT's listings have a test of their own.
    run.config.source.statListings = false;
    run.runOnce();
    ASSERT_EQ(run.channel.captions().back(), "All files updated");

    std::vector<std::string> commands = server.commands();
    std::vector<std::string> changes, listedByPath, retrieved;
    int listedHere = 0;
    for (const std::string& c : commands) {
        if (c.rfind("CWD ", 0) == 0) changes.push_back(c.substr(4));
        if (c.rfind("RETR ", 0) == 0) retrieved.push_back(c.substr(5));
        if (c.rfind("LIST ", 0) == 0) listedByPath.push_back(c.substr(5));
        if (c == "LIST") ++listedHere;
    }
    // Seven directories, each listed once (the second pass walks the survey's listings): the
    // very first with neither CWD nor path, "odd name" after its CWD, the others by path.
    EXPECT_EQ(listedHere, 2);
    EXPECT_EQ(changes, (std::vector<std::string>{"/odd name"}));
    std::sort(listedByPath.begin(), listedByPath.end());
    EXPECT_EQ(listedByPath,
              (std::vector<std::string>{"/big", "/empty-dir", "/nested", "/nested/deeper", "/nested/pkg"}));
    std::vector<std::string> expectedFiles = {"/big/large.bin",          "/differs.txt",
                                              "/empty.dat",              "/name with spaces.txt",
                                              "/nested/deeper/leaf.txt", "/nested/pkg/data.tgz",
                                              "/odd name/inside.txt",    "/readme.txt"};
    // Several connections fetch at once, so the server may see them in another order.
    std::sort(retrieved.begin(), retrieved.end());
    EXPECT_EQ(retrieved, expectedFiles);
}

// What the passes see through STAT must be what they see through LIST, on every server: names
// with double and leading spaces, a dot file, a symbolic link, an empty file, an empty directory
// (which some servers answer like one that is not there) and a name STAT is never asked with. A
// run by STAT and a run by LIST leave the same tree and write the same log; the run by STAT asked
// no directory by LIST but the top one (before the server's entry directory is known), the one
// whose two listings were compared, the empty one, the one with a dot file and the one with a
// space in its name.
TEST_P(EngineAgainstServer, StatListsEveryDirectoryAsListDoes) {
    struct Run {
        std::vector<std::string> tree;
        std::vector<std::string> log, listings;
    };
    // One served tree for both runs (an archive made again would differ in its time stamps).
    Trees trees;
    fs::create_directories(trees.remote / "odd name");
    fs::create_directories(trees.remote / "spaces/inner");
    writeFile(trees.remote / "odd name/inside.txt", "inside\n");
    writeFile(trees.remote / "spaces/  leading", "two leading spaces\n");
    writeFile(trees.remote / "spaces/a  b.txt", "double\n");
    writeFile(trees.remote / "spaces/.dot", "dot file\n");
    writeFile(trees.remote / "spaces/inner/empty", "");
    fs::create_symlink("a  b.txt", trees.remote / "spaces/link");
    FtpServer server(GetParam(), trees.remote.path());
    ASSERT_TRUE(server.ok());
    auto runOnce = [&](bool byStat) {
        TempDir local;
        fs::copy(trees.local.path(), local.path(), fs::copy_options::recursive);
        std::size_t before = server.commands().size();
        EngineRun run(local.path(), server.url());
        // One connection: the order of the commands is the walk's.
        run.config.source.pool.connections = 1;
        run.config.source.statListings = byStat;
        run.runOnce();
        Run result;
        // Paths and sizes: a failed comparison says what differs without printing megabytes.
        for (const auto& [path, content] : treeContents(local.path(), {"debug.log"}))
            result.tree.push_back(path + " " + std::to_string(content.size()) + " " +
                                  std::to_string(std::hash<std::string>{}(content)));
        result.log = withoutRenameTime(run.log());
        std::vector<std::string> commands = server.commands();
        for (std::size_t i = before; i < commands.size(); ++i) {
            const std::string& c = commands[i];
            if (c.rfind("LIST", 0) == 0 || c.rfind("STAT", 0) == 0) result.listings.push_back(c);
        }
        return result;
    };
    Run byList = runOnce(false);
    Run byStat = runOnce(true);
    EXPECT_EQ(byStat.tree, byList.tree);
    EXPECT_EQ(byStat.log, byList.log);
    ASSERT_FALSE(byList.log.empty());
    EXPECT_EQ(byList.log.back(), "downloadThread: done");
    for (const std::string& c : byList.listings) EXPECT_EQ(c.rfind("STAT", 0), std::string::npos) << c;
    std::vector<std::string> stats, lists;
    for (const std::string& c : byStat.listings) (c.rfind("STAT", 0) == 0 ? stats : lists).push_back(c);
    std::sort(stats.begin(), stats.end());
    std::sort(lists.begin(), lists.end());
    // Nine directories, seven of plain names. The first asked by STAT is the one compared,
    // listed by LIST too; the empty one's STAT proves nothing, and it goes by LIST after; so does
    // "spaces" on a server that shows dot files (Pure-FTPd shows none either way), since the
    // compared directory gave no chance to see whether LIST shows them too.
    bool showsDotFiles = std::any_of(byList.tree.begin(), byList.tree.end(),
                                     [](const std::string& e) { return e.rfind("spaces/.dot ", 0) == 0; });
    EXPECT_EQ(stats.size(), 7u) << ::testing::PrintToString(stats);
    EXPECT_NE(std::find(stats.begin(), stats.end(), "STAT /empty-dir/"), stats.end());
    EXPECT_NE(std::find(stats.begin(), stats.end(), "STAT /spaces/"), stats.end());
    EXPECT_EQ(lists.size(), showsDotFiles ? 5u : 4u) << ::testing::PrintToString(lists);
    EXPECT_NE(std::find(lists.begin(), lists.end(), "LIST /empty-dir"), lists.end());
    EXPECT_EQ(std::find(lists.begin(), lists.end(), "LIST /spaces") != lists.end(), showsDotFiles);
}

}  // namespace

namespace {

// A server that shows a directory inside every directory must not walk the update into the
// ground: the walk stops 100 levels down and says so.
TEST(EngineDepth, TreesDeeperThanAHundredLevelsEndHonestly) {
    TempDir remote, local;
    std::string deep = remote.path(), level99;
    for (int level = 1; level <= 102; ++level) {
        deep += "/d";
        if (level == 99) level99 = deep;
    }
    fs::create_directories(deep);
    writeFile(level99 + "/d-file.txt", "in the 99th level\n");
    writeFile(deep + "/too-deep.txt", "never fetched\n");
    FtpServer server(FtpServerKind::Pyftpdlib, remote.path());
    ASSERT_TRUE(server.ok());
    EngineRun run(local.path(), server.url());
    run.runOnce();

    std::string reached = local.path();
    for (int level = 0; level < 99; ++level) reached += "/d";
    // The walk went down to it; the run, cut short, switched none of its files in.
    EXPECT_TRUE(fs::is_directory(reached));
    EXPECT_FALSE(fs::exists(reached + "/d-file.txt")) << "a run that did not fetch every file put one in place";
    EXPECT_FALSE(fs::exists(reached + "/d/d")) << "walked past the hundredth level";
    EXPECT_EQ(run.channel.captions().back(), "Update incomplete - see debug.log");
    EXPECT_GE(run.errors(), 1);
}

}  // namespace

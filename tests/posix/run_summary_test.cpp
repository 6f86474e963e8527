// What a run tells the window as it ends, against a real FTP server on loopback: its first error
// with how its transfer failed, and the files it put in place, which the status line turns into
// its sentence.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "support/engine_run.h"
#include "support/ftp_server.h"
#include "support/temp_dir.h"
#include "ui/status_text.h"

namespace fs = std::filesystem;

namespace {

// A loopback port that nothing listens on: bound, then let go.
int closedPort() {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
    getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
    close(s);
    return ntohs(address.sin_port);
}

TEST(RunSummary, EachEndReachesTheWindowWithItsCause) {
    TempDir remote;
    writeFile(remote / "readme.txt", "hello\n");
    fs::create_directories(remote / "data");
    writeFile(remote / "data/big.bin", std::string(300000, 'x'));
    FtpServer server(FtpServerKind::Pyftpdlib, remote.path());
    ASSERT_TRUE(server.ok());
    struct Case {
        const char* why;
        std::string url;
        int filesWritten;
        std::string sentence;  // "" for a run without errors
    };
    const Case cases[] = {
        {"dead host", "ftp://127.0.0.1:" + std::to_string(closedPort()) + "/", 0,
         "The update server cannot be reached. Check the connection and press Update."},
        {"missing release", server.url() + "no-such-release/", 0,
         "The release is not on the server. Check the address in bin/host.ini."},
        {"good run", server.url(), 2, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        TempDir local;
        EngineRun run(local.path(), c.url);
        run.runOnce();
        std::vector<RunSummary> summaries = run.channel.summaries();
        ASSERT_EQ(summaries.size(), 1u) << "one summary, at the end";
        const RunSummary& s = summaries[0];
        EXPECT_EQ(s.errors, run.errors());
        EXPECT_EQ(s.filesWritten, c.filesWritten);
        if (c.sentence.empty()) {
            EXPECT_EQ(s.errors, 0);
            EXPECT_EQ(s.why, "");
            EXPECT_EQ(s.bytesWritten, 300006);
            // The window counts the files: the survey's plan, then one notice per file begun.
            EXPECT_EQ(run.channel.sum(FILES_PLANNED), 2);
            EXPECT_EQ(run.channel.count(FILE_STARTED), 2);
        } else {
            EXPECT_GT(s.errors, 0);
            EXPECT_EQ(failureSentence(s, 0), c.sentence) << "first error: " << s.why;
        }
        // The summary comes after the last caption and the last notice.
        EXPECT_EQ(run.channel.captions().back(), c.sentence.empty() ? "All files updated" : "Update incomplete - see debug.log");
    }
}

TEST(RunSummary, AStoppedRunSendsNone) {
    TempDir remote, local;
    writeFile(remote / "readme.txt", "hello\n");
    FtpServer server(FtpServerKind::Pyftpdlib, remote.path());
    ASSERT_TRUE(server.ok());
    EngineRun run(local.path(), server.url());
    run.stopFlag().request();
    run.runOnce();
    run.stopFlag().clear();
    EXPECT_TRUE(run.channel.summaries().empty());
}

}  // namespace

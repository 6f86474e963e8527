// The test FTP servers themselves, checked with plain libcurl: each kind serves a small tree, logs
// its commands and goes away with its FtpServer; the cheap fault scenarios do what they say.
#include "support/ftp_server.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <curl/curl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

namespace {

namespace fs = std::filesystem;

// A scratch directory served as the FTP root and removed with the object. If mkdtemp fails, root_
// stays empty, nothing is written and the destructor removes nothing. It must outlive the server
// that serves it.
class Tree {
public:
    Tree() {
        std::string pattern = (fs::temp_directory_path() / "upd-ftp-tree-XXXXXX").string();
        // mkdtemp replaces the X's in place, so it needs the string's own writable buffer;
        // afterwards `pattern` holds the real path.
        if (mkdtemp(pattern.data()) == nullptr) {
            ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
            return;
        }
        root_ = pattern;
        // vsftpd serves as user "ftp": the root must be 0755, not mkdtemp's 0700.
        chmod(root_.c_str(), 0755);
        write("hello.txt", "hello world\n");
        std::string big;
        // Exactly 10,000 bytes, the alphabet over and over: byte 0 is 'a', byte 26 is 'a' again,
        // byte 9,999 is 'p'. CutFile and the two DOS listing tests depend on this size.
        for (int i = 0; i < 10000; ++i) {
            big.push_back(static_cast<char>('a' + i % 26));
        }
        write("big.bin", big);
        write("sub/inner.txt", "inner\n");
        // Nothing on disk locks this directory; it is the refuse-dir scenario that refuses it.
        write("locked/secret.txt", "secret\n");
    }
    ~Tree() {
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ec;
        if (!root_.empty()) {
            fs::remove_all(root_, ec);
        }
    }
    // A copy would remove the same directory a second time, perhaps while the other object is
    // still in use.
    Tree(const Tree&) = delete;
    Tree& operator=(const Tree&) = delete;

    const std::string& root() const { return root_; }

    // Creates the missing parent directories first, so "sub/inner.txt" needs no separate step for
    // "sub".
    void write(const std::string& rel, const std::string& content) {
        fs::path p = fs::path(root_) / rel;
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << content;
    }

private:
    std::string root_;
};

struct Fetch {
    CURLcode code = CURLE_OK;
    std::string body;
};

// What collect needs for one transfer: the string to fill, which it does not own, and the size
// above which the transfer is to be stopped.
struct Sink {
    std::string* body;
    std::size_t limit;
};

size_t collect(char* data, size_t size, size_t n, void* user) {
    auto* sink = static_cast<Sink*>(user);
    sink->body->append(data, size * n);
    // Checked after the append, so the body ends up larger than `limit` when the transfer is
    // stopped, by at most one chunk. A body of exactly `limit` bytes passes.
    if (sink->body->size() > sink->limit) {
        return 0;  // CURLE_WRITE_ERROR: enough
    }
    return size * n;
}

// One transfer on `h` (kept between calls, so its connection is reused), bounded in time.
Fetch get(CURL* h, const std::string& url, long timeoutMs = 5000, bool ignoreSize = false,
          std::size_t limit = 64 * 1024 * 1024) {
    Fetch f;
    // `sink` lives on this stack frame, and the handle still holds its address after the return.
    // That is why every call sets CURLOPT_WRITEDATA afresh before performing.
    Sink sink{&f.body, limit};
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeoutMs);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, 3000L);
    // Set to 0 as well as to 1: options stay on a reused handle, so an earlier call's choice would
    // otherwise carry over.
    curl_easy_setopt(h, CURLOPT_IGNORE_CONTENT_LENGTH, ignoreSize ? 1L : 0L);
    // Keeps libcurl from using signals for its timeouts, which would affect the whole test
    // process.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "ftp");
    f.code = curl_easy_perform(h);
    return f;
}

// Owns one curl handle. Cleaning it up also closes the connection kept for reuse, so it should be
// destroyed before the server is.
struct Handle {
    CURL* h = curl_easy_init();
    ~Handle() { curl_easy_cleanup(h); }
};

// Signal 0 delivers nothing and only asks whether the process exists. EPERM means that it does,
// under another user, hence the test for ESRCH. An ended child that has not been waited for still
// exists, so this also requires it to have been reaped.
bool gone(pid_t pid) { return kill(pid, 0) != 0 && errno == ESRCH; }

// --- each kind serves, logs, and ends

class ServeTest : public ::testing::TestWithParam<FtpServerKind> {};

TEST_P(ServeTest, ListsFetchesLogsAndStops) {
    if (!FtpServer::available(GetParam())) {
        GTEST_SKIP() << "this server kind cannot run here";
    }
    Tree tree;
    // Kept outside the block, because the check for the process comes after the server object has
    // been destroyed.
    pid_t pid = 0;
    {
        FtpServer server(GetParam(), tree.root());
        ASSERT_TRUE(server.ok());
        pid = server.pid();
        ASSERT_GT(pid, 0);
        EXPECT_EQ(server.url(), "ftp://127.0.0.1:" + std::to_string(server.port()) + "/");

        Handle h;
        Fetch list = get(h.h, server.url());
        ASSERT_EQ(list.code, CURLE_OK) << curl_easy_strerror(list.code);
        // The space before and the line feed after pin the name down as the whole last column of a
        // line, not a part of a longer name.
        EXPECT_NE(list.body.find(" hello.txt\n"), std::string::npos) << list.body;
        EXPECT_NE(list.body.find(" sub\n"), std::string::npos) << list.body;
        EXPECT_EQ(list.body.find('\r'), std::string::npos);

        Fetch file = get(h.h, server.url() + "hello.txt");
        ASSERT_EQ(file.code, CURLE_OK) << curl_easy_strerror(file.code);
        EXPECT_EQ(file.body, "hello world\n");

        // One login for two transfers: the second went over the connection the handle had kept.
        // DropControl expects two.
        EXPECT_EQ(server.count("USER"), 1);
        EXPECT_EQ(server.count("LIST"), 1);
        EXPECT_EQ(server.count("RETR hello.txt"), 1);
        EXPECT_EQ(server.count("RETR"), 1);
        EXPECT_FALSE(server.commands().empty());
        // libcurl logs in as "anonymous" when the URL names no user.
        EXPECT_EQ(server.commands().front(), "USER anonymous");
    }
    EXPECT_TRUE(gone(pid)) << "server process " << pid << " still exists";
}

INSTANTIATE_TEST_SUITE_P(Kinds, ServeTest,
                         ::testing::Values(FtpServerKind::Pyftpdlib, FtpServerKind::Vsftpd,
                                           FtpServerKind::Proftpd, FtpServerKind::PureFtpd,
                                           FtpServerKind::Fault),
                         [](const ::testing::TestParamInfo<FtpServerKind>& info) {
                             // gtest appends the returned text to the test's name, as in
                             // Kinds/ServeTest.ListsFetchesLogsAndStops/Vsftpd, so it must be
                             // unique and hold only letters, digits and underscores.
                             switch (info.param) {
                             case FtpServerKind::Pyftpdlib:
                                 return std::string("Pyftpdlib");
                             case FtpServerKind::Vsftpd:
                                 return std::string("Vsftpd");
                             case FtpServerKind::Proftpd:
                                 return std::string("Proftpd");
                             case FtpServerKind::PureFtpd:
                                 return std::string("PureFtpd");
                             case FtpServerKind::Fault:
                                 return std::string("FaultNone");
                             }
                             return std::string("Unknown");
                         });

TEST(FtpServerTest, StopEndsTheServerAtOnce) {
    Tree tree;
    FtpServer server(FtpServerKind::Pyftpdlib, tree.root());
    ASSERT_TRUE(server.ok());
    // Read before stop(), while the server is still known to run.
    pid_t pid = server.pid();
    server.stop();
    EXPECT_TRUE(gone(pid));
    EXPECT_FALSE(server.ok());
    server.stop();  // twice is fine
}

TEST(FtpServerTest, MissingRootFailsToStart) {
    // The script refuses at once; the helper reports it without waiting 10 s.
    ::testing::TestPartResultArray failures;
    {
        ::testing::ScopedFakeTestPartResultReporter reporter(
            ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD,
            &failures);
        FtpServer server(FtpServerKind::Pyftpdlib, "/nonexistent/upd-ftp-root");
        EXPECT_FALSE(server.ok());
    }
    EXPECT_GE(failures.size(), 1);
}

// --- fault scenarios that are cheap to check with libcurl alone

class FaultTest : public ::testing::Test {
protected:
    // Each test calls this first: server_ is null until then, and url() dereferences it.
    void start(const std::string& scenario) {
        server_ = std::make_unique<FtpServer>(FtpServerKind::Fault, tree_.root(), scenario);
        ASSERT_TRUE(server_->ok());
    }
    std::string url(const std::string& rel = "") const { return server_->url() + rel; }

    // Members are destroyed in reverse order: the handle closes its connection, then the server
    // ends, and last the tree it serves is removed. Keep this order.
    Tree tree_;
    std::unique_ptr<FtpServer> server_;
    Handle h_;
};

TEST_F(FaultTest, RefuseLogin) {
    start("refuse-login");
    EXPECT_EQ(get(h_.h, url()).code, CURLE_LOGIN_DENIED);
}

TEST_F(FaultTest, CutFile) {
    start("cut-file");
    Fetch f = get(h_.h, url("big.bin"));
    EXPECT_EQ(f.code, CURLE_PARTIAL_FILE) << curl_easy_strerror(f.code);
    // Half of big.bin's 10,000 bytes; what arrived before the error stays in the body.
    EXPECT_EQ(f.body.size(), 5000u);
}

TEST_F(FaultTest, StallData) {
    start("stall-data");
    // The stall is ended by this timeout alone, so one second instead of the default five keeps
    // the test short.
    Fetch f = get(h_.h, url("hello.txt"), 1000);
    EXPECT_EQ(f.code, CURLE_OPERATION_TIMEDOUT) << curl_easy_strerror(f.code);
    EXPECT_TRUE(f.body.empty());
}

TEST_F(FaultTest, EndlessFileWithoutSize) {
    start("endless-file");
    // The limit of 1 MiB ends the transfer: collect returns 0 once the body is larger, and libcurl
    // reports that as CURLE_WRITE_ERROR. Without it the file would run on to the time limit or the
    // default 64 MiB.
    Fetch f = get(h_.h, url("hello.txt"), 5000, /*ignoreSize=*/true, /*limit=*/1 << 20);
    EXPECT_EQ(f.code, CURLE_WRITE_ERROR) << curl_easy_strerror(f.code);
    EXPECT_GT(f.body.size(), 1u << 20);
    EXPECT_EQ(f.body.substr(0, 12), "hello world\n");
    EXPECT_EQ(server_->count("SIZE"), 0);  // IGNORE_CONTENT_LENGTH: RETR without SIZE
}

TEST_F(FaultTest, CutListing) {
    start("cut-listing");
    Fetch f = get(h_.h, url());
    EXPECT_NE(f.code, CURLE_OK);
    EXPECT_FALSE(f.body.empty());
    EXPECT_NE(f.body.back(), '\n');  // cut inside a line
}

TEST_F(FaultTest, HostileNames) {
    start("hostile-names");
    Fetch f = get(h_.h, url());
    ASSERT_EQ(f.code, CURLE_OK) << curl_easy_strerror(f.code);
    // libcurl hands a listing on without judging its names, so they can be looked for just as they
    // were sent.
    EXPECT_NE(f.body.find(" 2019 ../../etc/x\n"), std::string::npos);
    EXPECT_NE(f.body.find("drwxr-xr-x   1 owner    group        4096 Jan 01  2019 ..\n"),
              std::string::npos);
    EXPECT_NE(f.body.find(" 2019 \n"), std::string::npos);  // the empty name
    EXPECT_NE(f.body.find(" hello.txt\n"), std::string::npos);
}

TEST_F(FaultTest, LongLines) {
    start("long-lines");
    Fetch f = get(h_.h, url());
    ASSERT_EQ(f.code, CURLE_OK) << curl_easy_strerror(f.code);
    int longLines = 0;
    std::size_t start = 0;
    while (start < f.body.size()) {
        std::size_t end = f.body.find('\n', start);
        if (end == std::string::npos) {
            // A last line without a line feed ends at the end of the body; `start` then lands past
            // it and the loop stops.
            end = f.body.size();
        }
        // The length leaves out the line feed: a line from 0 with its line feed at 5000 counts.
        longLines += end - start == 5000 ? 1 : 0;
        start = end + 1;
    }
    EXPECT_EQ(longLines, 3);
    EXPECT_NE(f.body.find(" hello.txt\n"), std::string::npos);
}

TEST_F(FaultTest, NoLineFeedsReachTheClientAsLineFeeds) {
    start("no-lf");
    Fetch f = get(h_.h, url());
    ASSERT_EQ(f.code, CURLE_OK) << curl_easy_strerror(f.code);
    // Sent: entries ended by CR, CR LF, LF, and the last by nothing. libcurl (ASCII mode) turns
    // CR LF and a lone CR alike into LF.
    EXPECT_EQ(f.body.find('\r'), std::string::npos);
    EXPECT_NE(f.body.find(" big.bin\n"), std::string::npos);
    EXPECT_NE(f.body.find(" hello.txt\n"), std::string::npos);
    EXPECT_NE(f.body.find(" locked\n"), std::string::npos);
    ASSERT_FALSE(f.body.empty());
    // The last entry was sent without an ending, and none is added on the way.
    EXPECT_NE(f.body.back(), '\n');
}

TEST_F(FaultTest, DosListing) {
    start("dos-listing");
    Fetch f = get(h_.h, url());
    ASSERT_EQ(f.code, CURLE_OK) << curl_easy_strerror(f.code);
    EXPECT_NE(f.body.find("       <DIR>          sub\n"), std::string::npos) << f.body;
    EXPECT_NE(f.body.find(" 10000 big.bin\n"), std::string::npos) << f.body;
}

TEST_F(FaultTest, DosListingWithFourDigitYearsAnd24HourTimes) {
    start("dos-listing-24h");
    Fetch f = get(h_.h, url());
    ASSERT_EQ(f.code, CURLE_OK) << curl_easy_strerror(f.code);
    EXPECT_NE(f.body.find("       <DIR>          sub\n"), std::string::npos) << f.body;
    EXPECT_NE(f.body.find(" 10000 big.bin\n"), std::string::npos) << f.body;
    // "12-18-2026  17:37": a four-digit year, no AM or PM.
    EXPECT_EQ(f.body.find("M  "), std::string::npos) << f.body;
    // In the sample date the dashes are at 2 and 5, the year fills 6 to 9 and the two spaces are
    // at 10 and 11. With a two-digit year the spaces would come at 8.
    EXPECT_EQ(f.body[2], '-');
    EXPECT_EQ(f.body[5], '-');
    EXPECT_EQ(f.body.substr(10, 2), "  ") << f.body;
}

TEST_F(FaultTest, Garbage) {
    start("garbage");
    Fetch f = get(h_.h, url());
    ASSERT_EQ(f.code, CURLE_OK) << curl_easy_strerror(f.code);
    EXPECT_GT(f.body.size(), 5000u);
    // A NUL byte survives because collect appends by length, not up to a terminator.
    EXPECT_NE(f.body.find('\0'), std::string::npos);
}

TEST_F(FaultTest, RefuseDir) {
    start("refuse-dir");
    EXPECT_EQ(get(h_.h, url()).code, CURLE_OK);
    EXPECT_EQ(get(h_.h, url("locked/")).code, CURLE_REMOTE_ACCESS_DENIED);
    // libcurl changes into "locked" before it asks for the file, so a refused directory gives the
    // same code for a file inside it.
    EXPECT_EQ(get(h_.h, url("locked/secret.txt")).code, CURLE_REMOTE_ACCESS_DENIED);
    // The refusals are confined to "locked": the same handle can still list another directory.
    EXPECT_EQ(get(h_.h, url("sub/")).code, CURLE_OK);
}

TEST_F(FaultTest, DropControl) {
    start("drop-control");
    EXPECT_EQ(get(h_.h, url()).code, CURLE_OK);
    // libcurl opens a new connection by itself when the kept one turns out to be closed, so the
    // caller sees a plain success.
    Fetch f = get(h_.h, url("hello.txt"));
    EXPECT_EQ(f.code, CURLE_OK) << curl_easy_strerror(f.code);
    EXPECT_EQ(f.body, "hello world\n");
    EXPECT_EQ(server_->count("USER"), 2);  // the second transfer had to log in again
}

}  // namespace

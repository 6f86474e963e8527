// The listing read out of a STAT reply, and the comparison that decides whether a server's STAT
// may stand in for its LIST. The replies are those the four test servers sent (byte for byte,
// each line as libcurl hands it to the header function), with what other replies of the same
// transfer look like around them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "source/ftp/stat_listing.h"

namespace {

std::string listingOf(const std::vector<std::string>& lines) {
    StatReply reply;
    for (const std::string& line : lines) reply.line(line.data(), line.size());
    return reply.complete() ? reply.listing() : "(incomplete)";
}

TEST(StatReply, TakesTheListingOutOfEachServersReply) {
    struct Case {
        const char* why;
        std::vector<std::string> lines;
        std::string listing;
    };
    const Case cases[] = {
        // pyftpdlib: a heading on the opening line, the lines as LIST sends them.
        {"pyftpdlib",
         {"213-Status of \"/d2\":\r\n", "drwxr-xr-x   2 root     root         4096 Jan 04 07:49 deep\r\n",
          "213 End of status.\r\n"},
         "drwxr-xr-x   2 root     root         4096 Jan 04 07:49 deep\n"},
        // vsftpd: "." and ".." among the entries (the comparison passes over them).
        {"vsftpd",
         {"213-Status follows:\r\n", "drwxr-xr-x    3 0        0            4096 Jan 04 07:49 .\r\n",
          "-rw-r--r--    1 0        0               2 Jan 04 07:49   lead\r\n", "213 End of status\r\n"},
         "drwxr-xr-x    3 0        0            4096 Jan 04 07:49 .\n"
         "-rw-r--r--    1 0        0               2 Jan 04 07:49   lead\n"},
        // ProFTPD: 212, and a space before every line, which is no part of the entry.
        {"ProFTPD",
         {"212-Status of /d2/:\r\n", " drwxr-xr-x   2 root     root         4096 Jan  4 07:49 deep\r\n",
          " -rw-r--r--   1 root     root            2 Jan  4 07:49   lead\r\n", "212 End of status\r\n"},
         "drwxr-xr-x   2 root     root         4096 Jan  4 07:49 deep\n"
         "-rw-r--r--   1 root     root            2 Jan  4 07:49   lead\n"},
        // Pure-FTPd, after the login's replies that the same transfer hands over first.
        {"Pure-FTPd after a login",
         {"220 welcome\r\n", "230-Anonymous user logged in\r\n", "230 ok\r\n", "213-STAT\r\n",
          "-rw-r--r--    1 0          0                   3 Jan  4 07:49 a.txt\r\n", "213 End.\r\n"},
         "-rw-r--r--    1 0          0                   3 Jan  4 07:49 a.txt\n"},
        // A server that repeats the code on every line of a multi-line reply.
        {"code on every line",
         {"211-status\r\n", "211--rw-r--r--   1 0  0  3 Jan  4 07:49 a.txt\r\n", "211 end\r\n"},
         "-rw-r--r--   1 0  0  3 Jan  4 07:49 a.txt\n"},
        // An empty directory, or vsftpd's answer for one that is not there.
        {"empty", {"213-Status follows:\r\n", "213 End of status\r\n"}, ""},
        // A refusal is no listing, nor is a reply that never ends.
        {"refused", {"550 No such file or directory.\r\n"}, "(incomplete)"},
        {"cut off", {"213-Status follows:\r\n", "-rw-r--r--    1 0  0  2 Jan 04 07:49 a\r\n"}, "(incomplete)"},
        // A single-line 211 (a server's own status, not a listing) opens nothing.
        {"single line", {"211 no status here\r\n"}, "(incomplete)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(listingOf(c.lines), c.listing);
    }
}

// A reply past the bound is no listing, however it ends: the directory goes by LIST.
TEST(StatReply, AListingPastItsBoundIsNone) {
    StatReply reply;
    const std::string open = "213-Status follows:\r\n";
    const std::string line = "-rw-r--r--    1 0        0               2 Jan 04 07:49 " + std::string(200, 'n') + "\r\n";
    reply.line(open.data(), open.size());
    std::size_t lines = STAT_LISTING_BYTES / (line.size() - 1) + 1;
    for (std::size_t i = 0; i < lines; ++i) reply.line(line.data(), line.size());
    const std::string end = "213 End of status\r\n";
    reply.line(end.data(), end.size());
    EXPECT_FALSE(reply.complete());
    EXPECT_TRUE(reply.listing().empty());
}

TEST(StatListing, ComparesEntriesAndPathsAsAServerReadsThem) {
    const std::string list = "-rw-r--r--    1 0        0               2 Jan 04 07:49   lead\n"
                             "drwxr-xr-x    2 0        0            4096 Jan 04 07:49 sub\n";
    struct Case {
        const char* why;
        std::string stat;
        bool same;
    };
    const Case cases[] = {
        {"the same lines", list, true},
        // "." and ".." are no entries; CR LF against LF is no difference.
        {"dot entries and CR",
         "drwxr-xr-x    3 0        0            4096 Jan 04 07:49 .\r\n"
         "drwxr-xr-x    5 0        0            4096 Jan 04 07:49 ..\r\n"
         "-rw-r--r--    1 0        0               2 Jan 04 07:49   lead\r\n"
         "drwxr-xr-x    2 0        0            4096 Jan 04 07:49 sub\r\n",
         true},
        // A name that lost its leading spaces, an entry missing, another size, a file more.
        {"name changed",
         "-rw-r--r--    1 0        0               2 Jan 04 07:49 lead\n"
         "drwxr-xr-x    2 0        0            4096 Jan 04 07:49 sub\n",
         false},
        {"entry missing", "drwxr-xr-x    2 0        0            4096 Jan 04 07:49 sub\n", false},
        {"size differs",
         "-rw-r--r--    1 0        0               3 Jan 04 07:49   lead\n"
         "drwxr-xr-x    2 0        0            4096 Jan 04 07:49 sub\n",
         false},
        {"a dot file more", list + "-rw-r--r--    1 0        0               1 Jan 04 07:49 .hidden\n", false},
        // A heading the listing's scan passes over is none of them; a line that cannot be read
        // proves nothing.
        {"a total heading", "total 8\n" + list, true},
        {"unreadable line", list + "-rw-r--r-- what is this\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(sameEntries(c.stat, list), c.same);
    }
    EXPECT_TRUE(listsAnEntry(list));
    EXPECT_FALSE(listsAnEntry("drwxr-xr-x    3 0        0            4096 Jan 04 07:49 .\n"
                              "drwxr-xr-x    5 0        0            4096 Jan 04 07:49 ..\n"));
    EXPECT_FALSE(listsAnEntry(""));
    EXPECT_FALSE(holdsDotName(list + "drwxr-xr-x    3 0        0            4096 Jan 04 07:49 .\n"));
    EXPECT_TRUE(holdsDotName(list + "-rw-r--r--    1 0        0               1 Jan 04 07:49 .hidden\n"));
    // A name with a leading space is no dot file.
    EXPECT_FALSE(holdsDotName("-rw-r--r--    1 0        0               1 Jan 04 07:49  .x\n"));

    // Relative to the entry directory, or from the root when the URL's path begins with "%2F".
    EXPECT_EQ(statPath("/", "pub/d00/"), "/pub/d00/");
    EXPECT_EQ(statPath("/home/ftp", "pub/"), "/home/ftp/pub/");
    EXPECT_EQ(statPath("/home/ftp", "%2Fsrv/pub/"), "/srv/pub/");
    EXPECT_EQ(statPath("/home/ftp/", ""), "/home/ftp/");
}

}  // namespace

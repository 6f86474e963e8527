#include "source/ftp/list_parser.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "base/debug_log.h"
#include "support/line_end.h"

using namespace std::string_literals;

namespace {

// Listing lines hold control bytes and may be thousands of bytes long; failure messages show
// them escaped and shortened.
std::string shown(std::string_view text) {
    std::string out = "\"";
    std::size_t limit = text.size() > 120 ? 100 : text.size();
    for (std::size_t i = 0; i < limit; ++i) {
        unsigned char byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x20 || byte >= 0x7f) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", byte);
            out += hex;
        } else {
            out += static_cast<char>(byte);
        }
    }
    out += "\"";
    if (limit < text.size()) out += "... (" + std::to_string(text.size()) + " bytes)";
    return out;
}

const std::string LONG_NAME(300, 'n');
const std::string PREFIX_OF_A_LONG_LINE = "-rw-r--r--    1 0        0             512 Dec 18 13:39 ";
const std::string NAME_OF_A_5000_BYTE_LINE(5000 - PREFIX_OF_A_LONG_LINE.size(), 'x');

struct ParseCase {
    std::string line;
    bool parsed;
    std::string mode, size, date, name;
    std::int64_t bytes;
    bool directory, link;
};

TEST(ParseListLine, FillsOrRefusesEntries) {
    const ParseCase cases[] = {
        // vsftpd with the CR a raw server sends: the CR goes, the spaced name stays whole.
        {"-rw-r--r--    1 0        0             512 Dec 18 13:39 read me.txt\r", true,
         "-rw-r--r--", "512", "Dec 18 13:39", "read me.txt", 512, false, false},
        // The same line as libcurl delivers it, without CR: no character of the name is lost.
        {"-rw-r--r--    1 0        0             512 Dec 18 13:39 read me.txt", true,
         "-rw-r--r--", "512", "Dec 18 13:39", "read me.txt", 512, false, false},
        // pyftpdlib: other owner columns and widths.
        {"-rw-r--r--   1 root     root          512 Dec 18 13:39 read me.txt", true,
         "-rw-r--r--", "512", "Dec 18 13:39", "read me.txt", 512, false, false},
        // Leading spaces and long runs of spaces between the first five fields change nothing.
        {"   drwxr-xr-x      2   ftp     ftp        4096 Nov 28 12:00 docs", true,
         "drwxr-xr-x", "4096", "Nov 28 12:00", "docs", 4096, true, false},
        // An entry older than six months shows the year after two spaces; still 12 characters.
        {"-rw-r--r--    1 0        0             512 Jan 01  2019 old.txt", true,
         "-rw-r--r--", "512", "Jan 01  2019", "old.txt", 512, false, false},
        // A day below 10 right-aligned with a space, as ls prints it.
        {"-rw-r--r-- 1 0 0 7 Dec  5 09:03 a", true,
         "-rw-r--r--", "7", "Dec  5 09:03", "a", 7, false, false},
        // A symbolic link: the arrow and target stay in the name, the size is the target's length.
        {"lrwxrwxrwx    1 0        0               6 Dec 18 13:39 link -> target", true,
         "lrwxrwxrwx", "6", "Dec 18 13:39", "link -> target", 6, false, true},
        // Leading, doubled and trailing spaces after the date's one space belong to the name.
        {"-rw-r--r-- 1 0 0 1 Dec 18 13:39   two  spaces ", true,
         "-rw-r--r--", "1", "Dec 18 13:39", "  two  spaces ", 1, false, false},
        // Only a CR at the very end is a line end; one inside the name and a second one stay.
        {"-rw-r--r-- 1 0 0 1 Dec 18 13:39 a\rb\r\r", true,
         "-rw-r--r--", "1", "Dec 18 13:39", "a\rb\r", 1, false, false},
        // A tab is part of a token and of the name, never a separator.
        {"-rw-r--r-- 1 ftp\tuser 0 1 Dec 18 13:39 a\tb", true,
         "-rw-r--r--", "1", "Dec 18 13:39", "a\tb", 1, false, false},
        // ...so a line whose fields are separated by tabs has too few tokens to be an entry.
        {"-rw-r--r--\t1\t0\t0\t512\tDec 18 13:39 x", false, "", "", "", "", 0, false, false},
        // Only spaces are skipped before a token: a leading tab makes the mode or size no mode or size.
        {"\t-rw-r--r-- 1 0 0 5 Dec 18 13:39 x", false, "", "", "", "", 0, false, false},
        {"-rw-r--r-- 1 0 0 \t5 Dec 18 13:39 x", false, "", "", "", "", 0, false, false},
        // Remainder of 14 characters with CR (13 without): an empty name, kept so the caller reports it.
        {"-rw-r--r-- 1 0 0 512 Nov 28 12:00 \r", true,
         "-rw-r--r--", "512", "Nov 28 12:00", "", 512, false, false},
        {"-rw-r--r-- 1 0 0 512 Nov 28 12:00 ", true,
         "-rw-r--r--", "512", "Nov 28 12:00", "", 512, false, false},
        // The date without the space that must follow it is too short to be an entry.
        {"-rw-r--r-- 1 0 0 512 Nov 28 12:00", false, "", "", "", "", 0, false, false},
        {"-rw-r--r-- 1 0 0 512 Nov 28 12:00\r", false, "", "", "", "", 0, false, false},
        // Nothing after the size at all, with or without its space.
        {"-rw-r--r-- 1 0 0 512", false, "", "", "", "", 0, false, false},
        {"-rw-r--r-- 1 0 0 512 ", false, "", "", "", "", 0, false, false},
        // A thirteenth date character that is not a space: the date is not 12 characters long.
        {"-rw-r--r-- 1 0 0 512 Nov 28 12:00xname", false, "", "", "", "", 0, false, false},
        // Fields before the name are separated by runs of spaces, the size and the date too.
        {"-rw-r--r-- 1 0 0 512  Jan 01  2019 name", true,
         "-rw-r--r--", "512", "Jan 01  2019", "name", 512, false, false},
        // Fewer than five tokens.
        {"-rw-r--r-- 1 0 0", false, "", "", "", "", 0, false, false},
        {"drwxr-xr-x", false, "", "", "", "", 0, false, false},
        {"", false, "", "", "", "", 0, false, false},
        {"      ", false, "", "", "", "", 0, false, false},
        {"\r", false, "", "", "", "", 0, false, false},
        // Sizes that are not plain decimal numbers fitting 64 bits.
        {"-rw-r--r-- 1 0 0 -1 Dec 18 13:39 neg", false, "", "", "", "", 0, false, false},
        {"-rw-r--r-- 1 0 0 +5 Dec 18 13:39 plus", false, "", "", "", "", 0, false, false},
        {"-rw-r--r-- 1 0 0 12a Dec 18 13:39 hex", false, "", "", "", "", 0, false, false},
        {"-rw-r--r-- 1 0 0 99999999999999999999 Dec 18 13:39 huge", false, "", "", "", "", 0, false, false},
        {"-rw-r--r-- 1 0 0 9223372036854775808 Dec 18 13:39 max+1", false, "", "", "", "", 0, false, false},
        // The largest 64-bit size still fits, and one above 4 GiB is not cut to 32 bits.
        {"-rw-r--r-- 1 0 0 9223372036854775807 Dec 18 13:39 max", true,
         "-rw-r--r--", "9223372036854775807", "Dec 18 13:39", "max", std::numeric_limits<std::int64_t>::max(), false, false},
        {"-rw-r--r--    1 0        0      5368709120 Dec 18 13:39 big.iso", true,
         "-rw-r--r--", "5368709120", "Dec 18 13:39", "big.iso", 5368709120, false, false},
        // Leading zeros are still decimal; an empty file is size 0.
        {"-rw-r--r-- 1 0 0 007 Dec 18 13:39 z", true,
         "-rw-r--r--", "007", "Dec 18 13:39", "z", 7, false, false},
        {"-rw-r--r-- 1 0 0 0 Dec 18 13:39 empty", true,
         "-rw-r--r--", "0", "Dec 18 13:39", "empty", 0, false, false},
        // Modes with an ACL or SELinux mark are longer than 10 characters and kept whole.
        {"-rw-r--r--+ 1 0 0 3 Dec 18 13:39 acl", true,
         "-rw-r--r--+", "3", "Dec 18 13:39", "acl", 3, false, false},
        {"drwxr-xr-x. 2 0 0 6 Dec 18 13:39 ctx", true,
         "drwxr-xr-x.", "6", "Dec 18 13:39", "ctx", 6, true, false},
        // A line of 5,000 bytes and a name over 254 characters come through whole.
        {PREFIX_OF_A_LONG_LINE + NAME_OF_A_5000_BYTE_LINE, true,
         "-rw-r--r--", "512", "Dec 18 13:39", NAME_OF_A_5000_BYTE_LINE, 512, false, false},
        {"-rw-r--r-- 1 0 0 9 Dec 18 13:39 " + LONG_NAME + "\r", true,
         "-rw-r--r--", "9", "Dec 18 13:39", LONG_NAME, 9, false, false},
        // A DOS-style line is read as one, even when its name would line up as a Unix date.
        {"12-31-19  10:00AM  1234 a 5 Nov 28 12:00 x", true,
         "-", "1234", "12-31-19  10:00AM", "a 5 Nov 28 12:00 x", 1234, false, false},
        // A NUL inside the name does not end it; the caller judges whether the name is safe.
        {"-rw-r--r-- 1 0 0 4 Dec 18 13:39 a\0b"s, true,
         "-rw-r--r--", "4", "Dec 18 13:39", "a\0b"s, 4, false, false},
        // A NUL inside the size makes it no number.
        {"-rw-r--r-- 1 0 0 5\0" "12 Dec 18 13:39 a"s, false, "", "", "", "", 0, false, false},
        // Bytes that are no listing at all.
        {"\xff\xfe\x01\x02 \x80 \x81 \x82 \x83 \x84\x85\x86\x87\x88\x89\x8a\x8b\x8c\x8d\x8e", false,
         "", "", "", "", 0, false, false},
    };
    for (const ParseCase& c : cases) {
        SCOPED_TRACE("line " + shown(c.line));
        ListEntry entry;
        bool parsed = parseListLine(c.line, entry);
        ASSERT_EQ(parsed, c.parsed) << "input " << shown(c.line) << " expected parsed=" << c.parsed
                                    << " actual parsed=" << parsed;
        if (!parsed) continue;
        EXPECT_EQ(entry.mode, c.mode) << "expected " << shown(c.mode) << " actual " << shown(entry.mode);
        EXPECT_EQ(entry.size, c.size) << "expected " << shown(c.size) << " actual " << shown(entry.size);
        EXPECT_EQ(entry.date, c.date) << "expected " << shown(c.date) << " actual " << shown(entry.date);
        EXPECT_EQ(entry.name, c.name) << "expected " << shown(c.name) << " actual " << shown(entry.name);
        EXPECT_EQ(entry.bytes, c.bytes);
        EXPECT_EQ(isDirectoryEntry(entry), c.directory);
        EXPECT_EQ(isLinkEntry(entry), c.link);
    }
}

enum class Kind { Refused, File, Directory, Link, Special };

struct VariantCase {
    std::string line;
    Kind kind;
    std::string mode, size, date, name;
    std::int64_t bytes;
};

Kind kindOf(const ListEntry& entry) {
    if (isDirectoryEntry(entry)) return Kind::Directory;
    if (isLinkEntry(entry)) return Kind::Link;
    if (isFileEntry(entry)) return Kind::File;
    return Kind::Special;
}

void checkVariants(const std::vector<VariantCase>& cases) {
    for (const VariantCase& c : cases) {
        SCOPED_TRACE("line " + shown(c.line));
        ListEntry entry;
        bool parsed = parseListLine(c.line, entry);
        ASSERT_EQ(parsed, c.kind != Kind::Refused) << "input " << shown(c.line);
        if (!parsed) continue;
        EXPECT_EQ(kindOf(entry), c.kind);
        EXPECT_EQ(entry.mode, c.mode) << "expected " << shown(c.mode) << " actual " << shown(entry.mode);
        EXPECT_EQ(entry.size, c.size) << "expected " << shown(c.size) << " actual " << shown(entry.size);
        EXPECT_EQ(entry.date, c.date) << "expected " << shown(c.date) << " actual " << shown(entry.date);
        EXPECT_EQ(entry.name, c.name) << "expected " << shown(c.name) << " actual " << shown(entry.name);
        EXPECT_EQ(entry.bytes, c.bytes);
    }
}

TEST(ParseListLine, ReadsTheUnixVariantsServersSend) {
    checkVariants({
        // Numeric owner and group, as vsftpd and Pure-FTPd list them.
        {"-rw-r--r--    1 1001       1001              17 Dec 18 19:21 a.txt", Kind::File,
         "-rw-r--r--", "17", "Dec 18 19:21", "a.txt", 17},
        // No group column: the size follows the owner.
        {"-rw-r--r--   1 ftp          77 Dec 18 13:39 no group.txt", Kind::File,
         "-rw-r--r--", "77", "Dec 18 13:39", "no group.txt", 77},
        {"drwxr-xr-x   3 1001       4096 Jan 01  2019 dir", Kind::Directory,
         "drwxr-xr-x", "4096", "Jan 01  2019", "dir", 4096},
        // An owner named like a month does not pass for the date.
        {"-rw-r--r-- 1 Mar 0 5 Dec 18 13:39 x", Kind::File, "-rw-r--r--", "5", "Dec 18 13:39", "x", 5},
        {"-rw-r--r-- 1 Mar 5 Dec 18 13:39 x", Kind::File, "-rw-r--r--", "5", "Dec 18 13:39", "x", 5},
        // An ACL ("+", Linux) or extended attributes ("@", macOS) after the mode belong to it.
        {"-rw-rw-r--+  1 0 0 3 Dec 18 13:39 acl", Kind::File, "-rw-rw-r--+", "3", "Dec 18 13:39", "acl", 3},
        {"drwxr-xr-x@ 12 user  staff  384 Dec 18 13:39 mac dir", Kind::Directory,
         "drwxr-xr-x@", "384", "Dec 18 13:39", "mac dir", 384},
        // Devices give "major, minor" where the size stands: read, but nothing to fetch.
        {"crw-rw-rw-    1 0        0          1,   3 Dec 18 13:39 null", Kind::Special,
         "crw-rw-rw-", "1,   3", "Dec 18 13:39", "null", 0},
        {"brw-rw----   1 root disk 8, 0 Jan 01  2019 sda", Kind::Special, "brw-rw----", "8, 0", "Jan 01  2019", "sda", 0},
        {"crw-rw-rw- 1 0 0 5,1 Dec 18 13:39 joined", Kind::Special, "crw-rw-rw-", "5,1", "Dec 18 13:39", "joined", 0},
        // A device without a group column.
        {"crw-rw-rw- 1 0 1, 3 Dec 18 13:39 tty", Kind::Special, "crw-rw-rw-", "1, 3", "Dec 18 13:39", "tty", 0},
        // A device listed with a plain size is still a device.
        {"crw-rw-rw- 1 0 0 0 Dec 18 13:39 zero", Kind::Special, "crw-rw-rw-", "0", "Dec 18 13:39", "zero", 0},
        // Pipes and sockets are neither files nor directories.
        {"prw-r--r-- 1 0 0 0 Dec 18 13:39 fifo", Kind::Special, "prw-r--r--", "0", "Dec 18 13:39", "fifo", 0},
        {"srwxrwxrwx 1 0 0 0 Dec 18 13:39 sock", Kind::Special, "srwxrwxrwx", "0", "Dec 18 13:39", "sock", 0},
        // "major, minor" is a device's alone: a file with it is no entry, nor is half of it.
        {"-rw-r--r-- 1 0 0 1, 3 Dec 18 13:39 x", Kind::Refused, "", "", "", "", 0},
        {"crw-rw-rw- 1 0 0 1, Dec 18 13:39 x", Kind::Refused, "", "", "", "", 0},
        {"crw-rw-rw- 1 0 0 ,3 Dec 18 13:39 x", Kind::Refused, "", "", "", "", 0},
        // The date with a time, with a year, with a day that is not padded, a month in capitals.
        {"-rw-r--r-- 1 0 0 1 Dec 18 13:39 t", Kind::File, "-rw-r--r--", "1", "Dec 18 13:39", "t", 1},
        {"-rw-r--r-- 1 0 0 1 Dec 18  2025 y", Kind::File, "-rw-r--r--", "1", "Dec 18  2025", "y", 1},
        {"-rw-r--r-- 1 0 0 1 Dec 5 9:03 d", Kind::File, "-rw-r--r--", "1", "Dec 5 9:03", "d", 1},
        {"-rw-r--r-- 1 0 0 1 DEC 18 13:39 c", Kind::File, "-rw-r--r--", "1", "DEC 18 13:39", "c", 1},
        // What is no date: no such month, day or time; then the line is no entry at all.
        {"-rw-r--r-- 1 0 0 1 Dez 18 13:39 x", Kind::Refused, "", "", "", "", 0},
        {"-rw-r--r-- 1 0 0 1 Dec 32 13:39 x", Kind::Refused, "", "", "", "", 0},
        {"-rw-r--r-- 1 0 0 1 Dec 0 13:39 x", Kind::Refused, "", "", "", "", 0},
        {"-rw-r--r-- 1 0 0 1 Dec 18 24:00 x", Kind::Refused, "", "", "", "", 0},
        {"-rw-r--r-- 1 0 0 1 Dec 18 13:60 x", Kind::Refused, "", "", "", "", 0},
        {"-rw-r--r-- 1 0 0 1 Dec 18 13:3 x", Kind::Refused, "", "", "", "", 0},
        {"-rw-r--r-- 1 0 0 1 Dec 18 201 x", Kind::Refused, "", "", "", "", 0},
        // Names with runs of spaces, inside, in front and at the end; a name that holds a date.
        {"-rw-r--r-- 1 0 0 1 Dec 18 13:39 a   b", Kind::File, "-rw-r--r--", "1", "Dec 18 13:39", "a   b", 1},
        {"-rw-r--r-- 1 0 0 1 Dec 18 13:39    lead", Kind::File, "-rw-r--r--", "1", "Dec 18 13:39", "   lead", 1},
        {"-rw-r--r-- 1 0 0 1 Dec 18 13:39 trail  ", Kind::File, "-rw-r--r--", "1", "Dec 18 13:39", "trail  ", 1},
        {"-rw-r--r-- 1 0 0 1 Dec 18 13:39 Jan 01  2019 x", Kind::File,
         "-rw-r--r--", "1", "Dec 18 13:39", "Jan 01  2019 x", 1},
        // Too few columns before the date: a mode, an owner and a size are not enough.
        {"-rw-r--r-- ftp 1 Dec 18 13:39 x", Kind::Refused, "", "", "", "", 0},
    });
}

TEST(ParseListLine, ReadsDosStyleListings) {
    checkVariants({
        // IIS's default form: a two-digit year, a 12-hour time, "<DIR>" padded to the size column.
        {"12-18-26  05:37PM       <DIR>          docs", Kind::Directory, "d", "<DIR>", "12-18-26  05:37PM", "docs", 0},
        {"12-18-26  05:37PM                 1234 read me.txt", Kind::File,
         "-", "1234", "12-18-26  05:37PM", "read me.txt", 1234},
        {"12-31-19  10:00AM       <DIR>          docs", Kind::Directory, "d", "<DIR>", "12-31-19  10:00AM", "docs", 0},
        {"01-05-20  03:15PM            123456 report for the year.txt", Kind::File,
         "-", "123456", "01-05-20  03:15PM", "report for the year.txt", 123456},
        // Four-digit years and 24-hour times.
        {"12-18-2026  17:37       <DIR>          new dir", Kind::Directory,
         "d", "<DIR>", "12-18-2026  17:37", "new dir", 0},
        {"12-18-2026  00:05                 99 late.txt", Kind::File, "-", "99", "12-18-2026  00:05", "late.txt", 99},
        // Lower-case "am", a CR line end, a size above 4 GiB.
        {"06-01-24  09:15am           5368709120 big.iso\r", Kind::File,
         "-", "5368709120", "06-01-24  09:15am", "big.iso", 5368709120},
        // A file's name begins after one space: its own spaces, leading and doubled, stay.
        {"12-18-26  05:37PM                 12  two  spaces ", Kind::File,
         "-", "12", "12-18-26  05:37PM", " two  spaces ", 12},
        // A directory's name begins after the padding.
        {"12-18-26  05:37PM  <DIR>  a  b", Kind::Directory, "d", "<DIR>", "12-18-26  05:37PM", "a  b", 0},
        // Nothing after the size's space: an empty name, which the caller reports.
        {"12-18-26  05:37PM  12 ", Kind::File, "-", "12", "12-18-26  05:37PM", "", 12},
        // No dates, times or sizes of that form.
        {"13-18-26  05:37PM  12 x", Kind::Refused, "", "", "", "", 0},
        {"12-32-26  05:37PM  12 x", Kind::Refused, "", "", "", "", 0},
        {"12/18/26  05:37PM  12 x", Kind::Refused, "", "", "", "", 0},
        {"12-18-226  05:37PM  12 x", Kind::Refused, "", "", "", "", 0},
        {"12-18-26  13:37PM  12 x", Kind::Refused, "", "", "", "", 0},
        {"12-18-26  24:00  12 x", Kind::Refused, "", "", "", "", 0},
        {"12-18-26  05:37XM  12 x", Kind::Refused, "", "", "", "", 0},
        {"12-18-26  05:37PM  -12 x", Kind::Refused, "", "", "", "", 0},
        {"12-18-26  05:37PM  <dir> x", Kind::Refused, "", "", "", "", 0},
        // Cut short before or right after the size.
        {"12-18-26  05:37PM", Kind::Refused, "", "", "", "", 0},
        {"12-18-26  05:37PM  12", Kind::Refused, "", "", "", "", 0},
        {"12-18-26  05:37PM  <DIR>", Kind::Refused, "", "", "", "", 0},
    });
}

TEST(ParseListLine, ReusedEntryTakesNothingFromThePreviousLine) {
    // The scan fills one record for every line, so a short name must not keep a tail of a long one.
    ListEntry entry;
    ASSERT_TRUE(parseListLine("drwxr-xr-x 2 0 0 4096 Dec 18 13:39 a long directory name", entry));
    ASSERT_TRUE(parseListLine("-rw-r--r-- 1 0 0 1 Dec 18 13:39 b", entry));
    EXPECT_EQ(entry.name, "b");
    EXPECT_EQ(entry.mode, "-rw-r--r--");
    EXPECT_EQ(entry.size, "1");
    EXPECT_EQ(entry.bytes, 1);
}

struct ScanCase {
    std::string listing;
    std::size_t stopAfter;  // onEntry returns false on this entry (1-based); 0: never
    std::vector<std::string> names;
    int badLines;
};

TEST(ScanListing, CutsListingsIntoEntries) {
    const std::string a = "-rw-r--r--    1 0        0             512 Dec 18 13:39 a file";
    const std::string b = "drwxr-xr-x    2 0        0            4096 Jan 01  2019 b dir";
    const std::string c = "lrwxrwxrwx    1 0        0               1 Dec 18 13:39 c -> a";
    const ScanCase cases[] = {
        // Nothing received: nothing to report.
        {"", 0, {}, 0},
        // LF-only, as libcurl delivers a listing: every name whole.
        {a + "\n" + b + "\n" + c + "\n", 0, {"a file", "b dir", "c -> a"}, 0},
        // CR LF straight from a server; a header line is skipped and not counted as bad.
        {"total 12\r\n" + a + "\r\n" + b + "\r\n", 0, {"a file", "b dir"}, 0},
        // Any line beginning with 't' is a header, even one that is no "total" line.
        {"tx y z\n" + a + "\n", 0, {"a file"}, 0},
        // The last line without LF is still an entry.
        {a + "\n" + b, 0, {"a file", "b dir"}, 0},
        {a, 0, {"a file"}, 0},
        // Empty lines, lone CRs and a listing of only line ends yield nothing and count nothing.
        {"\n\n" + a + "\n\r\n\n" + b + "\n\n", 0, {"a file", "b dir"}, 0},
        {"\n\n\n", 0, {}, 0},
        // Bad lines are counted and do not stop the entries around them.
        {"12-31-19  10:00  <DIR>\n" + a + "\ngarbage\n-rw-r--r-- 1 0 0\n" + b + "\n", 0, {"a file", "b dir"}, 3},
        // Unix and DOS-style lines in one listing are each read as what they are.
        {a + "\n12-31-19  10:00AM       <DIR>          docs\n", 0, {"a file", "docs"}, 0},
        // A line of 5,000 bytes between two others is cut at its own LF.
        {a + "\n-rw-r--r-- 1 0 0 1 Dec 18 13:39 " + std::string(5000, 'L') + "\n" + b + "\n", 0,
         {"a file", std::string(5000, 'L'), "b dir"}, 0},
        // A bad line of 5,000 bytes is one bad line.
        {std::string(5000, 'g') + "\n" + a + "\n", 0, {"a file"}, 1},
        // A NUL in the data ends neither the line nor the listing.
        {"-rw-r--r-- 1 0 0 3 Dec 18 13:39 x\0y\n"s + a + "\n", 0, {"x\0y"s, "a file"}, 0},
        // onEntry ends the scan: later entries are not reported and later bad lines not counted.
        {a + "\n" + b + "\ngarbage\n" + c + "\n", 1, {"a file"}, 0},
        {"garbage\n" + a + "\n" + b + "\n", 2, {"a file", "b dir"}, 1},
    };
    for (const ScanCase& sc : cases) {
        SCOPED_TRACE("listing " + shown(sc.listing));
        std::vector<std::string> names;
        int bad = scanListing(sc.listing.data(), sc.listing.size(), [&](const ListEntry& entry) {
            names.push_back(entry.name);
            return names.size() != sc.stopAfter;
        });
        EXPECT_EQ(bad, sc.badLines) << "expected " << sc.badLines << " bad lines, actual " << bad;
        ASSERT_EQ(names.size(), sc.names.size()) << "expected " << sc.names.size() << " entries, actual "
                                                  << names.size();
        for (std::size_t i = 0; i < names.size(); ++i) {
            EXPECT_EQ(names[i], sc.names[i]) << "entry " << i << " expected " << shown(sc.names[i])
                                             << " actual " << shown(names[i]);
        }
    }
}

TEST(ScanListing, NestedScanInsideOnEntryLeavesTheOuterEntryAlone) {
    // A pass recurses into a subdirectory from inside onEntry and scans that listing there.
    const std::string outer = "drwxr-xr-x 2 0 0 4096 Dec 18 13:39 outer dir\n"
                              "-rw-r--r-- 1 0 0 5 Dec 18 13:39 outer file\n";
    const std::string inner = "-rw-r--r-- 1 0 0 7 Dec 18 13:39 inner\n";
    std::vector<std::string> seen;
    scanListing(outer.data(), outer.size(), [&](const ListEntry& entry) {
        std::string before = entry.name;
        scanListing(inner.data(), inner.size(), [&](const ListEntry& nested) {
            seen.push_back(nested.name);
            return true;
        });
        EXPECT_EQ(entry.name, before) << "the nested scan changed the outer entry";
        seen.push_back(entry.name);
        return true;
    });
    EXPECT_EQ(seen, (std::vector<std::string>{"inner", "outer dir", "inner", "outer file"}));
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

struct LogCase {
    std::string line;
    std::string logged;
};

TEST(ScanListing, LogsBadLinesReadably) {
    const std::string prefix = "scanListing: cannot parse line: ";
    const LogCase cases[] = {
        // A plain bad line is logged as it came.
        {"hello world", "hello world"},
        // Control bytes, DEL and NUL would break the log's line layout.
        {"\x01" "bad\tline\x7f", "?bad?line?"},
        {"a\0b"s, "a?b"},
        // The CR of a CR LF listing is a line end, not part of what is shown.
        {"garbage\r", "garbage"},
        // Exactly 200 characters are shown whole; more are cut to 200 and marked.
        {std::string(200, 'x'), std::string(200, 'x')},
        {std::string(5000, 'x'), std::string(200, 'x') + "..."},
        // The cut does not split a UTF-8 character ("\xC3\xA9" straddles the limit).
        {std::string(199, 'x') + "\xC3\xA9" + std::string(50, 'y'), std::string(199, 'x') + "..."},
    };
    const std::string logPath = testing::TempDir() + "list_parser_test.log";
    for (const LogCase& c : cases) {
        SCOPED_TRACE("line " + shown(c.line));
        openLog(logPath);
        std::string listing = c.line + "\n";
        int bad = scanListing(listing.data(), listing.size(), [](const ListEntry&) { return true; });
        closeLog();
        EXPECT_EQ(bad, 1);
        std::string expected = prefix + c.logged + kLogLineEnd;
        std::string actual = readFile(logPath);
        EXPECT_EQ(actual, expected) << "expected " << shown(expected) << " actual " << shown(actual);
    }
    std::remove(logPath.c_str());
}

}  // namespace

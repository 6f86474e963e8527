// Cutting a long directory listing (the answer to FTP LIST) into entries. A Unix-style server
// sends lines like
//
//   drwxr-xr-x    2 ftp      ftp          4096 Nov 28 12:00 docs
//   -rw-r--r--    1 0        0             512 Jan 01  2019 read me.txt
//
// mode, link count, owner, group and size separated by runs of spaces, then exactly one space, a
// 12-character date, one space and the name, which runs to the end of the line and may hold spaces.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

struct ListEntry {
    std::string mode;   // the type letter and permissions; only mode[0] matters ("d": directory)
    std::string size;   // the listed size as text
    std::string date;   // the 12 date characters, stored but not used
    std::string name;   // everything after the date, spaces included, without a line end
    std::int64_t bytes = 0;  // `size` as a number
};

// True for an entry whose mode marks a directory.
bool isDirectoryEntry(const ListEntry& entry);
// True for a symbolic link (mode beginning with "l").
bool isLinkEntry(const ListEntry& entry);

// Fills `entry` from one listing line given without its LF; a trailing CR is dropped. Returns
// false, leaving `entry` unspecified, when the line is not an entry of the form above: a mode that
// does not begin with "-" or a letter (as DOS-style lines begin with a digit), fewer than five
// tokens, no 13-character date and space after the size, or a size that is not a decimal number
// that fits 64 bits. A line that ends right after the date's space gives an empty name.
bool parseListLine(std::string_view line, ListEntry& entry);

// Walks a received listing line by line (a last line without LF included, empty lines and header
// lines beginning with "t" passed over) and calls `onEntry` for every entry in listing order; the
// call runs to its end before the next line is cut. `onEntry` returns false to end the scan early.
// Each line that cannot be parsed is logged as "scanListing: cannot parse line: " and the line,
// and counted. Returns the number of such lines.
int scanListing(const char* data, std::size_t length,
                const std::function<bool(const ListEntry&)>& onEntry);

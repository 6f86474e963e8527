// Cutting a long directory listing (the answer to FTP LIST) into entries. Two forms are read.
//
// Unix servers send `ls -l` lines:
//
//   drwxr-xr-x    2 ftp      ftp          4096 Nov 28 12:00 docs
//   -rw-r--r--    1 0        0             512 Jan 01  2019 read me.txt
//   -rw-r--r--+   1 1001               77 Dec  5 09:03 no group column
//   crw-rw-rw-    1 0        0          1,   3 Dec 18 13:39 null
//
// a mode (an ACL mark "+" or "@" after it is part of it), the link count, the owner, the group
// (some servers leave it out), the size ("major, minor" for a device), the date as month, day
// and either the time or the year, then exactly one space and the name, which runs to the end
// of the line and may hold any number of spaces. The fields before the name are separated by
// runs of spaces.
//
// Windows servers (IIS by default) send DOS-style lines:
//
//   12-18-26  05:37PM       <DIR>          docs
//   12-18-2026  17:37                1234 read me.txt
//
// a date with a two- or four-digit year, a time with or without AM/PM, "<DIR>" or the size,
// then the name: after exactly one space behind a size, after the run of spaces behind "<DIR>".
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "source/list_entry.h"


// Fills `entry` from one listing line given without its LF; a trailing CR is dropped. Returns
// false, leaving `entry` unspecified, when the line is neither form above: a Unix line must begin
// with "-" or a letter, hold a month name, a day and a time or year after at least the mode,
// link count, owner and size, and a size that is a decimal number fitting 64 bits ("major,
// minor" only for a block or character device); a DOS-style line must begin with a valid date
// and time followed by "<DIR>" or such a size. A line that ends right after the date's space (or
// the size's) gives an empty name.
bool parseListLine(std::string_view line, ListEntry& entry);

// Walks a received listing line by line (a last line without LF included, empty lines and header
// lines beginning with "t" passed over) and calls `onEntry` for every entry in listing order; the
// call runs to its end before the next line is cut. `onEntry` returns false to end the scan early.
// Each line that cannot be parsed is logged as "scanListing: cannot parse line: " and the line,
// and counted. Returns the number of such lines.
int scanListing(const char* data, std::size_t length,
                const std::function<bool(const ListEntry&)>& onEntry);

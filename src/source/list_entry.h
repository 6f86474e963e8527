// One entry of a remote directory: what the passes judge and act on, whichever source listed it.
#pragma once

#include <cstdint>
#include <string>

struct ListEntry {
    // The type letter and permissions. A DOS-style line has no permissions: its entries get "d"
    // or "-". Only mode[0] matters to the passes.
    std::string mode;
    std::string size;   // the listed size as text: digits, "major, minor" or "<DIR>"
    std::string date;   // the date and time (or year) as listed, stored but not used
    std::string name;   // everything after the date or size, spaces included, without a line end
    std::int64_t bytes = 0;  // `size` as a number; 0 for a device or a DOS-style directory
};

// True for an entry whose mode marks a directory.
bool isDirectoryEntry(const ListEntry& entry);
// True for a symbolic link (mode beginning with "l").
bool isLinkEntry(const ListEntry& entry);
// True for a regular file (mode beginning with "-"), the only kind of entry there is to fetch:
// a device, a pipe or a socket is neither a file nor a directory nor a link.
bool isFileEntry(const ListEntry& entry);

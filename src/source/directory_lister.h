// What a source whose server lists its directories (FTP) tells the tree read from listings: how
// the server's listings read, and which of its connections are already open. A static HTTP host
// lists nothing, so its sources have no lister and its tree is always the manifest.
#pragma once

#include <string_view>

#include "source/list_entry.h"
#include "source/listing.h"

// Update thread.
class DirectoryLister {
public:
    virtual ~DirectoryLister() = default;
    // Reads a whole listing entry by entry, logging each line it cannot read.
    virtual Listing::Scanner scanner() const = 0;
    // Reads one line of a listing without a word to the log; false when it is not an entry.
    virtual bool readEntry(std::string_view line, ListEntry& entry) const = 0;
    // Whether the pool's connection `connection` is already open, kept from an earlier run.
    virtual bool connectionOpen(int connection) const = 0;
};

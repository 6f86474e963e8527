// The remote tree as the passes walk it. Without a publisher key a directory's entries are its
// listing from the source; with one the verified manifest is the tree: its directories and files,
// with its sizes, and the server is asked for nothing but the files.
#pragma once

#include <memory>
#include <string>

#include "source/listing.h"
#include "trust/manifest.h"

// A directory as the walk knows it: the URL its files are fetched from, and its path below the
// top ("" for the top, else "a/b/"), by which the manifest and the local index know it.
struct RemoteDir {
    std::string url;
    std::string path;
};

// The subdirectory `name` of `parent`.
RemoteDir childDirectory(const RemoteDir& parent, const std::string& name);

// The entries the manifest holds directly in the directory `path`, in the order a server lists
// them (by name): files with their signed sizes, and subdirectories. Empty for a directory it
// does not hold.
std::unique_ptr<Listing> signedListing(const Manifest& manifest, const std::string& path);

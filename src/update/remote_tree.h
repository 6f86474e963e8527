// The remote tree as the passes walk it, behind one seam with two kinds: the tree read from the
// source's listings (listing_tree.h), which a build without a publisher key walks over FTP, and
// the tree of a verified manifest (manifest_tree.h), its directories and files with their signed
// sizes, for which the server is asked for nothing but the files. The passes never ask which one
// they walk. Update thread.
#pragma once

#include <memory>
#include <string>

#include "source/list_entry.h"
#include "source/listing.h"
#include "trust/manifest.h"

class FilesAhead;

// A directory as the walk knows it: the URL its files are fetched from, and its path below the
// top ("" for the top, else "a/b/"), by which the manifest and the local index know it.
struct RemoteDir {
    std::string url;
    std::string path;
};

// The subdirectory `name` of `parent`.
RemoteDir childDirectory(const RemoteDir& parent, const std::string& name);

class RemoteTree {
public:
    virtual ~RemoteTree() = default;

    // The entries of `dir` for the size survey, in the order a server lists them. Null when they
    // cannot be had (logged where it failed) or on a stop.
    virtual std::unique_ptr<Listing> surveyListing(const RemoteDir& dir) = 0;
    // The entries of `dir` for the synchronisation pass, after the survey walked it; null as above.
    virtual std::unique_ptr<Listing> passListing(const RemoteDir& dir) = 0;

    // The manifest's record of the file `name` in `dir`; null where the tree has none.
    virtual const ManifestFile* signedFile(const RemoteDir& dir, const std::string& name) const = 0;
    // Whether the local copy of the file entry of `dir`, at `path` (from the program directory),
    // which already has the entry's size, holds what the tree has.
    virtual bool holdsSameContent(const RemoteDir& dir, const ListEntry& entry, const std::string& path) = 0;
    // Plans the file entry of `dir`, missing or changed here, to be fetched ahead into `path`
    // (from the program directory), the way the synchronisation pass will fetch it first.
    virtual void planAhead(FilesAhead& ahead, const RemoteDir& dir, const ListEntry& entry,
                           const std::string& path) = 0;
    // Whether a top directory with no entry may be what the tree holds; a server that cannot list
    // answers every listing with nothing, which must not pass for a tree already up to date.
    virtual bool topMayBeEmpty() const = 0;
};

// The tree of a verified manifest: its directories and files with their signed sizes. Nothing is
// listed; a file is current when the local index (or a hash made now) shows its signed content,
// and it is fetched ahead by its cheapest way (file_ways.h). Update thread.
#pragma once

#include <memory>
#include <set>
#include <string>

#include "platform/file_layer.h"
#include "trust/local_index.h"
#include "trust/manifest.h"
#include "update/local_copies.h"
#include "update/remote_tree.h"

class ManifestTree : public RemoteTree {
public:
    // `manifest` is the run's verified manifest, `index` what the program directory knows of its
    // files' contents (null: sizes alone decide), `baseUrl` the tree the manifest came from,
    // `files` the file calls local files are looked at with, `copies` the local copies of the release
    // that are there (null: none), whose files are not fetched ahead: they come by path. With
    // `onlyFiles` (a repair) the tree holds only those files of the manifest. The caller keeps them
    // alive for the tree's life.
    ManifestTree(const Manifest& manifest, LocalIndex* index, const std::string& baseUrl, platform::FileLayer& files,
                 const LocalCopies* copies = nullptr, const std::set<std::string>* onlyFiles = nullptr);

    std::unique_ptr<Listing> surveyListing(const RemoteDir& dir) override;
    std::unique_ptr<Listing> passListing(const RemoteDir& dir) override;
    const ManifestFile* signedFile(const RemoteDir& dir, const std::string& name) const override;
    bool holdsSameContent(const RemoteDir& dir, const ListEntry& entry, const std::string& path) override;
    void planAhead(FilesAhead& ahead, const RemoteDir& dir, const ListEntry& entry, const std::string& path) override;
    // True: the manifest says what must be there.
    bool topMayBeEmpty() const override { return true; }

private:
    const Manifest& manifest_;
    LocalIndex* index_;
    std::string baseUrl_;
    platform::FileLayer& files_;
    const LocalCopies* copies_;
    const std::set<std::string>* onlyFiles_;
};

// The entries the manifest holds directly in the directory `path`, in the order a server lists
// them (by name): files with their signed sizes, and subdirectories. Empty for a directory it
// does not hold. With `onlyFiles`, only those files and the directories on their way.
std::unique_ptr<Listing> signedListing(const Manifest& manifest, const std::string& path,
                                       const std::set<std::string>* onlyFiles = nullptr);

// The second pass over the remote tree: every file that differs is fetched.
#pragma once

#include <cstdint>
#include <string>

#include "update/local_dir.h"

class FilesAhead;
class RemoteTree;
struct ManifestFile;
struct RemoteDir;
struct Walk;

// Where the synchronisation pass sends each file that is not up to date; in a run, downloadFile
// (download.h), whose parameters these are. Update thread.
class FileFetcher {
public:
    virtual ~FileFetcher() = default;
    virtual void fetchFile(const std::string& url, const std::string& localName, std::int64_t listedSize,
                           const ManifestFile* signedCopy, const std::string& relativePath,
                           const LocalDir& local) = 0;
};

// Walks the subtree at `dir` of `tree`, whose local counterpart is `local`, as getTotalSize does,
// first letting `ahead` fetch the files it has planned: each up-to-date file (see isUpToDate)
// posts PROGRESS_BYTES with UNCHANGED_FILE_COST and the caption "Comparing files" on `walk`'s
// log; each other file goes to `files` with the tree's signed record of it, if any. Errors are
// logged and counted; the pass goes on with the next entry. A top directory with no entry that
// the tree cannot hold (see RemoteTree::topMayBeEmpty) is an error. Update thread.
void parseFileList(RemoteTree& tree, FilesAhead& ahead, FileFetcher& files, Walk& walk, const RemoteDir& dir,
                   const LocalDir& local = {});

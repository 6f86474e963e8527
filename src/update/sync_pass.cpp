#include "update/sync_pass.h"

#include "base/debug_log.h"
#include "source/url.h"
#include "update/files_ahead.h"
#include "update/remote_tree.h"
#include "update/run_log.h"
#include "update/size_survey.h"
#include "update/tree_walk.h"
#include "update/update_channel.h"

namespace {

void synchroniseListing(RemoteTree& tree, FilesAhead& ahead, FileFetcher& files, Walk& walk, const RemoteDir& dir,
                        const Listing& listing) {
    const Pass synchronisation{
        "parseFileList",
        true,
        [&](const RemoteDir& child) { parseFileList(tree, ahead, files, walk, child); },
        [&](const RemoteDir& in, const ListEntry& entry) {
            if (isUpToDate(tree, in, entry)) {
                walk.log.notice(PROGRESS_BYTES, UNCHANGED_FILE_COST);
                walk.log.caption("Comparing files");
                return;
            }
            const ManifestFile* signedCopy = tree.signedFile(in, entry.name);
            files.fetchFile(appendName(in.url, entry.name), entry.name, entry.bytes, signedCopy, in.path + entry.name);
        },
    };
    int unreadable = walkListing(walk, dir, listing, synchronisation);
    walk.log.countError(unreadable);
    // A lost walk is not in this directory any more: nothing here can be judged.
    if (walk.log.stopped() || walk.state.lost) return;
    // A published tree has something at its top; a server that cannot list answers every LIST
    // with nothing, and that must not pass for a tree already up to date. (Under a manifest, the
    // manifest says what must be there.)
    if (dir.path.empty() && !tree.topMayBeEmpty() && unreadable == 0 && walk.state.entriesVisited == 0) {
        logLine("parseFileList: the top directory's listing holds no entry; an empty listing is not taken for an "
                "up-to-date tree");
        walk.log.countError();
    }
}

}  // namespace

void parseFileList(RemoteTree& tree, FilesAhead& ahead, FileFetcher& files, Walk& walk, const RemoteDir& dir) {
    ahead.fetch();
    std::unique_ptr<Listing> listing = tree.passListing(dir);
    if (listing == nullptr) {
        // A listing that cannot be read must not pass for an empty, up-to-date directory.
        if (!walk.log.stopped()) walk.log.countError();
        return;
    }
    synchroniseListing(tree, ahead, files, walk, dir, *listing);
}

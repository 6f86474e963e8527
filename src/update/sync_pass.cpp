#include "update/sync_pass.h"

#include "base/debug_log.h"
#include "base/log_texts.h"
#include "source/url.h"
#include "update/file_modes.h"
#include "update/files_ahead.h"
#include "update/remote_tree.h"
#include "update/run_log.h"
#include "update/size_survey.h"
#include "update/tree_walk.h"
#include "update/update_channel.h"

namespace {

void synchroniseListing(RemoteTree& tree, FilesAhead& ahead, FileFetcher& files, Walk& walk, const RemoteDir& dir,
                        const LocalDir& local, const Listing& listing) {
    const Pass synchronisation{
        step::parseFileList,
        true,
        [&](const RemoteDir& child, const LocalDir& childLocal) { parseFileList(tree, ahead, files, walk, child, childLocal); },
        [&](const RemoteDir& in, const LocalDir& inLocal, const ListEntry& entry) {
            // What the survey found changed or missing is not looked at again.
            bool changed = walk.state.surveyedChanged.erase(localPath(inLocal, entry.name)) != 0;
            if (!changed && isUpToDate(walk, tree, in, inLocal, entry)) {
                // The content is right; a flag the release changed needs no download.
                settleExecuteBit(walk, localPath(inLocal, entry.name), tree.signedFile(in, entry.name));
                walk.log.notice(PROGRESS_BYTES, UNCHANGED_FILE_COST);
                walk.log.caption(CAPTION_COMPARING_FILES);
                return;
            }
            const ManifestFile* signedCopy = tree.signedFile(in, entry.name);
            files.fetchFile(appendName(in.url, entry.name), entry.name, entry.bytes, signedCopy, in.path + entry.name,
                            inLocal);
        },
    };
    int unreadable = walkListing(walk, dir, local, listing, synchronisation);
    walk.log.countError(unreadable);
    if (walk.log.stopped()) return;
    // A published tree has something at its top; a server that cannot list answers every LIST
    // with nothing, and that must not pass for a tree already up to date. (Under a manifest, the
    // manifest says what must be there.)
    if (dir.path.empty() && !tree.topMayBeEmpty() && unreadable == 0 && walk.state.entriesVisited == 0) {
        logStep(step::parseFileList, "the top directory's listing holds no entry; an empty listing is not taken for an "
                "up-to-date tree");
        walk.log.countError();
    }
}

}  // namespace

void parseFileList(RemoteTree& tree, FilesAhead& ahead, FileFetcher& files, Walk& walk, const RemoteDir& dir,
                   const LocalDir& local) {
    ahead.fetch();
    std::unique_ptr<Listing> listing = tree.passListing(dir);
    if (listing == nullptr) {
        // A listing that cannot be read must not pass for an empty, up-to-date directory.
        if (!walk.log.stopped()) walk.log.countError();
        return;
    }
    synchroniseListing(tree, ahead, files, walk, dir, local, *listing);
}

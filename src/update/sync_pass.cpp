#include "update/sync_pass.h"

#include "base/debug_log.h"
#include "source/url.h"
#include "update/download.h"
#include "update/remote_tree.h"
#include "update/run.h"
#include "update/size_survey.h"
#include "update/tree_walk.h"
#include "update/update_channel.h"

namespace {

void synchroniseListing(Run& run, const RemoteDir& dir, const LocalDir& local, const Listing& listing) {
    const Pass synchronisation{
        "parseFileList",
        true,
        [&](const RemoteDir& child, const LocalDir& childLocal) { parseFileList(run, child, childLocal); },
        [&](const RemoteDir& in, const LocalDir& inLocal, const ListEntry& entry) {
            if (isUpToDate(run, in, inLocal, entry)) {
                run.notice(PROGRESS_BYTES, UNCHANGED_FILE_COST);
                run.caption("Comparing files");
                return;
            }
            const ManifestFile* signedCopy = run.manifest().signedFile(in.path, entry.name);
            downloadFile(run, appendName(in.url, entry.name), entry.name, entry.bytes, signedCopy, in.path + entry.name,
                         inLocal);
        },
    };
    int unreadable = walkListing(run, dir, local, listing, synchronisation);
    run.countError(unreadable);
    if (run.stopped()) return;
    // A published tree has something at its top; a server that cannot list answers every LIST
    // with nothing, and that must not pass for a tree already up to date. (Under a manifest, the
    // manifest says what must be there.)
    if (dir.path.empty() && !run.manifest().manifest() && unreadable == 0 && run.walk().entriesVisited == 0) {
        logLine("parseFileList: the top directory's listing holds no entry; an empty listing is not taken for an "
                "up-to-date tree");
        run.countError();
    }
}

// The directory's entries: the manifest's, the survey's listing kept for this pass, or the
// source's listing fetched now. The bar moves for a kept listing as it would have, had the
// listing arrived again.
std::unique_ptr<Listing> passListing(Run& run, const RemoteDir& dir) {
    if (const std::optional<Manifest>& manifest = run.manifest().manifest()) return signedListing(*manifest, dir.path);
    if (std::unique_ptr<Listing> kept = run.source().takeKept(dir.url)) {
        if (kept->size() != 0) run.notice(PROGRESS_BYTES, static_cast<std::int64_t>(kept->size()));
        return kept;
    }
    return run.source().list(dir.url);
}

}  // namespace

void parseFileList(Run& run, const RemoteDir& dir, const LocalDir& local) {
    run.filesAhead().fetch();
    std::unique_ptr<Listing> listing = passListing(run, dir);
    if (listing == nullptr) {
        // A listing that cannot be read must not pass for an empty, up-to-date directory.
        if (!run.stopped()) run.countError();
        return;
    }
    synchroniseListing(run, dir, local, *listing);
}

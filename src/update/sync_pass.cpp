#include "update/sync_pass.h"

#include <set>

#include "base/debug_log.h"
#include "platform/platform.h"
#include "source/url.h"
#include "update/download.h"
#include "update/remote_tree.h"
#include "update/run.h"
#include "update/size_survey.h"
#include "update/tree_walk.h"
#include "update/update_channel.h"

namespace {

// A stop removes the file it was writing, but a crash or a kill cannot: what such a run left in
// this directory goes now, unless the remote tree really holds a file of that name.
void removeLeftoverTemporaries(const std::set<std::string>& listedNames) {
    for (const std::string& name : platform::directoryNames(".")) {
        if (!platform::isReplacementTemporary(name) || listedNames.count(name) != 0) continue;
        if (platform::removeFile(name)) logLine("parseFileList: removed a leftover temporary file " + name);
    }
}

void synchroniseListing(Run& run, const RemoteDir& dir, const Listing& listing) {
    std::set<std::string> listedNames;
    const Pass synchronisation{
        "parseFileList",
        true,
        [&](const RemoteDir& child) { parseFileList(run, child); },
        [&](const RemoteDir& in, const ListEntry& entry) {
            if (isUpToDate(run, in, entry)) {
                run.notice(PROGRESS_BYTES, UNCHANGED_FILE_COST);
                run.caption("Comparing files");
                return;
            }
            const ManifestFile* signedCopy = run.manifest().signedFile(in.path, entry.name);
            downloadFile(run, appendName(in.url, entry.name), entry.name, entry.bytes, signedCopy, in.path + entry.name);
        },
        [&](const ListEntry& entry, bool directory) {
            if (!directory) listedNames.insert(entry.name);
        },
    };
    run.countError(walkListing(run, dir, listing, synchronisation));
    if (run.stopped()) return;
    removeLeftoverTemporaries(listedNames);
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

void parseFileList(Run& run, const RemoteDir& dir) {
    run.filesAhead().fetch();
    std::unique_ptr<Listing> listing = passListing(run, dir);
    if (listing == nullptr) {
        // A listing that cannot be read must not pass for an empty, up-to-date directory.
        if (!run.stopped()) run.countError();
        return;
    }
    synchroniseListing(run, dir, *listing);
}

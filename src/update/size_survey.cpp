#include "update/size_survey.h"

#include "source/url.h"
#include "update/file_ways.h"
#include "update/run.h"
#include "update/tree_walk.h"
#include "update/update_channel.h"

namespace {

// Listed sizes are the server's word: a sum past the largest total stays there.
std::int64_t addSaturated(std::int64_t total, std::int64_t amount) {
    if (amount > 0 && total > MAX_TOTAL - amount) return MAX_TOTAL;
    return total + amount;
}

// The directory's entries: the manifest's, or the source's listing, kept for the synchronisation
// pass, its subdirectories listed ahead while this one is walked.
std::unique_ptr<Listing> surveyListing(Run& run, const RemoteDir& dir) {
    if (const std::optional<Manifest>& manifest = run.manifest().manifest()) return signedListing(*manifest, dir.path);
    std::unique_ptr<Listing> listing = run.source().list(dir.url);
    if (listing == nullptr) return nullptr;
    run.source().keep(dir.url, *listing);
    run.source().listAhead(dir.url, *listing);
    return listing;
}

}  // namespace

std::int64_t getTotalSize(Run& run, const RemoteDir& dir, const LocalDir& local) {
    std::int64_t total = 0;
    run.notice(PROGRESS_STEP);
    std::unique_ptr<Listing> listing = surveyListing(run, dir);
    if (listing == nullptr) return 0;
    const bool hashed = run.manifest().manifest().has_value();

    const Pass survey{
        "getTotalSize",
        // The survey only measures: the synchronisation pass meets the same problems again and
        // is the one that counts them.
        false,
        [&](const RemoteDir& child, const LocalDir& childLocal) {
            total = addSaturated(total, getTotalSize(run, child, childLocal));
        },
        [&](const RemoteDir& in, const LocalDir& inLocal, const ListEntry& entry) {
            if (isUpToDate(run, in, inLocal, entry)) {
                total = addSaturated(total, UNCHANGED_FILE_COST);
                return;
            }
            total = addSaturated(total, entry.bytes);
            std::string url = appendName(in.url, entry.name);
            std::string path = localPath(inLocal, entry.name);
            // The way the synchronisation pass will take first, which it finds again the same.
            if (const ManifestFile* signedCopy = run.manifest().signedFile(in.path, entry.name)) {
                run.filesAhead().plan(fileWays(run, url, in.path + entry.name, path, *signedCopy).front(), path,
                                      signedCopy->size);
                return;
            }
            run.filesAhead().plan(url, path, entry.bytes, hashed);
        },
    };
    walkListing(run, dir, local, *listing, survey);
    return total;
}

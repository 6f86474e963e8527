#include "update/size_survey.h"

#include "platform/platform.h"
#include "source/url.h"
#include "update/run.h"
#include "update/tree_walk.h"
#include "update/update_channel.h"

namespace {

// Listed sizes are the server's word: a sum past the largest total stays there.
std::int64_t addSaturated(std::int64_t total, std::int64_t amount) {
    if (amount > 0 && total > MAX_TOTAL - amount) return MAX_TOTAL;
    return total + amount;
}

}  // namespace

std::int64_t getTotalSize(Run& run, const std::string& url) {
    std::int64_t total = 0;
    run.notice(PROGRESS_STEP);
    std::unique_ptr<Listing> listing = run.source().list(url);
    if (listing == nullptr) return 0;
    run.source().keep(url, *listing);
    const RunManifest& manifest = run.manifest();
    run.source().listAhead(url, *listing, [&](const ListEntry& entry) { return manifest.admitEntry(url, entry, true); });

    const Pass survey{
        "getTotalSize",
        // The survey only measures: the synchronisation pass meets the same problems again and
        // is the one that counts them.
        false,
        [&](const std::string& childUrl) { total = addSaturated(total, getTotalSize(run, childUrl)); },
        [&](const std::string& directoryUrl, const ListEntry& entry) {
            std::int64_t size = manifest.expectedSize(directoryUrl, entry);
            if (localFileSize(entry.name) == size) {
                total = addSaturated(total, UNCHANGED_FILE_COST);
                return;
            }
            total = addSaturated(total, size);
            run.filesAhead().plan(appendName(directoryUrl, entry.name),
                                  platform::currentDir() + platform::kSeparator + entry.name, size,
                                  manifest.signedFile(directoryUrl, entry.name) != nullptr);
        },
        [&](const std::string& directoryUrl, const ListEntry& entry, bool directory) {
            return manifest.admitEntry(directoryUrl, entry, directory);
        },
    };
    walkListing(run, url, *listing, survey);
    return total;
}

#include "update/size_survey.h"

#include "update/listing_cache.h"
#include "update/run_manifest.h"
#include "update/transfer.h"
#include "update/tree_walk.h"
#include "update/update_channel.h"

std::int64_t getTotalSize(const std::string& url) {
    std::int64_t total = 0;
    postNotice(PROGRESS_STEP);
    TransferBuffer buffer;
    buffer.limit = LISTING_LIMIT;
    if (!fetchIntoBuffer(url, buffer)) return 0;
    keepListing(url, buffer.data, static_cast<std::size_t>(buffer.length));

    const Pass survey{
        "getTotalSize",
        // The survey only measures: the synchronisation pass meets the same problems again and
        // is the one that counts them.
        false,
        [&](const std::string& childUrl) { total += getTotalSize(childUrl); },
        [&](const std::string& directoryUrl, const ListEntry& entry) {
            std::int64_t size = expectedSize(directoryUrl, entry);
            total += localFileSize(entry.name) == size ? UNCHANGED_FILE_COST : size;
        },
        admitEntry,
    };
    walkListing(url, buffer.data, buffer.length, survey);
    return total;
}

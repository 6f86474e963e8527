#include "update/size_survey.h"

#include "platform/platform.h"
#include "source/fetch_ahead.h"
#include "source/ftp/listing_cache.h"
#include "update/run_manifest.h"
#include "source/transfer.h"
#include "update/tree_walk.h"
#include "update/update_channel.h"
#include "source/url.h"

namespace {

// Listed sizes are the server's word: a sum past the largest total stays there.
std::int64_t addSaturated(std::int64_t total, std::int64_t amount) {
    if (amount > 0 && total > MAX_TOTAL - amount) return MAX_TOTAL;
    return total + amount;
}

}  // namespace

std::int64_t getTotalSize(const std::string& url) {
    std::int64_t total = 0;
    postNotice(PROGRESS_STEP);
    std::unique_ptr<TransferBuffer> listing = fetchListing(url);
    if (listing == nullptr) return 0;
    const char* data = listing->data;
    auto length = static_cast<std::size_t>(listing->length);
    keepListing(url, data, length);
    listSubdirectoriesAhead(url, data, length,
                            [&](const ListEntry& entry) { return admitEntry(url, entry, true); });

    const Pass survey{
        "getTotalSize",
        // The survey only measures: the synchronisation pass meets the same problems again and
        // is the one that counts them.
        false,
        [&](const std::string& childUrl) { total = addSaturated(total, getTotalSize(childUrl)); },
        [&](const std::string& directoryUrl, const ListEntry& entry) {
            std::int64_t size = expectedSize(directoryUrl, entry);
            if (localFileSize(entry.name) == size) {
                total = addSaturated(total, UNCHANGED_FILE_COST);
                return;
            }
            total = addSaturated(total, size);
            planDownload(appendName(directoryUrl, entry.name),
                         platform::currentDir() + platform::kSeparator + entry.name, size,
                         signedFile(directoryUrl, entry.name) != nullptr);
        },
        admitEntry,
    };
    walkListing(url, data, length, survey);
    return total;
}

#include "update/size_survey.h"

#include "update/listing_cache.h"
#include "update/transfer.h"
#include "update/tree_walk.h"
#include "update/update_channel.h"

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
    TransferBuffer buffer;
    buffer.limit = LISTING_LIMIT;
    if (!fetchIntoBuffer(url, buffer)) return 0;
    keepListing(url, buffer.data, static_cast<std::size_t>(buffer.length));

    const Pass survey{
        "getTotalSize",
        // The survey only measures: the synchronisation pass meets the same problems again and
        // is the one that counts them.
        false,
        [&](const std::string& childUrl) { total = addSaturated(total, getTotalSize(childUrl)); },
        [&](const std::string&, const ListEntry& entry) {
            total = addSaturated(total, localFileSize(entry.name) == entry.bytes ? UNCHANGED_FILE_COST : entry.bytes);
        },
    };
    walkListing(url, buffer.data, buffer.length, survey);
    return total;
}

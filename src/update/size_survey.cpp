#include "update/size_survey.h"

#include "platform/platform.h"
#include "update/transfer.h"
#include "update/tree_walk.h"
#include "update/update_channel.h"
#include "update/worker.h"

std::optional<std::int64_t> localFileSize(const std::string& name) {
    return platform::fileSize(name);
}

std::int64_t getTotalSize(const std::string& url) {
    // The survey only measures: the synchronisation pass meets the same problems again and is
    // the one that counts them.
    constexpr bool kCountErrors = false;
    std::int64_t total = 0;
    postNotice(PROGRESS_STEP);
    TransferBuffer buffer;
    buffer.limit = LISTING_LIMIT;
    if (!fetchIntoBuffer(url, buffer)) return 0;

    scanListing(buffer.data, buffer.length, [&](const ListEntry& entry) {
        if (stopRequested()) return false;
        switch (classifyEntry(entry, "getTotalSize", kCountErrors)) {
        case EntryKind::Directory: {
            std::string childUrl = childDirectoryUrl(url, entry.name);
            if (!enterDirectory(entry.name, "getTotalSize", kCountErrors)) break;
            logDirectoryEntered("getTotalSize", childUrl);
            total += getTotalSize(childUrl);
            leaveDirectory();
            break;
        }
        case EntryKind::File:
            total += localFileSize(entry.name) == entry.bytes ? UNCHANGED_FILE_COST : entry.bytes;
            break;
        case EntryKind::Skip:
            break;
        }
        return !stopRequested();
    });
    return total;
}

#include "update/sync_pass.h"

#include "update/download.h"
#include "update/size_survey.h"
#include "update/transfer.h"
#include "update/tree_walk.h"
#include "update/update_channel.h"
#include "update/url.h"
#include "update/worker.h"

void parseFileList(const std::string& url) {
    constexpr bool kCountErrors = true;
    TransferBuffer buffer;
    buffer.limit = LISTING_LIMIT;
    if (!fetchIntoBuffer(url, buffer)) {
        // A listing that cannot be read must not pass for an empty, up-to-date directory.
        if (!stopRequested()) countError();
        return;
    }

    int unreadable = scanListing(buffer.data, buffer.length, [&](const ListEntry& entry) {
        if (stopRequested()) return false;
        switch (classifyEntry(entry, "parseFileList", kCountErrors)) {
        case EntryKind::Directory: {
            std::string childUrl = childDirectoryUrl(url, entry.name);
            if (!enterDirectory(entry.name, "parseFileList", kCountErrors)) break;
            logDirectoryEntered("parseFileList", childUrl);
            parseFileList(childUrl);
            leaveDirectory();
            break;
        }
        case EntryKind::File:
            if (localFileSize(entry.name) == entry.bytes) {
                postNotice(PROGRESS_BYTES, UNCHANGED_FILE_COST);
                postCaption("Comparing files");
            } else {
                downloadFile(appendName(url, entry.name), entry.name, entry.bytes);
            }
            break;
        case EntryKind::Skip:
            break;
        }
        return !stopRequested();
    });
    countError(unreadable);
}

#include "update/sync_pass.h"

#include "update/download.h"
#include "update/run_control.h"
#include "update/size_survey.h"
#include "update/transfer.h"
#include "update/tree_walk.h"
#include "update/update_channel.h"
#include "update/url.h"

void parseFileList(const std::string& url) {
    TransferBuffer buffer;
    buffer.limit = LISTING_LIMIT;
    if (!fetchIntoBuffer(url, buffer)) {
        // A listing that cannot be read must not pass for an empty, up-to-date directory.
        if (!stopRequested()) countError();
        return;
    }

    const Pass synchronisation{
        "parseFileList",
        true,
        [](const std::string& childUrl) { parseFileList(childUrl); },
        [](const std::string& directoryUrl, const ListEntry& entry) {
            if (localFileSize(entry.name) == entry.bytes) {
                postNotice(PROGRESS_BYTES, UNCHANGED_FILE_COST);
                postCaption("Comparing files");
            } else {
                downloadFile(appendName(directoryUrl, entry.name), entry.name, entry.bytes);
            }
        },
    };
    countError(walkListing(url, buffer.data, buffer.length, synchronisation));
}

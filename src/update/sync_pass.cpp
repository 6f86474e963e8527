#include "update/sync_pass.h"

#include <optional>
#include <set>

#include "platform/platform.h"
#include "shell/debug_log.h"
#include "update/download.h"
#include "update/fetch_ahead.h"
#include "update/listing_cache.h"
#include "update/run_control.h"
#include "update/size_survey.h"
#include "update/transfer.h"
#include "update/tree_walk.h"
#include "update/update_channel.h"
#include "update/url.h"

namespace {

// A stop removes the file it was writing, but a crash or a kill cannot: what such a run left in
// this directory goes now, unless the remote tree really holds a file of that name.
void removeLeftoverTemporaries(const std::set<std::string>& listedNames) {
    for (const std::string& name : platform::directoryNames(".")) {
        if (!platform::isReplacementTemporary(name) || listedNames.count(name) != 0) continue;
        if (platform::removeFile(name)) logLine("parseFileList: removed a leftover temporary file " + name);
    }
}

void synchroniseListing(const std::string& url, const char* listing, std::size_t length) {
    std::set<std::string> listedNames;
    const Pass synchronisation{
        "parseFileList",
        true,
        [](const std::string& childUrl) { parseFileList(childUrl); },
        [&](const std::string& directoryUrl, const ListEntry& entry) {
            listedNames.insert(entry.name);
            if (localFileSize(entry.name) == entry.bytes) {
                postNotice(PROGRESS_BYTES, UNCHANGED_FILE_COST);
                postCaption("Comparing files");
            } else {
                downloadFile(appendName(directoryUrl, entry.name), entry.name, entry.bytes);
            }
        },
    };
    countError(walkListing(url, listing, length, synchronisation));
    if (!stopRequested()) removeLeftoverTemporaries(listedNames);
}

}  // namespace

void parseFileList(const std::string& url) {
    fetchFilesAhead();
    if (std::optional<std::string> kept = takeListing(url)) {
        // The bar moves as it would have, had the listing arrived again.
        if (!kept->empty()) postNotice(PROGRESS_BYTES, static_cast<std::int64_t>(kept->size()));
        synchroniseListing(url, kept->data(), kept->size());
        return;
    }
    std::unique_ptr<TransferBuffer> listing = fetchListing(url);
    if (listing == nullptr) {
        // A listing that cannot be read must not pass for an empty, up-to-date directory.
        if (!stopRequested()) countError();
        return;
    }
    synchroniseListing(url, listing->data, static_cast<std::size_t>(listing->length));
}

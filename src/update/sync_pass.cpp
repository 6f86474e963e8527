#include "update/sync_pass.h"

#include <optional>
#include <set>

#include "platform/platform.h"
#include "base/debug_log.h"
#include "update/download.h"
#include "source/fetch_ahead.h"
#include "source/ftp/listing_cache.h"
#include "update/run_control.h"
#include "update/run_manifest.h"
#include "update/size_survey.h"
#include "source/transfer.h"
#include "update/tree_walk.h"
#include "update/update_channel.h"
#include "source/url.h"

namespace {

// A stop removes the file it was writing, but a crash or a kill cannot: what such a run left in
// this directory goes now, unless the remote tree really holds a file of that name.
void removeLeftoverTemporaries(const std::set<std::string>& listedNames) {
    for (const std::string& name : platform::directoryNames(".")) {
        if (!platform::isReplacementTemporary(name) || listedNames.count(name) != 0) continue;
        if (platform::removeFile(name)) logLine("parseFileList: removed a leftover temporary file " + name);
    }
}

// Asks the manifest, if there is one, whether the entry is to be handled, and says so when not;
// the manifest's own files are expected there and pass unmentioned.
bool admitListed(const std::string& directoryUrl, const ListEntry& entry, bool directory) {
    if (admitEntry(directoryUrl, entry, directory)) return true;
    if (!isManifestFile(directoryUrl, entry.name))
        logLine(std::string("parseFileList: not in the manifest, ") + (directory ? "not entered: " : "not fetched: ") +
                entry.name);
    return false;
}

void synchroniseListing(const std::string& url, const char* listing, std::size_t length) {
    std::set<std::string> listedNames;
    // Files by name, directories by name and "/": what the manifest expects to find here.
    std::set<std::string> listedEntries;
    const Pass synchronisation{
        "parseFileList",
        true,
        [](const std::string& childUrl) { parseFileList(childUrl); },
        [&](const std::string& directoryUrl, const ListEntry& entry) {
            const ManifestFile* signedCopy = signedFile(directoryUrl, entry.name);
            if (localFileSize(entry.name) == expectedSize(directoryUrl, entry)) {
                postNotice(PROGRESS_BYTES, UNCHANGED_FILE_COST);
                postCaption("Comparing files");
            } else {
                downloadFile(appendName(directoryUrl, entry.name), entry.name, entry.bytes, signedCopy);
            }
        },
        [&](const std::string& directoryUrl, const ListEntry& entry, bool directory) {
            if (!directory) listedNames.insert(entry.name);
            listedEntries.insert(directory ? entry.name + "/" : entry.name);
            return admitListed(directoryUrl, entry, directory);
        },
    };
    countError(walkListing(url, listing, length, synchronisation));
    if (stopRequested()) return;
    removeLeftoverTemporaries(listedNames);
    reportMissingFromListing(url, listedEntries);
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

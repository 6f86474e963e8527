#include "update/sync_pass.h"

#include <set>

#include "base/debug_log.h"
#include "platform/platform.h"
#include "source/url.h"
#include "update/download.h"
#include "update/run.h"
#include "update/size_survey.h"
#include "update/tree_walk.h"
#include "update/update_channel.h"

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
bool admitListed(const RunManifest& manifest, const std::string& directoryUrl, const ListEntry& entry, bool directory) {
    if (manifest.admitEntry(directoryUrl, entry, directory)) return true;
    if (!manifest.isManifestFile(directoryUrl, entry.name))
        logLine(std::string("parseFileList: not in the manifest, ") + (directory ? "not entered: " : "not fetched: ") +
                entry.name);
    return false;
}

void synchroniseListing(Run& run, const std::string& url, const Listing& listing) {
    const RunManifest& manifest = run.manifest();
    std::set<std::string> listedNames;
    // Files by name, directories by name and "/": what the manifest expects to find here.
    std::set<std::string> listedEntries;
    const Pass synchronisation{
        "parseFileList",
        true,
        [&](const std::string& childUrl) { parseFileList(run, childUrl); },
        [&](const std::string& directoryUrl, const ListEntry& entry) {
            const ManifestFile* signedCopy = manifest.signedFile(directoryUrl, entry.name);
            if (localFileSize(entry.name) == manifest.expectedSize(directoryUrl, entry)) {
                run.notice(PROGRESS_BYTES, UNCHANGED_FILE_COST);
                run.caption("Comparing files");
            } else {
                downloadFile(run, appendName(directoryUrl, entry.name), entry.name, entry.bytes, signedCopy);
            }
        },
        [&](const std::string& directoryUrl, const ListEntry& entry, bool directory) {
            if (!directory) listedNames.insert(entry.name);
            listedEntries.insert(directory ? entry.name + "/" : entry.name);
            return admitListed(manifest, directoryUrl, entry, directory);
        },
    };
    int unreadable = walkListing(run, url, listing, synchronisation);
    run.countError(unreadable);
    if (run.stopped()) return;
    // A published tree has something at its top; a server that cannot list answers every LIST
    // with nothing, and that must not pass for a tree already up to date. (Under a manifest, the
    // manifest says what must be there.)
    if (url == run.config().baseUrl && !manifest.manifest() && unreadable == 0 && run.walk().entriesVisited == 0) {
        logLine("parseFileList: the top directory's listing holds no entry; an empty listing is not taken for an "
                "up-to-date tree");
        run.countError();
        return;
    }
    removeLeftoverTemporaries(listedNames);
    for (const std::string& path : manifest.missingFromListing(url, listedEntries)) {
        logLine("parseFileList: in the manifest but not on the server: " + path);
        run.countError();
    }
}

}  // namespace

void parseFileList(Run& run, const std::string& url) {
    run.filesAhead().fetch();
    if (std::unique_ptr<Listing> kept = run.source().takeKept(url)) {
        // The bar moves as it would have, had the listing arrived again.
        if (kept->size() != 0) run.notice(PROGRESS_BYTES, static_cast<std::int64_t>(kept->size()));
        synchroniseListing(run, url, *kept);
        return;
    }
    std::unique_ptr<Listing> listing = run.source().list(url);
    if (listing == nullptr) {
        // A listing that cannot be read must not pass for an empty, up-to-date directory.
        if (!run.stopped()) run.countError();
        return;
    }
    synchroniseListing(run, url, *listing);
}

/*
 * Keeps two queues ahead of the walk, one for directory listings and one for files. A listing URL
 * moves from wantedListings to listings until fetchListing takes it; a file moves from
 * plannedFiles to filesAhead until takeFileAhead takes it, and a take from there starts further
 * transfers in the freed room. An entry owns the memory its transfer writes to, so the transfer is
 * dropped before the entry is destroyed.
 */
#include "source/fetch_ahead.h"

#include <algorithm>
#include <deque>
#include <map>
#include <string_view>

#include "source/ftp/list_parser.h"
#include "update/run_control.h"
#include "source/url.h"

namespace {

// The buffer is on the heap so that its address stays the same when the entry moves into the map,
// after the transfer's target was made from it.
struct ListingAhead {
    std::unique_ptr<TransferBuffer> buffer;
    TransferId id = 0;
};

struct PlannedFile {
    std::string url;
    std::string path;
    std::int64_t size = 0;
    bool hashed = false;
};

struct FileInFlight {
    std::string url;
    std::unique_ptr<FileAhead> ahead;
    TransferId id = 0;
};

// Run state, reset by dropEverythingAhead; update thread only.
std::deque<std::string> wantedListings;        // not yet asked for, the next first
std::map<std::string, ListingAhead> listings;  // asked for, not yet taken
std::deque<PlannedFile> plannedFiles;          // not yet asked for, in walk order
std::deque<FileInFlight> filesAhead;           // asked for, in walk order
// The sum of receiver.limit over filesAhead; whatever removes an entry must subtract its share.
std::uint64_t bytesAhead = 0;

// Listings ahead hold a receive area each, so no more than the connections can use.
std::size_t listingsAheadLimit() {
    return static_cast<std::size_t>(connectionLimit());
}

// With 4 connections this allows 8 files, counting those that have arrived but are not yet taken.
std::size_t filesAheadLimit() {
    return 2 * static_cast<std::size_t>(connectionLimit());
}

void listAhead() {
    while (listings.size() < listingsAheadLimit() && !wantedListings.empty()) {
        std::string url = wantedListings.front();
        wantedListings.pop_front();
        // A second request would queue a transfer whose entry emplace refuses, freeing the buffer
        // it writes to.
        if (listings.count(url) != 0) continue;
        ListingAhead ahead;
        ahead.buffer = std::make_unique<TransferBuffer>();
        ahead.buffer->limit = LISTING_LIMIT;
        ahead.id = queueTransfer(url, listingTarget(*ahead.buffer));
        listings.emplace(url, std::move(ahead));
    }
}

void forgetWanted(const std::string& url) {
    for (auto place = wantedListings.begin(); place != wantedListings.end(); ++place) {
        if (*place == url) {
            wantedListings.erase(place);
            return;
        }
    }
}

// Leaves the entry itself in filesAhead, so the caller must erase it. The transfer ends before the
// file it writes to is abandoned.
void dropFileAhead(FileInFlight& entry) {
    dropTransfer(entry.id);
    platform::abandonReplacement(entry.ahead->file);
    bytesAhead -= static_cast<std::uint64_t>(entry.ahead->receiver.limit);
}

// On false nothing is queued or counted. The receiver points into the FileAhead itself, which
// works because only the unique_ptr moves afterwards, not the object.
bool startFileAhead(const PlannedFile& planned) {
    auto ahead = std::make_unique<FileAhead>();
    // A file that cannot be replaced is left to the walk, which says why at its turn.
    if (!platform::beginReplacement(planned.path, ahead->file).empty()) return false;
    ahead->receiver.file = &ahead->file;
    ahead->receiver.limit = static_cast<std::uint64_t>(planned.size);
    if (planned.hashed) {
        ahead->hash = std::make_unique<StreamHash>();
        ahead->receiver.hash = ahead->hash.get();
    }
    FileInFlight entry;
    entry.url = planned.url;
    entry.id = queueTransfer(planned.url, fileTarget(ahead->receiver));
    entry.ahead = std::move(ahead);
    bytesAhead += static_cast<std::uint64_t>(planned.size);
    filesAhead.push_back(std::move(entry));
    return true;
}

}  // namespace

std::unique_ptr<TransferBuffer> fetchListing(const std::string& url) {
    auto place = listings.find(url);
    if (place == listings.end()) {
        // Otherwise listAhead would later fetch this URL again and hold a slot for a listing
        // already taken.
        forgetWanted(url);
        auto buffer = std::make_unique<TransferBuffer>();
        buffer->limit = LISTING_LIMIT;
        if (!fetchIntoBuffer(url, *buffer)) return nullptr;
        return buffer;
    }
    ListingAhead ahead = std::move(place->second);
    listings.erase(place);
    TransferOutcome outcome = waitForTransfer(ahead.id);
    dropTransfer(ahead.id);
    listAhead();
    if (!listingArrived(url, outcome)) return nullptr;
    return std::move(ahead.buffer);
}

void listSubdirectoriesAhead(const std::string& url, const char* listing, std::size_t length,
                             const std::function<bool(const ListEntry&)>& enters) {
    std::deque<std::string> children;
    std::string_view rest(listing, length);
    while (!rest.empty()) {
        std::size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        ListEntry entry;
        // Only a guess at what the walk will enter: lines it cannot read, it reports itself.
        if (!parseListLine(line, entry) || !isDirectoryEntry(entry) || isLinkEntry(entry)) continue;
        if (!platform::isSafeName(entry.name) || !enters(entry)) continue;
        children.push_back(childDirectoryUrl(url, entry.name));
    }
    // Inserted as one block to keep listing order: children a, b before waiting x, y give a, b, x,
    // y.
    wantedListings.insert(wantedListings.begin(), children.begin(), children.end());
    listAhead();
}

void planDownload(const std::string& url, const std::string& path, std::int64_t size, bool hashed) {
    plannedFiles.push_back({url, path, size, hashed});
}

void fetchFilesAhead() {
    while (!plannedFiles.empty() && filesAhead.size() < filesAheadLimit()) {
        const PlannedFile& next = plannedFiles.front();
        bool fits = filesAhead.empty() || bytesAhead + static_cast<std::uint64_t>(next.size) <= FILES_AHEAD_BYTES;
        // Stops rather than trying a smaller file further on, since takeFileAhead relies on
        // filesAhead being in walk order. With 20 MiB ahead, a 15 MiB file waits, as 35 exceeds
        // 32.
        if (!fits) return;
        startFileAhead(next);
        // Popped even when the start failed, so takeFileAhead returns null for that file. It comes
        // last because next refers to the front element.
        plannedFiles.pop_front();
    }
}

std::unique_ptr<FileAhead> takeFileAhead(const std::string& url) {
    // What comes before it in walk order, the walk has passed without needing it (an archive
    // unpacked it meanwhile, say). A file that was not planned at all passes nothing.
    auto inFlight = std::find_if(filesAhead.begin(), filesAhead.end(),
                                 [&](const FileInFlight& entry) { return entry.url == url; });
    if (inFlight == filesAhead.end()) {
        auto planned = std::find_if(plannedFiles.begin(), plannedFiles.end(),
                                    [&](const PlannedFile& file) { return file.url == url; });
        if (planned != plannedFiles.end()) {
            for (FileInFlight& entry : filesAhead) dropFileAhead(entry);
            filesAhead.clear();
            // Everything in flight precedes this file in walk order, so it was dropped above. The
            // file itself leaves the plan too, or it would be fetched ahead after its turn.
            plannedFiles.erase(plannedFiles.begin(), planned + 1);
        }
        fetchFilesAhead();
        return nullptr;
    }
    for (auto passed = filesAhead.begin(); passed != inFlight; ++passed) dropFileAhead(*passed);
    filesAhead.erase(filesAhead.begin(), inFlight);
    FileInFlight entry = std::move(filesAhead.front());
    filesAhead.pop_front();
    // Subtracted before the refill, so that the next files can start while this one is still being
    // waited for.
    bytesAhead -= static_cast<std::uint64_t>(entry.ahead->receiver.limit);
    fetchFilesAhead();
    TransferOutcome outcome = waitForTransfer(entry.id);
    dropTransfer(entry.id);
    // After a stop nobody receives the entry, so its temporary file is abandoned here; otherwise
    // it passes to the caller.
    if (stopRequested()) {
        platform::abandonReplacement(entry.ahead->file);
        return nullptr;
    }
    entry.ahead->fetch = fileFetched(entry.ahead->receiver, outcome);
    return std::move(entry.ahead);
}

void dropEverythingAhead() {
    for (FileInFlight& entry : filesAhead) dropFileAhead(entry);
    filesAhead.clear();
    plannedFiles.clear();
    for (auto& [url, ahead] : listings) dropTransfer(ahead.id);
    listings.clear();
    wantedListings.clear();
    bytesAhead = 0;
    dropAllTransfers();
}

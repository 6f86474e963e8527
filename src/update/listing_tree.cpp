#include "update/listing_tree.h"

#include <optional>
#include <string_view>

#include "base/text.h"
#include "platform/platform.h"
#include "source/transfer.h"
#include "source/url.h"
#include "update/files_ahead.h"

ListingTree::ListingTree(TransferPool& pool, DirectoryLister& lister, RunLog& log)
    : pool_(pool), lister_(lister), log_(log) {
    pool_.onEnded([this](TransferId id) { listingAheadEnded(id); });
}

ListingTree::~ListingTree() {
    // The transfers go before the buffers and the sink they write into.
    pool_.onEnded(nullptr);
    for (auto& [id, url] : running_) pool_.drop(id);
    for (TransferId id : logins_) pool_.drop(id);
}

std::unique_ptr<TransferBuffer> ListingTree::newListingBuffer() {
    auto buffer = std::make_unique<TransferBuffer>(&log_);
    buffer->limit = LISTING_LIMIT;
    return buffer;
}

// Listings on their way hold a receive area each, so no more than the connections can use; those
// that arrived wait as the bytes they are, within their bounds.
void ListingTree::startListingsAhead() {
    while (!aheadEnded_ && running_.size() < static_cast<std::size_t>(pool_.connectionLimit()) && !wanted_.empty() &&
           arrivedBytes_ < LISTINGS_AHEAD_BYTES && arrivedCount_ < LISTINGS_AHEAD_COUNT) {
        std::string url = wanted_.begin()->second;
        wanted_.erase(wanted_.begin());
        if (ahead_.count(url) != 0) continue;
        ListingAhead listing;
        listing.buffer = newListingBuffer();
        listing.id = pool_.queue(url, *listing.buffer);
        running_.emplace(listing.id, url);
        ahead_.emplace(url, std::move(listing));
    }
}

// Told by the pool, while it drives, of every transfer that ended: a listing ahead that arrived
// is kept as its bytes, and its subdirectories are marked; one that failed keeps its outcome for
// list(), which tries again.
void ListingTree::listingAheadEnded(TransferId id) {
    if (logins_.erase(id) != 0) {
        pool_.drop(id);
        return;
    }
    auto runningPlace = running_.find(id);
    if (runningPlace == running_.end()) return;
    std::string url = std::move(runningPlace->second);
    running_.erase(runningPlace);
    ListingAhead& listing = ahead_.at(url);
    listing.outcome = pool_.wait(id);
    pool_.drop(id);
    listing.id = 0;
    if (listing.outcome.completed) {
        listing.arrived.assign(listing.buffer->data, static_cast<std::size_t>(listing.buffer->length));
        listing.buffer.reset();
        arrivedBytes_ += listing.arrived.size();
        ++arrivedCount_;
        markSubdirectories(url, listing.arrived.data(), listing.arrived.size());
    }
    startListingsAhead();
}

// What is still ahead is of no use once the walk no longer lists.
void ListingTree::endListingsAhead() {
    aheadEnded_ = true;
    wanted_.clear();
    for (auto& [id, url] : running_) pool_.drop(id);
    running_.clear();
    ahead_.clear();
    arrivedBytes_ = 0;
    arrivedCount_ = 0;
}

void ListingTree::forgetWanted(const std::string& url) {
    auto place = places_.find(url);
    if (place != places_.end()) wanted_.erase({place->second, url});
}

// The first listing of a run shows the subdirectories that the other connections will list; while
// it is on its way, each connection that was never opened logs in, so that it is ready for them
// (a new connection costs several round trips before its first command). What a login finds
// wrong, the transfers on that connection find again and report.
void ListingTree::openConnections(const std::string& url) {
    std::string::size_type scheme = url.find("://");
    if (scheme == std::string::npos) return;
    std::string server = url.substr(0, url.find('/', scheme + 3));
    for (int i = 1; i < pool_.connectionLimit(); ++i) {
        if (!lister_.connectionOpen(i)) logins_.insert(pool_.queue(server, noBytes_));
    }
}

std::unique_ptr<Listing> ListingTree::list(const std::string& url) {
    if (!listedBefore_) {
        listedBefore_ = true;
        openConnections(url);
    }
    auto place = ahead_.find(url);
    if (place == ahead_.end()) {
        forgetWanted(url);
        std::unique_ptr<TransferBuffer> buffer = newListingBuffer();
        if (!fetchIntoBuffer(pool_, url, *buffer, log_.stopFlag())) return nullptr;
        return std::make_unique<Listing>(std::move(buffer), lister_.scanner());
    }
    ListingAhead listing = std::move(place->second);
    ahead_.erase(place);
    if (listing.id != 0) {
        // Taken off running_ first, so that the pool's word of its end finds nothing to do.
        running_.erase(listing.id);
        listing.outcome = pool_.wait(listing.id);
        pool_.drop(listing.id);
    } else if (listing.outcome.completed) {
        arrivedBytes_ -= listing.arrived.size();
        --arrivedCount_;
    }
    startListingsAhead();
    if (!listing.arrived.empty() || (listing.outcome.completed && listing.buffer == nullptr))
        return std::make_unique<Listing>(std::move(listing.arrived), lister_.scanner());
    if (!fetchIntoBuffer(pool_, url, *listing.buffer, log_.stopFlag(), &listing.outcome)) return nullptr;
    return std::make_unique<Listing>(std::move(listing.buffer), lister_.scanner());
}

void ListingTree::markSubdirectories(const std::string& url, const char* data, std::size_t length) {
    if (aheadEnded_ || !marked_.insert(url).second) return;
    // A directory the walk reached without a place (the first one) comes before all others.
    WalkPlace parent;
    if (auto known = places_.find(url); known != places_.end()) parent = known->second;
    if (parent.size() >= LISTINGS_AHEAD_DEPTH) return;
    std::string_view rest(data, length);
    int position = 0;
    while (std::optional<text::Line> line = text::takeLine(rest)) {
        ListEntry entry;
        // Only a guess at what the walk will enter: lines it cannot read, it reports itself.
        if (!lister_.readEntry(line->text, entry) || !isDirectoryEntry(entry) || isLinkEntry(entry)) continue;
        if (!platform::isSafeName(entry.name)) continue;
        std::string child = childDirectoryUrl(url, entry.name);
        WalkPlace place = parent;
        place.push_back(position++);
        if (!places_.emplace(child, place).second) continue;
        wanted_.emplace(std::move(place), std::move(child));
    }
}

std::unique_ptr<Listing> ListingTree::surveyListing(const RemoteDir& dir) {
    std::unique_ptr<Listing> listing = list(dir.url);
    if (listing == nullptr) return nullptr;
    kept_.keep(dir.url, listing->data(), listing->size());
    markSubdirectories(dir.url, listing->data(), listing->size());
    startListingsAhead();
    return listing;
}

std::unique_ptr<Listing> ListingTree::passListing(const RemoteDir& dir) {
    if (!aheadEnded_) endListingsAhead();
    if (std::optional<std::string> kept = kept_.take(dir.url)) {
        if (!kept->empty()) log_.notice(PROGRESS_BYTES, static_cast<std::int64_t>(kept->size()));
        return std::make_unique<Listing>(std::move(*kept), lister_.scanner());
    }
    return list(dir.url);
}

void ListingTree::planAhead(FilesAhead& ahead, const RemoteDir& dir, const ListEntry& entry, const std::string& path) {
    ahead.plan(appendName(dir.url, entry.name), path, entry.bytes, false);
}

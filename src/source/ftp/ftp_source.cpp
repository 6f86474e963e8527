#include "source/ftp/ftp_source.h"

#include <string_view>

#include "platform/platform.h"
#include "source/ftp/list_parser.h"
#include "source/url.h"

std::unique_ptr<Source> FtpSources::open(const SourceConfig& config, const StopFlag& stop, ReceiveObserver& observer) {
    return std::make_unique<FtpSource>(connections_, config, stop, observer);
}

FtpSource::FtpSource(FtpConnections& connections, const SourceConfig& config, const StopFlag& stop,
                     ReceiveObserver& observer)
    : stop_(stop), observer_(observer), transport_(connections, config, stop), pool_(transport_, config.pool, stop) {}

FtpSource::~FtpSource() {
    // The transfers go before the buffers they write into.
    pool_.dropAll();
}

std::unique_ptr<TransferBuffer> FtpSource::newListingBuffer() {
    auto buffer = std::make_unique<TransferBuffer>(&observer_);
    buffer->limit = LISTING_LIMIT;
    return buffer;
}

// Listings ahead hold a receive area each, so no more than the connections can use.
void FtpSource::startListingsAhead() {
    while (ahead_.size() < static_cast<std::size_t>(pool_.connectionLimit()) && !wanted_.empty()) {
        std::string url = wanted_.front();
        wanted_.pop_front();
        if (ahead_.count(url) != 0) continue;
        ListingAhead listing;
        listing.buffer = newListingBuffer();
        listing.id = pool_.queue(url, *listing.buffer);
        ahead_.emplace(url, std::move(listing));
    }
}

void FtpSource::forgetWanted(const std::string& url) {
    for (auto place = wanted_.begin(); place != wanted_.end(); ++place) {
        if (*place == url) {
            wanted_.erase(place);
            return;
        }
    }
}

std::unique_ptr<Listing> FtpSource::list(const std::string& url) {
    auto place = ahead_.find(url);
    if (place == ahead_.end()) {
        forgetWanted(url);
        std::unique_ptr<TransferBuffer> buffer = newListingBuffer();
        if (!fetchIntoBuffer(pool_, url, *buffer, stop_)) return nullptr;
        return std::make_unique<Listing>(std::move(buffer), scanListing);
    }
    ListingAhead listing = std::move(place->second);
    ahead_.erase(place);
    TransferOutcome outcome = pool_.wait(listing.id);
    pool_.drop(listing.id);
    startListingsAhead();
    if (!fetchIntoBuffer(pool_, url, *listing.buffer, stop_, &outcome)) return nullptr;
    return std::make_unique<Listing>(std::move(listing.buffer), scanListing);
}

void FtpSource::listAhead(const std::string& url, const Listing& listing) {
    std::deque<std::string> children;
    std::string_view rest(listing.data(), listing.size());
    while (!rest.empty()) {
        std::size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        ListEntry entry;
        // Only a guess at what the walk will enter: lines it cannot read, it reports itself.
        if (!parseListLine(line, entry) || !isDirectoryEntry(entry) || isLinkEntry(entry)) continue;
        if (!platform::isSafeName(entry.name)) continue;
        children.push_back(childDirectoryUrl(url, entry.name));
    }
    wanted_.insert(wanted_.begin(), children.begin(), children.end());
    startListingsAhead();
}

void FtpSource::keep(const std::string& url, const Listing& listing) {
    kept_.keep(url, listing.data(), listing.size());
}

std::unique_ptr<Listing> FtpSource::takeKept(const std::string& url) {
    std::optional<std::string> kept = kept_.take(url);
    if (!kept) return nullptr;
    return std::make_unique<Listing>(std::move(*kept), scanListing);
}

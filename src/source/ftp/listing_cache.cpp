/*
 * Keeps downloaded listings in one map keyed by URL, beside a running byte total, so that the
 * limit check needs no walk over the map.
 */
#include "source/ftp/listing_cache.h"

#include <unordered_map>

namespace {

// Run state, reset by clearListings; update thread only.
std::unordered_map<std::string, std::string> listings;
std::uint64_t keptBytes = 0;

}  // namespace

void keepListing(const std::string& url, const char* data, std::size_t length) {
    if (keptBytes + length > LISTING_CACHE_LIMIT) return;
    // An existing listing for the URL stays as it is, and the second one's bytes are not counted.
    auto [place, added] = listings.try_emplace(url, data, length);
    if (added) keptBytes += length;
}

std::optional<std::string> takeListing(const std::string& url) {
    auto place = listings.find(url);
    if (place == listings.end()) return std::nullopt;
    std::string listing = std::move(place->second);
    listings.erase(place);
    keptBytes -= listing.size();
    return listing;
}

void clearListings() {
    listings.clear();
    keptBytes = 0;
}

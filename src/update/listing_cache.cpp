/*
 * Keeps listings by URL under one shared byte budget, which take() refunds as it moves a listing
 * out.
 */
#include "update/listing_cache.h"

void ListingCache::keep(const std::string& url, const char* data, std::size_t length) {
    if (keptBytes_ + length > LISTING_CACHE_LIMIT) return;
    // A URL already held keeps its first listing, so its bytes count once.
    auto [place, added] = listings_.try_emplace(url, data, length);
    if (added) keptBytes_ += length;
}

std::optional<std::string> ListingCache::take(const std::string& url) {
    auto place = listings_.find(url);
    if (place == listings_.end()) return std::nullopt;
    std::string listing = std::move(place->second);
    listings_.erase(place);
    keptBytes_ -= listing.size();
    return listing;
}

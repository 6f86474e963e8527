// Listings the size survey fetched, kept for the synchronisation pass of the same run so that no
// directory is listed twice.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

// The most all kept listings may hold together; past it, listings are not kept and the
// synchronisation pass fetches them again.
inline constexpr std::uint64_t LISTING_CACHE_LIMIT = 256ull * 1024 * 1024;

// Keeps a copy of the whole listing of the directory URL `url`. Update thread.
void keepListing(const std::string& url, const char* data, std::size_t length);

// The listing kept for `url`, handed over and forgotten; nothing when none was kept. Update thread.
std::optional<std::string> takeListing(const std::string& url);

// Forgets every kept listing. Update thread, at the start of a run.
void clearListings();

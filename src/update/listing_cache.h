// Listings the size survey fetched, kept for the synchronisation pass of the same run so that no
// directory is listed twice. One cache serves one run. Update thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

// The most all kept listings may hold together; past it, listings are not kept and the
// synchronisation pass fetches them again.
inline constexpr std::uint64_t LISTING_CACHE_LIMIT = 256ull * 1024 * 1024;

class ListingCache {
public:
    // Keeps a copy of the whole listing of the directory URL `url`.
    void keep(const std::string& url, const char* data, std::size_t length);
    // The listing kept for `url`, handed over and forgotten; nothing when none was kept.
    std::optional<std::string> take(const std::string& url);

private:
    std::unordered_map<std::string, std::string> listings_;
    std::uint64_t keptBytes_ = 0;
};

// The first pass over the remote tree: the local directories made and the work of an update
// summed up.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

// The work units of a file whose local copy already has the listed size.
inline constexpr std::int64_t UNCHANGED_FILE_COST = 400;

// Size of the local file `name` in the current directory; nothing when there is no such regular
// file, which never equals a listed size.
std::optional<std::int64_t> localFileSize(const std::string& name);

// The work of the subtree at the directory URL `url` (ending in "/"), whose local counterpart is
// the current directory: the listed size of each changed or missing file, UNCHANGED_FILE_COST
// for each unchanged one. Posts PROGRESS_STEP before each listing. Creates every remote directory
// locally; leaves the current directory where it was. Update thread.
std::int64_t getTotalSize(const std::string& url);

// The most a listing may hold; a server that sends more fails that listing.
inline constexpr std::uint64_t LISTING_LIMIT = 64ull * 1024 * 1024;

// A release as a USB stick or a share carries it for upd's local copies: the entry point as
// published (the manifest and its signature) and each file under the name of its BLAKE2b-256,
// nothing at the plain paths:
//
//   BUNDLE/upd-manifest.txt
//   BUNDLE/upd-manifest.txt.minisig
//   BUNDLE/upd-objects/93/93becc6e9882211c3ec3708c95bcd69baab7bb59c7f4bc84ce637b88a534b783
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

struct BundleWritten {
    std::int64_t version = 0;
    int files = 0;            // files the manifest names
    int written = 0;          // objects copied now
    int present = 0;          // objects that lay in the bundle already: their name says their bytes
    std::uint64_t bytes = 0;  // the bytes copied now
    std::string problem;      // "" or why the tool stopped
};

// Writes into `bundle` (made when missing) the release signed in `release`: every file the
// manifest there names, taken from its object in `release` when one is there and from its path
// otherwise, each hashed again as it is copied, then the manifest and its signature as they are.
// The manifest must read and be signed (its signature file present): an unsigned bundle would be
// refused by every program. Objects of earlier releases in `bundle` stay, so a stick refreshed
// for a new release adds only what changed. Stops at the first file that fails.
BundleWritten writeBundle(const std::filesystem::path& release, const std::filesystem::path& bundle);

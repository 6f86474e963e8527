// The manifest a release directory already holds, as the publisher's tool reads it before writing
// the next one: re-signing a release (for a new expiry, say) must not lose the work the last run
// did, its variants in DIR/upd-delta/ and its hand-over to a new key.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "release_variants.h"
#include "trust/manifest.h"

struct PreviousManifest {
    bool present = false;      // DIR/upd-manifest.txt or DIR/upd-manifest-objects.txt exists
    std::filesystem::path path;  // the one read: the objects' entry point when there is one
    bool plainEntry = false;     // DIR/upd-manifest.txt exists
    bool objectsEntry = false;   // DIR/upd-manifest-objects.txt exists
    std::int64_t version = 0;  // its version; 0 when absent or unreadable
    int format = 0;            // its format; 0 when absent or unreadable
    std::string nextKey;       // its "key" line's key; "" for none
    std::optional<int> rollout;                // its "rollout" line's share
    std::optional<PreviousRelease> previous;   // its "previous" line
    std::map<std::string, ManifestFile> files;
    // "" when absent or read; else why it cannot be read, e.g. "line 3: the hash is not 64
    // hexadecimal digits" or "cannot read release/upd-manifest.txt".
    std::string problem;
};

// Reads `top`/OBJECTS_MANIFEST_NAME, or `top`/MANIFEST_NAME when there is none (both name the
// same files and variants when this tool wrote them); a missing one is no problem.
PreviousManifest readPreviousManifest(const std::filesystem::path& top);

// The variants `previous` named for each of `files` whose size and hash it recorded as they are
// now: their inputs are unchanged, so they still give the file. Files without variants are left
// out.
std::map<std::string, ManifestFile> unchangedVariants(const PreviousManifest& previous,
                                                      const std::vector<ReleaseFile>& files);

// How many variants `variants` names: compressed copies and patches together.
int variantCount(const std::map<std::string, ManifestFile>& variants);

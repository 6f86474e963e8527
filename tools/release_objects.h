// The objects of a release that the publisher's tool keeps in DIR/upd-objects/ (OBJECTS_DIR_NAME
// in src/trust/manifest.h): every file, compressed copy and patch under the name of its own
// BLAKE2b-256, the manifest of each release written there, and the removal of the objects no
// release of the last few needs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "release_variants.h"
#include "trust/manifest.h"

// Whether `path`, below the top and in OBJECTS_DIR_NAME, is one this tool writes there: an object
// ("upd-objects/ab/<64 hex digits beginning ab>"), a kept manifest ("upd-objects/manifests/7.txt"),
// or the temporary of either (" ... .tmp") that an interrupted run left.
bool isObjectStoreName(const std::string& path);

struct ObjectsWritten {
    int written = 0;         // objects copied now
    int present = 0;         // objects that lay there already: their name says their bytes
    std::uint64_t bytes = 0; // the bytes copied now
    std::string problem;     // "" or why the tool stopped, e.g. "a/b changed while it was copied"
};

// Copies below `top`/OBJECTS_DIR_NAME each of `files` (from `top`) and each of its variants
// (`variants`, as they lie in `top`/DELTA_DIR_NAME) to objectPath of its digest. Each copy is
// hashed again before it takes its name, so no object ever holds other bytes than its name says;
// one already there of the right size is left as it lies. Stops at the first that fails.
ObjectsWritten writeReleaseObjects(const std::filesystem::path& top, const std::vector<ReleaseFile>& files,
                                   const std::map<std::string, ManifestFile>& variants);

// Copies the file `source` to the object of its own content; its digest into `digest`. "" or why
// not. For the manifest and the signature of the release before, which a staged rollout names.
std::string placeFileObject(const std::filesystem::path& top, const std::filesystem::path& source, FileDigest& digest);
// Copies `source` below `top` to the object of `digest` and `size` (objectPath), hashed again
// before it takes its name; one already there of that size is left as it lies. "" or why not;
// `copied` tells whether a copy was made.
std::string placeObject(const std::filesystem::path& top, const std::filesystem::path& source, const FileDigest& digest,
                        std::uint64_t size, bool& copied);

// Keeps the manifest `text` of the release `version` as `top`/OBJECT_MANIFESTS_DIR/<version>.txt,
// for pruneObjects to know what that release needs. "" or why it could not be written.
std::string keepReleaseManifest(const std::filesystem::path& top, std::int64_t version, const std::string& text);

struct ObjectsPruned {
    std::vector<std::int64_t> kept;  // the versions whose objects stay, newest first
    int removed = 0;                 // objects removed
    std::uint64_t bytes = 0;         // their bytes
    int manifestsRemoved = 0;        // kept manifests of the releases let go
    std::string problem;             // "" or why nothing (or not all) was removed
};

// Removes from `top`/OBJECTS_DIR_NAME every object that neither the `keep` newest releases kept
// in OBJECT_MANIFESTS_DIR nor the manifest at the top names (files, variants, and the manifest and
// signature of the previous release a rollout names), the kept manifests of older releases,
// leftovers of an interrupted copy, and the directories left empty. A kept manifest that does not
// read stops it before anything is removed. `keep` is at least 1.
ObjectsPruned pruneObjects(const std::filesystem::path& top, int keep);

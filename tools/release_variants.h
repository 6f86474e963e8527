// The variants of a release's files that the publisher's tool keeps in DIR/upd-delta/ (see
// DELTA_DIR_NAME in src/trust/manifest.h): which to make, where they lie, and that nothing else
// is left there.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "trust/file_hash.h"
#include "trust/manifest.h"

// A file of the release as its manifest line records it.
struct ReleaseFile {
    std::string path;  // below the top, "/" between directories
    std::uint64_t size = 0;
    FileDigest hash{};
    bool executable = false;  // the owner may run it, in the release directory
};

struct VariantRequest {
    bool compress = false;                         // write compressed copies
    std::vector<std::filesystem::path> previous;   // earlier releases to patch from, in this order
    // The variants an earlier manifest named for files whose content is unchanged: each is used
    // as it lies, not made again, while it still has the size and hash named.
    std::map<std::string, ManifestFile> kept;
};

struct ReleaseVariants {
    // The variants of each file that has any: only `compressed` and `patches` are set.
    std::map<std::string, ManifestFile> files;
    int compressedCopies = 0;
    int patches = 0;
    std::uint64_t variantBytes = 0;
    int reused = 0;  // of them, the kept variants used as they lay
    std::string problem;  // "" or why the tool stopped, e.g. "read(old/a): Permission denied"
};

// Whether `name`, the last part of a path below DELTA_DIR_NAME, is one this tool writes there: a
// compressed copy ("<name>.zst"), a patch ("<name>.<16 hex digits>.patch"), or the temporary of
// either ("... .tmp") that an interrupted run left.
bool isVariantName(std::string_view name);

// Writes below `top`/DELTA_DIR_NAME the variants `request` asks for, each only when it is smaller
// than what a client would fetch otherwise: a compressed copy smaller than the file; a patch from
// each release of `request.previous` that holds the path with other content, old and new both at
// most PATCH_SIZE_LIMIT, smaller than the compressed copy (or the file). Every variant made is
// decoded again and compared with its file before it is counted. A kept variant that still lies
// there with its size and hash takes the place of the one it would make, and is used even when
// `request` asks for no variant; one that does not is said on standard error and left out (or
// made again). A file's patches: those from `request.previous` in its order, then the kept ones
// from other contents in their earlier order. A variant whose path a directory of
// another's needs is left out and said on standard error. Stops at the first file that cannot be
// read or written.
ReleaseVariants writeReleaseVariants(const std::filesystem::path& top, const std::vector<ReleaseFile>& files,
                                     const VariantRequest& request);

// Removes from `top`/DELTA_DIR_NAME every file that is not one of `variants`, and the directories
// left empty (the directory itself when nothing is left); the number removed, or -1 with `problem`
// set.
int removeStaleVariants(const std::filesystem::path& top, const std::map<std::string, ManifestFile>& variants,
                        std::string& problem);

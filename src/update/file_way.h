// One way a signed file may come: a patch from the content the local file holds, the file's
// compressed copy, or the file whole. The publisher puts the first two beside the release under
// "upd-delta/" (trust/manifest.h); the manifest signs their sizes and hashes.
#pragma once

#include <cstdint>
#include <string>

#include "trust/file_hash.h"

enum class WayKind { Patch, Compressed, Whole };

struct FileWay {
    WayKind kind = WayKind::Whole;
    // What is fetched, and its signed size and hash.
    std::string url;
    std::uint64_t size = 0;
    FileDigest hash{};
    // A patch's: the content of the old file it applies to.
    FileDigest base{};
    // The signed digest of the file the way makes (for the file whole, `hash`).
    FileDigest fileHash{};
};

// "the patch", "the compressed copy", "the whole file": for the log.
const char* wayName(WayKind kind);

// Reads the old file at `path` whole into `content`, for a patch that applies to `base`, where no
// private copy of it can be mapped (update/patch_base.h). Returns ""
// or why it cannot serve ("the local file is not the content the patch applies to", "cannot read
// the local file: ...", "the local file grew past ... bytes"). Update thread.
std::string readPatchBase(const std::string& path, const FileDigest& base, std::string& content);

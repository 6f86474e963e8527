// One way a signed file may come: a patch from the content the local file holds, the file's
// compressed copy, or the file whole. The publisher puts the first two beside the release under
// "upd-delta/" (trust/manifest.h); the manifest signs their sizes and hashes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "trust/file_hash.h"

struct Decoding;

enum class WayKind { Patch, Compressed, Whole };

struct FileWay {
    WayKind kind = WayKind::Whole;
    // What is fetched, and its signed size and hash.
    std::string url;
    std::uint64_t size = 0;
    FileDigest hash{};
    // A patch's: the content of the old file it applies to.
    FileDigest base{};
};

// "the patch", "the compressed copy", "the whole file": for the log.
const char* wayName(WayKind kind);

// Sets up the decoding of a way of `kind` into a file of `fileSize` bytes (nothing for the file
// whole): for a patch, reads the old file at `oldPath`, which must hold `base`. Returns "" or why
// not ("the local file is not the content the patch applies to", "cannot read the local file:
// ..."). Update thread.
std::string startDecoding(WayKind kind, const FileDigest& base, std::uint64_t fileSize, const std::string& oldPath,
                          std::unique_ptr<Decoding>& decoding);

// The bytes of a file's variants as the publisher's tool makes them with libzstd: a compressed
// copy, and a patch from an old content of the file (zstd's "patch-from": the old content as the
// raw prefix both sides know). Each is decoded again and compared with the file before it is
// kept, so the tool never offers a variant that would not give the file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "trust/file_hash.h"

struct EncodedVariant {
    std::uint64_t size = 0;
    FileDigest hash{};
    // "" when `target` now holds the variant; else why not, e.g. "read(a/b): Input/output error"
    // or "upd-delta/a.zst does not decode to a" (the target is then removed).
    std::string problem;
};

// The largest window a variant uses, as a power of two: what a decoder must accept
// (ZSTD_d_windowLogMax), and the most zstd's command line decodes without --long.
inline constexpr int VARIANT_WINDOW_LOG_MAX = 27;

// What the variants' bytes depend on besides their inputs, for the tool to say: the zstd library
// and the level, e.g. "zstd 1.5.4 at level 19". Another zstd may encode the same file otherwise.
std::string variantEncoder();

// Writes to `target` the file `source` (of `size` bytes and content `hash`) as zstd frames at
// level 19, with long-distance matching and a window up to VARIANT_WINDOW_LOG_MAX for a large
// file. Streams: the file is never held whole.
EncodedVariant writeCompressedCopy(const std::filesystem::path& source, std::uint64_t size, const FileDigest& hash,
                                   const std::filesystem::path& target);

// Writes to `target` the patch that turns the content of `old` into that of `source` (of `size`
// bytes and content `hash`): what `zstd --patch-from=OLD SOURCE` makes, at level 19, so that
// `zstd -d --patch-from=OLD` gives the file. Both are held whole: only for files up to
// PATCH_SIZE_LIMIT.
EncodedVariant writePatch(const std::filesystem::path& old, const std::filesystem::path& source, std::uint64_t size,
                          const FileDigest& hash, const std::filesystem::path& target);

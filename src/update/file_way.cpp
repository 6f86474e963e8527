/*
 * Loads a patch's old content, copying and hashing each block in the same pass so that the digest
 * judges exactly the bytes kept, and words the ways for the log.
 */
#include "update/file_way.h"

#include <algorithm>
#include <cstdio>

#include "platform/platform.h"
#include "trust/manifest.h"

std::string readPatchBase(const std::string& path, const FileDigest& base, std::string& content) {
    std::FILE* file = platform::openFile(path, "rb");
    if (file == nullptr) return "cannot read the local file: " + platform::lastErrorText();
    // Read whole into memory, where the decoder refers to it; reserved, so as not to hold it twice
    // while it grows.
    std::optional<std::int64_t> size = platform::fileSize(path);
    if (size) content.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*size, PATCH_SIZE_LIMIT)));
    StreamHash hash;
    char block[64 * 1024];
    std::string error;
    for (;;) {
        std::size_t got = std::fread(block, 1, sizeof block, file);
        // Appends without clearing, so `content` must come in empty: the hash covers the file's
        // bytes alone.
        content.append(block, got);
        hash.add(block, got);
        if (content.size() > PATCH_SIZE_LIMIT) {
            error = "the local file grew past " + std::to_string(PATCH_SIZE_LIMIT) + " bytes";
            break;
        }
        // A short read is the end or an error, which only ferror tells apart; a file of exactly 64
        // KiB ends on a second read of 0 bytes.
        if (got < sizeof block) {
            if (std::ferror(file)) error = "cannot read the local file: " + platform::lastErrorText();
            break;
        }
    }
    std::fclose(file);
    if (!error.empty()) return error;
    // On a mismatch `content` stays filled, so only an empty return makes it usable.
    if (hash.finish() != base) return "the local file is not the content the patch applies to";
    return "";
}

const char* wayName(WayKind kind) {
    switch (kind) {
    case WayKind::Patch:
        return "the patch";
    case WayKind::Compressed:
        return "the compressed copy";
    case WayKind::Whole:
        break;
    }
    return "the whole file";
}

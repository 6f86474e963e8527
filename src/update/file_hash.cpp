/*
 * Turns bytes, fed in pieces or read from a file, into a 32-byte digest and converts digests to
 * and from hexadecimal text. hashBytes and hashFile each drive a StreamHash of their own through
 * construction, add and finish, so the same bytes give the same digest however they were split.
 * Nothing is shared between calls.
 */
#include "update/file_hash.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

StreamHash::StreamHash() {
    // Idempotent; it also picks the fastest implementation this processor has.
    if (sodium_init() < 0) std::abort();
    reset();
}

void StreamHash::reset() {
    // No key goes in, so the digest depends on the bytes alone.
    crypto_generichash_init(&state_, nullptr, 0, FileDigest().size());
}

void StreamHash::add(const char* bytes, std::size_t count) {
    // An empty view may carry a null pointer, which stops here.
    if (count == 0) return;
    crypto_generichash_update(&state_, reinterpret_cast<const unsigned char*>(bytes), count);
}

FileDigest StreamHash::finish() {
    FileDigest digest;
    crypto_generichash_final(&state_, digest.data(), digest.size());
    return digest;
}

FileDigest hashBytes(std::string_view bytes) {
    StreamHash hash;
    hash.add(bytes.data(), bytes.size());
    return hash.finish();
}

std::optional<FileDigest> hashFile(const std::string& path, std::uint64_t& size, std::string& error) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        error = "open(" + path + "): " + std::strerror(errno);
        return std::nullopt;
    }
    StreamHash hash;
    std::vector<char> block(256 * 1024);
    std::size_t got = 0;
    size = 0;
    while ((got = std::fread(block.data(), 1, block.size(), file)) > 0) {
        hash.add(block.data(), got);
        size += got;
    }
    bool failed = std::ferror(file) != 0;
    // Saved before fclose, which may overwrite errno.
    int readErrno = errno;
    std::fclose(file);
    if (failed) {
        error = "read(" + path + "): " + std::strerror(readErrno);
        return std::nullopt;
    }
    return hash.finish();
}

std::string digestHex(const FileDigest& digest) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(digest.size() * 2);
    for (unsigned char byte : digest) {
        // High half first: a byte of 167 (0xA7) becomes "a7".
        text += kDigits[byte >> 4];
        text += kDigits[byte & 0x0F];
    }
    return text;
}

// Decodes straight into `digest`, so a bad digit midway returns false with the earlier bytes
// already overwritten; a wrong length leaves it untouched.
bool parseDigestHex(std::string_view text, FileDigest& digest) {
    if (text.size() != digest.size() * 2) return false;
    auto value = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    for (std::size_t i = 0; i < digest.size(); ++i) {
        int high = value(text[2 * i]);
        int low = value(text[2 * i + 1]);
        if (high < 0 || low < 0) return false;
        digest[i] = static_cast<unsigned char>(high * 16 + low);
    }
    return true;
}

// The hash that a signed manifest records for every file: BLAKE2b with a 32-byte digest, the one
// `b2sum -l 256` prints, so that a publisher can check a manifest with a stock tool.
#pragma once

#include <sodium.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

using FileDigest = std::array<unsigned char, 32>;

// A digest fed piece by piece as the bytes of a file arrive, so that nothing is read twice.
// Any thread, one object per thread.
class StreamHash {
public:
    StreamHash();
    // Starts again from no bytes, for a transfer that starts again from its first byte.
    void reset();
    void add(const char* bytes, std::size_t count);
    // The digest of everything added since the last reset. Leaves the object to be reset before
    // it is used again.
    FileDigest finish();

private:
    crypto_generichash_state state_;
};

// The digest of `bytes` at once.
FileDigest hashBytes(std::string_view bytes);

// The digest of the file at `path`, read once from start to end, and in `size` the bytes read;
// nothing when it cannot be read, `error` then saying why ("open(<path>): <reason>" or
// "read(<path>): <reason>").
std::optional<FileDigest> hashFile(const std::string& path, std::uint64_t& size, std::string& error);

// 64 lower-case hexadecimal digits, as b2sum writes them.
std::string digestHex(const FileDigest& digest);

// Reads exactly 64 lower-case hexadecimal digits; false for anything else.
bool parseDigestHex(std::string_view text, FileDigest& digest);

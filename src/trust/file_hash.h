// The hash that a signed manifest records for every file: BLAKE2b with a 32-byte digest, the one
// `b2sum -l 256` prints, so that a publisher can check a manifest with a stock tool.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "trust/blake2b.h"

using FileDigest = std::array<unsigned char, 32>;

// A digest fed piece by piece as the bytes of a file arrive, so that nothing is read twice. Past
// the first few MiB of a file the hashing moves to a thread of its own, which the object owns, so
// that a big file is hashed while the next bytes are received rather than after; add() then only
// copies, and waits when the hashing falls behind by more than a few MiB. One thread uses the
// object; its destructor ends the hashing thread.
class StreamHash {
public:
    StreamHash();
    ~StreamHash();
    StreamHash(const StreamHash&) = delete;
    StreamHash& operator=(const StreamHash&) = delete;

    // Starts again from no bytes, for a transfer that starts again from its first byte.
    void reset();
    void add(const char* bytes, std::size_t count);
    // The digest of everything added since the last reset. Leaves the object to be reset before
    // it is used again.
    FileDigest finish();

private:
    struct Background;
    void drainBackground();

    Blake2b256 state_;
    std::uint64_t addedHere_ = 0;  // bytes hashed on the caller's thread since the last reset
    std::unique_ptr<Background> background_;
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

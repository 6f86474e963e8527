// BLAKE2b with a 32-byte digest and no key, as RFC 7693 defines it: the digest of
// crypto_generichash (libsodium) and of `b2sum -l 256`. Written out in plain C++ because on the
// machines measured (AMD Zen 5) libsodium's vector code hashes at half the speed of this one
// (0.75 against 1.5 GB/s), and hashing is what a large file's download waited on. Any thread; one
// object per stream.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

class Blake2b256 {
public:
    Blake2b256() { reset(); }
    // Back to no bytes.
    void reset();
    void add(const unsigned char* bytes, std::size_t count);
    // The digest of everything added since the last reset; the object is to be reset before it is
    // used again.
    std::array<unsigned char, 32> finish();

private:
    void compress(const unsigned char* block, bool last);

    std::uint64_t h_[8];
    // Bytes compressed so far, as the 128-bit counter the function mixes in.
    std::uint64_t counted_[2];
    unsigned char pending_[128];
    // Bytes in pending_; a full block stays there until more bytes show it is not the last.
    std::size_t filled_ = 0;
};

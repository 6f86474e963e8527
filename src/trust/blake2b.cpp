/*
 * Computes an unkeyed 32-byte BLAKE2b digest over input that arrives in pieces of whatever size.
 * add() gathers bytes into 128-byte blocks and holds the newest one back, since the final block
 * has to be mixed under a different flag; finish() pads that block, mixes it and reads the digest
 * out of the chaining words. compress() folds one block into h_ and takes the byte count from
 * counted_, so the count is raised before the call.
 */
#include "trust/blake2b.h"

#include <bit>
#include <cstring>

namespace {

// Used twice: reset() starts the chaining words from these, and compress() fills the second half
// of its working words with them.
constexpr std::uint64_t kIv[8] = {0x6a09e667f3bcc908ULL, 0xbb67ae8584caa73bULL, 0x3c6ef372fe94f82bULL,
                                  0xa54ff53a5f1d36f1ULL, 0x510e527fade682d1ULL, 0x9b05688c2b3e6c1fULL,
                                  0x1f83d9abfb41bd6bULL, 0x5be0cd19137e2179ULL};

// The message schedule of each round; rounds 10 and 11 repeat the first two.
constexpr unsigned char kSigma[12][16] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3},
    {11, 8, 12, 0, 5, 2, 15, 13, 10, 14, 3, 6, 7, 1, 9, 4}, {7, 9, 3, 1, 13, 12, 11, 14, 2, 6, 5, 10, 4, 0, 15, 8},
    {9, 0, 5, 7, 2, 4, 10, 15, 14, 1, 11, 12, 6, 8, 3, 13}, {2, 12, 6, 10, 0, 11, 8, 3, 4, 13, 7, 5, 15, 14, 1, 9},
    {12, 5, 1, 15, 14, 13, 4, 10, 0, 7, 6, 3, 9, 2, 8, 11}, {13, 11, 7, 14, 12, 1, 3, 9, 5, 0, 15, 4, 8, 6, 2, 10},
    {6, 15, 14, 9, 11, 3, 0, 8, 12, 2, 13, 7, 1, 4, 10, 5}, {10, 2, 8, 4, 7, 6, 1, 5, 15, 11, 9, 14, 3, 12, 13, 0},
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3},
};

// Has to equal the size of pending_, which add() fills up to this many bytes.
constexpr std::size_t kBlock = 128;
constexpr std::size_t kDigestBytes = 32;

// `n` has to stay within 1 to 63: at 0 the left shift would be by 64, which is undefined for a
// 64-bit value.
inline std::uint64_t rotateRight(std::uint64_t x, int n) {
    return (x >> n) | (x << (64 - n));
}

// Little-endian, whatever the processor's order.
inline std::uint64_t load64(const unsigned char* p) {
    std::uint64_t v;
    if constexpr (std::endian::native == std::endian::little) {
        // Copied rather than read through a cast pointer, because `p` may point anywhere in the
        // caller's bytes and need not be aligned.
        std::memcpy(&v, p, sizeof v);
    } else {
        v = 0;
        for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    }
    return v;
}

}  // namespace

// Each round is written out with its constant row of the schedule, so that the compiler keeps the
// sixteen words in registers and looks nothing up: what makes this faster than a loop over rounds.
#define UPD_B2_G(r, i, a, b, c, d)                    \
    do {                                              \
        a = a + b + m[kSigma[r][2 * (i)]];            \
        d = rotateRight(d ^ a, 32);                   \
        c = c + d;                                    \
        b = rotateRight(b ^ c, 24);                   \
        a = a + b + m[kSigma[r][2 * (i) + 1]];        \
        d = rotateRight(d ^ a, 16);                   \
        c = c + d;                                    \
        b = rotateRight(b ^ c, 63);                   \
    } while (0)
// The first four steps mix the columns of the 4 by 4 state, the last four its diagonals, so that a
// change in one column spreads to the others.
#define UPD_B2_ROUND(r)                               \
    do {                                              \
        UPD_B2_G(r, 0, v0, v4, v8, v12);              \
        UPD_B2_G(r, 1, v1, v5, v9, v13);              \
        UPD_B2_G(r, 2, v2, v6, v10, v14);             \
        UPD_B2_G(r, 3, v3, v7, v11, v15);             \
        UPD_B2_G(r, 4, v0, v5, v10, v15);             \
        UPD_B2_G(r, 5, v1, v6, v11, v12);             \
        UPD_B2_G(r, 6, v2, v7, v8, v13);              \
        UPD_B2_G(r, 7, v3, v4, v9, v14);              \
    } while (0)

void Blake2b256::compress(const unsigned char* block, bool last) {
    std::uint64_t m[16];
    for (int i = 0; i < 16; ++i) m[i] = load64(block + 8 * i);
    std::uint64_t v0 = h_[0], v1 = h_[1], v2 = h_[2], v3 = h_[3], v4 = h_[4], v5 = h_[5], v6 = h_[6], v7 = h_[7];
    std::uint64_t v8 = kIv[0], v9 = kIv[1], v10 = kIv[2], v11 = kIv[3];
    std::uint64_t v12 = kIv[4] ^ counted_[0], v13 = kIv[5] ^ counted_[1];
    // Inverting this word sets the final block apart, so a block in mid-stream never mixes like
    // the same bytes at the end.
    std::uint64_t v14 = last ? ~kIv[6] : kIv[6], v15 = kIv[7];
    UPD_B2_ROUND(0);
    UPD_B2_ROUND(1);
    UPD_B2_ROUND(2);
    UPD_B2_ROUND(3);
    UPD_B2_ROUND(4);
    UPD_B2_ROUND(5);
    UPD_B2_ROUND(6);
    UPD_B2_ROUND(7);
    UPD_B2_ROUND(8);
    UPD_B2_ROUND(9);
    UPD_B2_ROUND(10);
    UPD_B2_ROUND(11);
    h_[0] ^= v0 ^ v8;
    h_[1] ^= v1 ^ v9;
    h_[2] ^= v2 ^ v10;
    h_[3] ^= v3 ^ v11;
    h_[4] ^= v4 ^ v12;
    h_[5] ^= v5 ^ v13;
    h_[6] ^= v6 ^ v14;
    h_[7] ^= v7 ^ v15;
}

#undef UPD_B2_ROUND
#undef UPD_B2_G

void Blake2b256::reset() {
    for (int i = 0; i < 8; ++i) h_[i] = kIv[i];
    // The parameter block: digest length, no key, fanout and depth 1.
    h_[0] ^= 0x01010000ULL ^ kDigestBytes;
    counted_[0] = counted_[1] = 0;
    filled_ = 0;
}

void Blake2b256::add(const unsigned char* bytes, std::size_t count) {
    // Unsigned addition wraps, and the sum is below `n` exactly when it did; the carry then goes
    // to the high word.
    auto count128 = [this](std::uint64_t n) {
        counted_[0] += n;
        if (counted_[0] < n) ++counted_[1];
    };
    if (count == 0) return;
    // The last block is compressed with its own flag, so a full block waits for a byte after it.
    if (filled_ > 0) {
        std::size_t room = kBlock - filled_;
        // With 100 bytes held, 28 more fill the block and it stays uncompressed; 50 more give it
        // 28, compress it and leave 22 for the code below.
        if (count <= room) {
            std::memcpy(pending_ + filled_, bytes, count);
            filled_ += count;
            return;
        }
        std::memcpy(pending_ + filled_, bytes, room);
        bytes += room;
        count -= room;
        count128(kBlock);
        compress(pending_, false);
        filled_ = 0;
    }
    // Strictly greater, so that at least one byte is left for pending_: 256 bytes compress one
    // block here and hold the other back.
    while (count > kBlock) {
        count128(kBlock);
        compress(bytes, false);
        bytes += kBlock;
        count -= kBlock;
    }
    std::memcpy(pending_, bytes, count);
    filled_ = count;
}

std::array<unsigned char, 32> Blake2b256::finish() {
    // Only real bytes count, not the zeros padded in below. An empty stream compresses one zero
    // block with a count of 0.
    counted_[0] += filled_;
    if (counted_[0] < filled_) ++counted_[1];
    std::memset(pending_ + filled_, 0, kBlock - filled_);
    compress(pending_, true);
    std::array<unsigned char, 32> digest;
    // Lowest byte of each word first: digest[9] is bits 8 to 15 of h_[1]. Only h_[0] to h_[3]
    // reach the digest.
    for (std::size_t i = 0; i < digest.size(); ++i)
        digest[i] = static_cast<unsigned char>(h_[i / 8] >> (8 * (i % 8)));
    return digest;
}

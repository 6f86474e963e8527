// The program's own BLAKE2b-256 against libsodium's crypto_generichash, the reference it replaced:
// the same digest for every length around the 128-byte block and for every way of cutting the
// bytes into pieces, also past the size at which StreamHash moves its hashing to a thread.
#include <gtest/gtest.h>

#include <sodium.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "trust/blake2b.h"
#include "trust/file_hash.h"

namespace {

FileDigest sodiumDigest(const std::string& bytes) {
    FileDigest digest;
    EXPECT_EQ(sodium_init() < 0, false);
    crypto_generichash(digest.data(), digest.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                       bytes.size(), nullptr, 0);
    return digest;
}

// `bytes` added to `hash` in pieces of `piece` bytes, the last one shorter.
template <typename Hash, typename Add>
void addInPieces(Hash& hash, const std::string& bytes, std::size_t piece, Add add) {
    for (std::size_t at = 0; at < bytes.size(); at += piece)
        add(hash, bytes.data() + at, std::min(piece, bytes.size() - at));
}

}  // namespace

TEST(Blake2b256, KnownDigestsAsB2sumPrintsThem) {
    struct Case {
        std::string input;
        const char* hex;  // `printf %s INPUT | b2sum -l 256`
    };
    const Case cases[] = {
        {"", "0e5751c026e543b2e8ab2eb06099daa1d1e5df47778f7787faab45cdf12fe3a8"},
        {"abc", "bddd813c634239723171ef3fee98579b94964e3bb1cb3e427262c8c068d52319"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(digestHex(hashBytes(c.input)), c.hex);
    }
}

TEST(Blake2b256, TheSameDigestAsLibsodiumForEveryLengthAndEveryCut) {
    // Lengths on either side of a block, of two, and of many; a full last block is compressed
    // with the last flag, which is where an implementation goes wrong.
    const std::size_t lengths[] = {0, 1, 63, 127, 128, 129, 255, 256, 257, 1000, 4096, 65536 + 3};
    const std::size_t pieces[] = {1, 7, 127, 128, 129, 256, 4096, 1 << 20};
    for (std::size_t length : lengths) {
        const std::string bytes = pattern(length, static_cast<unsigned>(length) + 1);
        const FileDigest expected = sodiumDigest(bytes);
        for (std::size_t piece : pieces) {
            SCOPED_TRACE("length " + std::to_string(length) + " in pieces of " + std::to_string(piece));
            Blake2b256 hash;
            addInPieces(hash, bytes, piece, [](Blake2b256& h, const char* p, std::size_t n) {
                h.add(reinterpret_cast<const unsigned char*>(p), n);
            });
            EXPECT_EQ(digestHex(hash.finish()), digestHex(expected));
        }
    }
}

TEST(StreamHash, TheSameDigestAsLibsodiumWhenTheHashingMovesToItsThread) {
    // Past 4 MiB the bytes are hashed on another thread, in chunks of 256 KiB: lengths that end
    // inside, on and after a chunk, and a reset in the middle that must forget what the thread
    // had hashed.
    const std::size_t mib = 1 << 20;
    struct Case {
        const char* why;
        std::size_t length;
        std::size_t piece;
    };
    const Case cases[] = {
        {"all here", 4 * mib - 1, 65536},
        {"the first bytes past the switch", 4 * mib + 1, 4093},
        {"ends on a chunk", 9 * mib, 65536},
        {"ends inside a chunk, odd pieces", 11 * mib + 777, 16381},
        {"one piece bigger than every chunk", 13 * mib + 5, 13 * mib + 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        const std::string bytes = pattern(c.length, static_cast<unsigned>(c.length));
        StreamHash hash;
        addInPieces(hash, pattern(6 * mib, 3), c.piece,
                    [](StreamHash& h, const char* p, std::size_t n) { h.add(p, n); });
        hash.reset();
        addInPieces(hash, bytes, c.piece, [](StreamHash& h, const char* p, std::size_t n) { h.add(p, n); });
        EXPECT_EQ(digestHex(hash.finish()), digestHex(sodiumDigest(bytes)));
    }
}

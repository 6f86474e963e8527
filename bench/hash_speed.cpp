// How fast each BLAKE2b-256 hashes here: libsodium's crypto_generichash (the reference) and the
// program's own Blake2b256, each over the same 1 GiB in 1 MiB pieces, taking turns, 5 times;
// prints each one's median in GB/s and whether the digests agree. Built as upd_hash_speed.
#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "trust/blake2b.h"
#include "trust/file_hash.h"

namespace {

constexpr std::size_t kPiece = 1 << 20;
constexpr int kPieces = 1024;
constexpr int kReps = 5;

double seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

}  // namespace

int main() {
    if (sodium_init() < 0) return 1;
    std::vector<unsigned char> piece(kPiece);
    randombytes_buf(piece.data(), piece.size());
    std::vector<double> sodium, own;
    FileDigest a{}, b{};
    for (int rep = 0; rep < kReps; ++rep) {
        for (int turn = 0; turn < 2; ++turn) {
            bool sodiumTurn = (rep + turn) % 2 == 0;
            auto start = std::chrono::steady_clock::now();
            if (sodiumTurn) {
                crypto_generichash_state state;
                crypto_generichash_init(&state, nullptr, 0, a.size());
                for (int i = 0; i < kPieces; ++i) crypto_generichash_update(&state, piece.data(), piece.size());
                crypto_generichash_final(&state, a.data(), a.size());
                sodium.push_back(seconds(start));
            } else {
                Blake2b256 hash;
                for (int i = 0; i < kPieces; ++i) hash.add(piece.data(), piece.size());
                b = hash.finish();
                own.push_back(seconds(start));
            }
        }
    }
    auto rate = [](std::vector<double> times) {
        std::sort(times.begin(), times.end());
        return double(kPiece) * kPieces / times[times.size() / 2] / 1e9;
    };
    std::printf("libsodium %.3f GB/s\nown %.3f GB/s\ndigests %s\n", rate(sodium), rate(own),
                a == b ? "agree" : "DIFFER");
    return a == b ? 0 : 1;
}

/*
 * Builds signatures in minisign's format with libsodium from the fixture key files. A secret key
 * file goes through readFile, secondLine and a base64 decode to raw bytes, from which the key id
 * and the secret key are taken at fixed offsets. The content's hash is signed first, then that
 * signature together with the trusted comment, so the second step needs the first one's result.
 */
#include "support/signing.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <array>
#include <ctime>
#include <sstream>

#include "support/temp_dir.h"

namespace {

std::string fixturePath(const std::string& name) {
    return std::string(UPD_SOURCE_DIR) + "/tests/fixtures/minisign/" + name;
}

std::string secondLine(const std::string& text) {
    std::istringstream lines(text);
    std::string line;
    std::getline(lines, line);
    std::getline(lines, line);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

// The encoded length counts the terminating NUL: the 74 bytes of a signature need 101 characters,
// of which 100 stay.
std::string base64(const unsigned char* bytes, std::size_t length) {
    std::string text(sodium_base64_ENCODED_LEN(length, sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(text.data(), text.size(), bytes, length, sodium_base64_VARIANT_ORIGINAL);
    text.pop_back();  // the terminating NUL
    return text;
}

// A secret key file without a password: "Ed", kdf "\0\0", "B2", salt (32), ops and memory limits
// (8 each), then the key id (8), the Ed25519 secret key (64) and a checksum (32).
constexpr std::size_t kSecretKeyBytes = 2 + 2 + 2 + 32 + 8 + 8 + 8 + 64 + 32;
// Comes to 54; the secret key follows the 8-byte id, at 62.
constexpr std::size_t kKeyIdAt = 2 + 2 + 2 + 32 + 8 + 8;

}  // namespace

std::string fixtureKey(const std::string& name) {
    return secondLine(readFile(fixturePath(name + ".pub")));
}

std::string signedInProcess(const std::string& content, const std::string& keyName, const std::string& fileName) {
    EXPECT_GE(sodium_init(), 0);
    std::string line = secondLine(readFile(fixturePath(keyName + ".key")));
    std::array<unsigned char, kSecretKeyBytes> key{};
    std::size_t length = 0;
    // A missing file reads as empty text and decodes to length 0, so the length test rejects it.
    // Bytes 2 and 3 are the kdf, which is zero only without a password.
    if (sodium_base642bin(key.data(), key.size(), line.data(), line.size(), nullptr, &length, nullptr,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        length != key.size() || key[2] != 0 || key[3] != 0) {
        ADD_FAILURE() << keyName << ".key is not a minisign secret key without a password";
        return "";
    }
    const unsigned char* keyId = key.data() + kKeyIdAt;
    const unsigned char* secret = keyId + 8;

    std::array<unsigned char, crypto_generichash_BYTES_MAX> digest;
    crypto_generichash(digest.data(), digest.size(), reinterpret_cast<const unsigned char*>(content.data()),
                       content.size(), nullptr, 0);
    std::array<unsigned char, 2 + 8 + crypto_sign_BYTES> signature{'E', 'D'};
    std::copy(keyId, keyId + 8, signature.begin() + 2);
    crypto_sign_detached(signature.data() + 10, nullptr, digest.data(), digest.size(), secret);

    const std::string comment = "timestamp:" + std::to_string(std::time(nullptr)) + "\tfile:" + fileName + "\thashed";
    // The second signature covers the 64 raw signature bytes, without algorithm and key id, then
    // the comment without its "trusted comment: " prefix. A verifier must join the same bytes, so
    // neither part may change alone.
    std::string signedComment(reinterpret_cast<const char*>(signature.data() + 10), crypto_sign_BYTES);
    signedComment += comment;
    std::array<unsigned char, crypto_sign_BYTES> global;
    crypto_sign_detached(global.data(), nullptr, reinterpret_cast<const unsigned char*>(signedComment.data()),
                         signedComment.size(), secret);
    return "untrusted comment: signature from minisign secret key\n" + base64(signature.data(), signature.size()) +
           "\ntrusted comment: " + comment + "\n" + base64(global.data(), global.size()) + "\n";
}

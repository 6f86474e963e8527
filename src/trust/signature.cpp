// A minisign public key line and signature file look like this (the signature file's third line
// has a tab before "file:" and before "hashed"):
//
//   RWRa2oUQgphYz1zIIqt7vWGAvSl5z1Vz6xxgNn6AsY1YrktEUpKP0Khb
//
//   untrusted comment: signature from minisign secret key
//   RURa2oUQgphYz6HxLC0gt5ncZYstwRH76ev+vyxBhDaYkUYMnJM1XMprfQWBxlgP0uPZaGuH6zdzZZDzUqDCQElIvdw3F0fHeQo=
//   trusted comment: timestamp:1797604350	file:postinstall.bat	hashed
//   lX/dYHUcS83zXk9+Bi9faDaoQQu+dM/0tC6FrfZzG5cngmiSvNB1/6xEnlg09pLEX/JhcDvBIxH2aFEKf+88Ag==
//
// Key: "Ed", 8-byte key id, 32-byte Ed25519 public key. Second line: algorithm ("Ed" or "ED"),
// key id, 64-byte signature. Last line: a signature of (that 64-byte signature || the trusted
// comment text), so the comment cannot be changed without the secret key.
#include "trust/signature.h"

#include <sodium.h>

#include <array>
#include <cstring>

namespace {

constexpr std::size_t kKeyIdBytes = 8;
constexpr std::size_t kKeyBytes = 2 + kKeyIdBytes + crypto_sign_PUBLICKEYBYTES;  // 42
constexpr std::size_t kSignatureBytes = 2 + kKeyIdBytes + crypto_sign_BYTES;     // 74
constexpr std::size_t kPrehashBytes = crypto_generichash_BYTES_MAX;              // 64

constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";

struct PublicKey {
    std::array<unsigned char, kKeyIdBytes> keyId;
    std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> key;
};

struct Signature {
    bool prehashed;
    std::array<unsigned char, kKeyIdBytes> keyId;
    std::array<unsigned char, crypto_sign_BYTES> signature;
    std::string_view trustedComment;
    std::array<unsigned char, crypto_sign_BYTES> globalSignature;
};

// Decodes standard padded base64 that must come to exactly `out.size()` bytes. The text length is
// checked first so that nothing of a wrong size is ever decoded, and every character must be
// consumed so that trailing garbage cannot hide behind a valid prefix.
template <std::size_t N>
bool decodeExact(std::string_view text, std::array<unsigned char, N>& out) {
    constexpr std::size_t encodedChars =
        sodium_base64_ENCODED_LEN(N, sodium_base64_VARIANT_ORIGINAL) - 1;
    if (text.size() != encodedChars) return false;
    std::size_t decoded = 0;
    const char* end = nullptr;
    if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &decoded,
                          &end, sodium_base64_VARIANT_ORIGINAL) != 0)
        return false;
    return decoded == N && end == text.data() + text.size();
}

bool parsePublicKey(std::string_view text, PublicKey& key) {
    std::array<unsigned char, kKeyBytes> raw;
    if (!decodeExact(text, raw)) return false;
    if (raw[0] != 'E' || raw[1] != 'd') return false;
    std::memcpy(key.keyId.data(), raw.data() + 2, kKeyIdBytes);
    std::memcpy(key.key.data(), raw.data() + 2 + kKeyIdBytes, key.key.size());
    return true;
}

// Takes the next line off `rest`, without its LF or CR LF. A last line without a line end counts;
// false when nothing is left.
bool takeLine(std::string_view& rest, std::string_view& line) {
    if (rest.empty()) return false;
    std::size_t end = rest.find('\n');
    line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return true;
}

bool parseSignature(std::string_view file, Signature& sig) {
    std::string_view rest = file;
    std::string_view untrusted, sigLine, trusted, globalLine;
    if (!takeLine(rest, untrusted) || !takeLine(rest, sigLine) || !takeLine(rest, trusted) ||
        !takeLine(rest, globalLine))
        return false;
    // Anything after the four lines is not something the signer wrote.
    if (!rest.empty()) return false;
    if (!untrusted.starts_with(kUntrustedPrefix)) return false;
    if (!trusted.starts_with(kTrustedPrefix)) return false;

    std::array<unsigned char, kSignatureBytes> raw;
    if (!decodeExact(sigLine, raw)) return false;
    if (raw[0] == 'E' && raw[1] == 'd')
        sig.prehashed = false;
    else if (raw[0] == 'E' && raw[1] == 'D')
        sig.prehashed = true;
    else
        return false;
    std::memcpy(sig.keyId.data(), raw.data() + 2, kKeyIdBytes);
    std::memcpy(sig.signature.data(), raw.data() + 2 + kKeyIdBytes, sig.signature.size());

    sig.trustedComment = trusted.substr(kTrustedPrefix.size());
    return decodeExact(globalLine, sig.globalSignature);
}

bool verifyDetached(const std::array<unsigned char, crypto_sign_BYTES>& signature,
                    const unsigned char* message, std::size_t length, const PublicKey& key) {
    return crypto_sign_verify_detached(signature.data(), message, length, key.key.data()) == 0;
}

bool contentSignatureHolds(std::string_view content, const Signature& sig, const PublicKey& key) {
    // An empty view may carry a null pointer, which libsodium need not accept even for length 0.
    static const unsigned char kNothing = 0;
    const unsigned char* bytes = content.empty()
                                     ? &kNothing
                                     : reinterpret_cast<const unsigned char*>(content.data());
    if (!sig.prehashed) return verifyDetached(sig.signature, bytes, content.size(), key);
    std::array<unsigned char, kPrehashBytes> digest;
    if (crypto_generichash(digest.data(), digest.size(), bytes, content.size(), nullptr, 0) != 0)
        return false;
    return verifyDetached(sig.signature, digest.data(), digest.size(), key);
}

bool commentSignatureHolds(const Signature& sig, const PublicKey& key) {
    std::string message(reinterpret_cast<const char*>(sig.signature.data()), sig.signature.size());
    message.append(sig.trustedComment);
    return verifyDetached(sig.globalSignature,
                          reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                          key);
}

// minisign -S writes "timestamp:<n>\tfile:<name>", perhaps followed by "\thashed"; a comment the
// signer chose (-t) may carry no file name at all, and then there is nothing to compare.
bool namesOnlyFile(std::string_view comment, std::string_view fileName) {
    constexpr std::string_view kFileField = "file:";
    while (true) {
        std::size_t tab = comment.find('\t');
        std::string_view field = comment.substr(0, tab);
        if (field.starts_with(kFileField) && field.substr(kFileField.size()) != fileName)
            return false;
        if (tab == std::string_view::npos) return true;
        comment.remove_prefix(tab + 1);
    }
}

}  // namespace

std::string verifyMinisign(std::string_view content, std::string_view signatureFile,
                           std::string_view publicKeyBase64, std::string_view expectedFileName) {
    if (sodium_init() < 0) return "libsodium did not start";
    if (publicKeyBase64.empty()) return "no publisher key configured";
    PublicKey key;
    if (!parsePublicKey(publicKeyBase64, key)) return "malformed publisher key";
    Signature sig;
    if (!parseSignature(signatureFile, sig)) return "malformed signature";
    if (sig.keyId != key.keyId) return "unknown key";
    if (!contentSignatureHolds(content, sig, key)) return "bad signature";
    if (!commentSignatureHolds(sig, key)) return "bad signature";
    // The comment is trusted only now that its signature has held.
    if (!namesOnlyFile(sig.trustedComment, expectedFileName)) return "signature is for another file";
    return "";
}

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
// comment text), so the comment cannot be changed without the secret key. A file of several
// signatures is their lines one after another.
#include "trust/signature.h"

#include <sodium.h>

#include <array>
#include <cstring>
#include <optional>
#include <vector>

#include "base/text.h"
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
    std::optional<text::Line> next = text::takeLine(rest);
    if (!next) return false;
    line = text::withoutCr(next->text);
    return true;
}

// Reads the next signature (four lines) off `rest`; `line` is the number of the last line read
// before it. "" or what is wrong, as "line <n> ...".
std::string parseSignature(std::string_view& rest, int& line, Signature& sig) {
    std::string_view untrusted, sigLine, trusted, globalLine;
    auto missing = [&]() { return "line " + std::to_string(line + 1) + " is missing (a signature is four lines)"; };
    auto at = [&](int offset, const char* what) { return "line " + std::to_string(line + offset) + " " + what; };
    if (!takeLine(rest, untrusted)) return missing();
    ++line;
    if (!untrusted.starts_with(kUntrustedPrefix)) return at(0, "does not start with \"untrusted comment: \"");
    if (!takeLine(rest, sigLine)) return missing();
    ++line;
    std::array<unsigned char, kSignatureBytes> raw;
    if (!decodeExact(sigLine, raw)) return at(0, "is not a signature (74 bytes in base64)");
    if (raw[0] == 'E' && raw[1] == 'd')
        sig.prehashed = false;
    else if (raw[0] == 'E' && raw[1] == 'D')
        sig.prehashed = true;
    else
        return at(0, "is a signature of an unknown algorithm (neither Ed nor ED)");
    std::memcpy(sig.keyId.data(), raw.data() + 2, kKeyIdBytes);
    std::memcpy(sig.signature.data(), raw.data() + 2 + kKeyIdBytes, sig.signature.size());
    if (!takeLine(rest, trusted)) return missing();
    ++line;
    if (!trusted.starts_with(kTrustedPrefix)) return at(0, "does not start with \"trusted comment: \"");
    sig.trustedComment = trusted.substr(kTrustedPrefix.size());
    if (!takeLine(rest, globalLine)) return missing();
    ++line;
    if (!decodeExact(globalLine, sig.globalSignature)) return at(0, "is not a global signature (64 bytes in base64)");
    return "";
}

// Every signature of the file, in its order; "" or the first fault, e.g. "line 2 is not a
// signature (74 bytes in base64)". Nothing may follow the last signature but its line end.
std::string parseSignatures(std::string_view file, std::vector<Signature>& signatures) {
    if (file.empty()) return "the file is empty";
    std::string_view rest = file;
    int line = 0;
    while (!rest.empty()) {
        Signature sig;
        std::string problem = parseSignature(rest, line, sig);
        if (!problem.empty()) return problem;
        signatures.push_back(sig);
    }
    return "";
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
// signer chose (-t) may carry no file name at all, and then there is nothing to compare. Returns
// the other file's name, or nothing when the comment names no file but `fileName`.
std::optional<std::string_view> otherFileNamed(std::string_view comment, std::string_view fileName) {
    constexpr std::string_view kFileField = "file:";
    while (true) {
        std::size_t tab = comment.find('\t');
        std::string_view field = comment.substr(0, tab);
        if (field.starts_with(kFileField) && field.substr(kFileField.size()) != fileName)
            return field.substr(kFileField.size());
        if (tab == std::string_view::npos) return std::nullopt;
        comment.remove_prefix(tab + 1);
    }
}

// As minisign prints a key id: the eight bytes as one little-endian number in upper-case
// hexadecimal, without leading zeros.
std::string keyIdText(const std::array<unsigned char, kKeyIdBytes>& id) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string text;
    for (std::size_t i = id.size(); i-- > 0;) {
        text += kDigits[id[i] >> 4];
        text += kDigits[id[i] & 0x0f];
    }
    std::size_t first = text.find_first_not_of('0');
    return first == std::string::npos ? "0" : text.substr(first);
}

// "A", "A and B", "A, B and C".
std::string listed(const std::vector<std::string>& items) {
    std::string text;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) text += i + 1 == items.size() ? " and " : ", ";
        text += items[i];
    }
    return text;
}

std::string unknownKey(const std::vector<Signature>& signatures, const std::vector<PublicKey>& keys,
                       std::string_view fileName) {
    std::vector<std::string> signedBy, trusted;
    for (const Signature& sig : signatures) signedBy.push_back(keyIdText(sig.keyId));
    for (const PublicKey& key : keys) trusted.push_back(keyIdText(key.keyId));
    bool oneSignature = signedBy.size() == 1, oneKey = trusted.size() == 1;
    return std::string("unknown key: signature key id") + (oneSignature ? "" : "s") + " in " + std::string(fileName) +
           ".minisig " + (oneSignature ? "is " : "are ") + listed(signedBy) + ", but the key id" +
           (oneKey ? " of the trusted key is " : "s of the trusted keys are ") + listed(trusted);
}

// Checks one signature made by `key`; "" or why it does not hold.
std::string checkSignature(std::string_view content, const Signature& sig, const PublicKey& key,
                           std::string_view fileName) {
    const std::string id = keyIdText(key.keyId);
    if (!contentSignatureHolds(content, sig, key))
        return "bad signature: " + std::string(fileName) + " is not what key " + id + " signed";
    if (!commentSignatureHolds(sig, key)) return "bad signature: the trusted comment is not what key " + id + " signed";
    // The comment is trusted only now that its signature has held.
    std::optional<std::string_view> other = otherFileNamed(sig.trustedComment, fileName);
    if (other) return "signature is for another file: its trusted comment names \"" + std::string(*other) + "\"";
    return "";
}

}  // namespace

MinisignCheck verifyMinisignByAny(std::string_view content, std::string_view signatureFile,
                                  const std::vector<std::string>& publicKeysBase64,
                                  std::string_view expectedFileName) {
    if (sodium_init() < 0) return {"libsodium did not start"};
    if (publicKeysBase64.empty()) return {"no publisher key configured"};
    std::vector<PublicKey> keys;
    for (const std::string& text : publicKeysBase64) {
        if (text.empty()) return {"no publisher key configured"};
        PublicKey key;
        if (!parsePublicKey(text, key)) return {"malformed publisher key"};
        keys.push_back(key);
    }
    std::vector<Signature> signatures;
    std::string problem = parseSignatures(signatureFile, signatures);
    if (!problem.empty()) return {"malformed signature: " + problem};
    for (std::size_t k = 0; k < keys.size(); ++k) {
        for (const Signature& sig : signatures) {
            if (sig.keyId != keys[k].keyId) continue;
            return {checkSignature(content, sig, keys[k], expectedFileName), k};
        }
    }
    return {unknownKey(signatures, keys, expectedFileName)};
}

std::string verifyMinisign(std::string_view content, std::string_view signatureFile,
                           std::string_view publicKeyBase64, std::string_view expectedFileName) {
    return verifyMinisignByAny(content, signatureFile, {std::string(publicKeyBase64)}, expectedFileName).problem;
}

std::string minisignKeyId(std::string_view publicKeyBase64) {
    if (sodium_init() < 0) return "";
    PublicKey key;
    if (!parsePublicKey(publicKeyBase64, key)) return "";
    return keyIdText(key.keyId);
}

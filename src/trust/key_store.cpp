/*
 * Keeps the trusted signing key across runs in a small text file and decides which key rules at
 * start. loadKeyRing() begins with the keys of the build and lets a well-formed file override the
 * current one; a file that is there but cannot be read or parsed leaves no key at all.
 * keyRingText() and parseKeyRing() are the two directions of the format, so a change to one needs
 * the same change in the other.
 */
#include "trust/key_store.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "base/text.h"
#include "platform/platform.h"
#include "trust/signature.h"

namespace {

constexpr std::string_view kFormatLine = "upd-keys 1";
constexpr std::string_view kKeyPrefix = "key ";
constexpr std::string_view kSpentPrefix = "spent ";
// A few short lines; a longer file is no key file this program wrote.
constexpr std::size_t kMaxKeyFileBytes = 1024;

// Takes the next LF-ended line off `rest`; false when none is left whole, and then `rest` keeps
// what is left.
bool takeLine(std::string_view& rest, std::string_view& line) {
    // text::takeLine may move `rest` even when the line lacks its LF, so the old view is put back;
    // parseKeyRing() relies on that to notice a cut-off tail.
    std::string_view left = rest;
    std::optional<text::Line> next = text::takeLine(rest);
    if (!next || !next->ended) {
        rest = left;
        return false;
    }
    line = next->text;
    return true;
}

}  // namespace

std::string keyRingText(const KeyRing& keys) {
    std::string text = std::string(kFormatLine) + "\n" + std::string(kKeyPrefix) + keys.current + "\n";
    if (keys.successorUsed) text += std::string(kSpentPrefix) + keys.successor + "\n";
    return text;
}

std::optional<KeyRing> parseKeyRing(std::string_view text) {
    std::string_view rest = text, line;
    if (!takeLine(rest, line) || line != kFormatLine) return std::nullopt;
    if (!takeLine(rest, line) || !line.starts_with(kKeyPrefix)) return std::nullopt;
    KeyRing keys;
    keys.current = std::string(line.substr(kKeyPrefix.size()));
    // An empty id stands for a key that does not parse, and one such key rejects the whole text.
    if (minisignKeyId(keys.current).empty()) return std::nullopt;
    // A "spent" line without its LF is not taken here; it stays in `rest` and fails the check for
    // leftovers below.
    if (takeLine(rest, line)) {
        if (!line.starts_with(kSpentPrefix)) return std::nullopt;
        keys.successor = std::string(line.substr(kSpentPrefix.size()));
        keys.successorUsed = true;
        if (minisignKeyId(keys.successor).empty()) return std::nullopt;
    }
    // Written by this program alone, so anything more means someone else wrote it.
    if (!rest.empty()) return std::nullopt;
    return keys;
}

StoredKeys loadKeyRing(const std::string& publisherKey, const std::string& successorKey) {
    StoredKeys stored;
    if (publisherKey.empty()) return stored;
    stored.keys.current = publisherKey;
    stored.keys.successor = successorKey;
    std::FILE* file = platform::openFile(KEY_STORE_NAME, "rb");
    if (file == nullptr) {
        // Only a file that does not exist leaves the built-in keys in force. Any other failure,
        // such as a denied permission, clears them, since the file might name a different key.
        if (errno != ENOENT) {
            stored.problem = std::string(KEY_STORE_NAME) + ": " + std::strerror(errno);
            stored.keys = {};
        }
        return stored;
    }
    char text[kMaxKeyFileBytes + 1];
    std::size_t length = std::fread(text, 1, sizeof text, file);
    bool failed = std::ferror(file) != 0;
    std::fclose(file);
    std::optional<KeyRing> keys = failed ? std::nullopt : parseKeyRing(std::string_view(text, length));
    // Falling back on the key built in would trust again a key a manifest retired.
    if (!keys) {
        stored.problem = std::string(KEY_STORE_NAME) + ": not a key file of this program";
        stored.keys = {};
        return stored;
    }
    // The successor stays the one passed in; from the file come only the current key and whether
    // that same successor is spent.
    stored.keys.current = keys->current;
    stored.fromFile = true;
    // A successor spent here is another build's when this build carries another one.
    stored.keys.successorUsed = keys->successorUsed && keys->successor == successorKey;
    return stored;
}

std::string storeKeyRing(const KeyRing& keys) {
    std::string text = keyRingText(keys);
    std::string error = platform::replaceFile(KEY_STORE_NAME, text.data(), text.size());
    return error.empty() ? "" : std::string(KEY_STORE_NAME) + ": " + error;
}

std::string keyChangeText(const KeyRing& before, const KeyRing& after) {
    // True only for the change in which the successor becomes used, so later rotations get the
    // plain wording.
    const bool succession = after.successorUsed && !before.successorUsed;
    std::vector<std::string> refused;
    // If the successor signed and is now current, only the old current key is refused. If its
    // manifest named a third key, both the old current key and the successor are.
    for (const std::string& key : {before.current, succession ? before.successor : std::string()}) {
        if (!key.empty() && key != after.current) refused.push_back(minisignKeyId(key));
    }
    std::string text = succession ? "the successor key " + minisignKeyId(after.successor) + " signed this manifest: "
                                  : std::string("key rotated: ");
    text += "manifests must be signed by key " + minisignKeyId(after.current) + " from now on";
    if (refused.size() == 1) text += "; key " + refused[0] + " is refused";
    if (refused.size() == 2) text += "; keys " + refused[0] + " and " + refused[1] + " are refused";
    return text;
}

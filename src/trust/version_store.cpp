#include "trust/version_store.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string_view>

#include "base/text.h"
#include "platform/platform.h"
#include "trust/manifest.h"

namespace {

// "9223372036854775807\nkey " and a key id, and some room; a longer file is no version this
// program wrote.
constexpr std::size_t kMaxVersionFileBytes = 64;
constexpr std::string_view kKeyPrefix = "\nkey ";
// A manifest is held whole in memory anyway; a kept one larger than this is none of ours.
constexpr std::size_t kMaxKeptManifestBytes = 64 * 1024 * 1024;

// Whether `name` holds exactly `content` already: a run with nothing to do need not write it again.
bool holds(const char* name, const std::string& content) {
    std::FILE* file = platform::openFile(name, "rb");
    if (file == nullptr) return false;
    std::string existing(content.size() + 1, '\0');
    std::size_t length = std::fread(existing.data(), 1, existing.size(), file);
    std::fclose(file);
    return length == content.size() && existing.compare(0, length, content) == 0;
}

std::string storeFile(const char* name, const std::string& content) {
    if (holds(name, content)) return "";
    std::string error = platform::replaceFile(name, content.data(), content.size());
    return error.empty() ? "" : std::string(name) + ": " + error;
}

std::string versionText(std::int64_t version, const std::string& keyId) {
    std::string text = std::to_string(version) + "\n";
    if (!keyId.empty()) text += std::string(kKeyPrefix.substr(1)) + keyId + "\n";
    return text;
}

// The version of the manifest kept here, 0 when there is none or it cannot be read: only ever a
// floor that upd-version.txt's own may stand above.
std::int64_t keptManifestVersion() {
    std::optional<Manifest> kept = readAppliedRelease();
    return kept ? kept->version : 0;
}

// A key id as minisign prints it: up to 16 hexadecimal digits, upper case, no leading zeros.
bool isKeyId(std::string_view text) {
    return !text.empty() && text.size() <= 16 && text.find_first_not_of("0123456789ABCDEF") == std::string_view::npos;
}

}  // namespace

std::optional<Manifest> readAppliedRelease() {
    std::FILE* file = platform::openFile(MANIFEST_NAME, "rb");
    if (file == nullptr) return std::nullopt;
    std::string text;
    char block[65536];
    for (std::size_t n; text.size() <= kMaxKeptManifestBytes && (n = std::fread(block, 1, sizeof block, file)) > 0;)
        text.append(block, n);
    bool failed = std::ferror(file) != 0 || text.size() > kMaxKeptManifestBytes;
    std::fclose(file);
    if (failed) return std::nullopt;
    return parseManifest(text).manifest;
}

StoredVersion readStoredVersion() {
    StoredVersion stored;
    std::FILE* file = platform::openFile(STORED_VERSION_NAME, "rb");
    if (file == nullptr) {
        int error = errno;
        if (error != ENOENT)
            stored.problem = std::string(STORED_VERSION_NAME) + ": " + std::strerror(error);
        else
            stored.version = keptManifestVersion();
        return stored;
    }
    char text[kMaxVersionFileBytes + 1];
    std::size_t length = std::fread(text, 1, sizeof text, file);
    std::fclose(file);
    std::string_view content(text, length);
    if (!content.empty() && content.back() == '\n') content.remove_suffix(1);
    std::size_t keyLine = content.find(kKeyPrefix);
    if (keyLine != std::string_view::npos) {
        std::string_view keyId = content.substr(keyLine + kKeyPrefix.size());
        content = content.substr(0, keyLine);
        if (!isKeyId(keyId)) {
            stored.problem = std::string(STORED_VERSION_NAME) + ": not a version";
            return stored;
        }
        stored.keyId = std::string(keyId);
    }
    // Written by this program alone, so anything but its own form means someone else wrote it.
    std::optional<std::uint64_t> version =
        text::parseDecimal(content, std::numeric_limits<std::int64_t>::max(), text::LeadingZeros::Refused);
    if (!version || *version == 0) {
        stored.problem = std::string(STORED_VERSION_NAME) + ": not a version";
        return stored;
    }
    stored.version = std::max(static_cast<std::int64_t>(*version), keptManifestVersion());
    return stored;
}

std::string storeVersionFloor(std::int64_t version, const std::string& keyId) {
    return storeFile(STORED_VERSION_NAME, versionText(version, keyId));
}

std::string storeAppliedRelease(std::int64_t version, const std::string& manifestText,
                                const std::string& manifestSignature) {
    // The version goes last: a store cut short leaves the older one, never a version whose
    // manifest is not here.
    std::string keyId = readStoredVersion().keyId;
    std::string error = storeFile(MANIFEST_NAME, manifestText);
    if (error.empty()) error = storeFile(MANIFEST_SIGNATURE_NAME, manifestSignature);
    if (error.empty()) error = storeFile(STORED_VERSION_NAME, versionText(version, keyId));
    return error;
}

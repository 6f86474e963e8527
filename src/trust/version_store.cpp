#include "trust/version_store.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string_view>

#include "base/text.h"
#include "platform/platform.h"
#include "trust/manifest.h"

namespace {

// "9223372036854775807\n" and some room; a longer file is no version this program wrote.
constexpr std::size_t kMaxVersionFileBytes = 32;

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

}  // namespace

StoredVersion readStoredVersion() {
    StoredVersion stored;
    std::FILE* file = platform::openFile(STORED_VERSION_NAME, "rb");
    if (file == nullptr) {
        if (errno != ENOENT) stored.problem = std::string(STORED_VERSION_NAME) + ": " + std::strerror(errno);
        return stored;
    }
    char text[kMaxVersionFileBytes + 1];
    std::size_t length = std::fread(text, 1, sizeof text, file);
    std::fclose(file);
    std::string_view content(text, length);
    if (!content.empty() && content.back() == '\n') content.remove_suffix(1);
    // Written by this program alone, so anything but its own form means someone else wrote it.
    std::optional<std::uint64_t> version =
        text::parseDecimal(content, std::numeric_limits<std::int64_t>::max(), text::LeadingZeros::Refused);
    if (!version || *version == 0) {
        stored.problem = std::string(STORED_VERSION_NAME) + ": not a version";
        return stored;
    }
    stored.version = static_cast<std::int64_t>(*version);
    return stored;
}

std::string storeVersionFloor(std::int64_t version) {
    return storeFile(STORED_VERSION_NAME, std::to_string(version) + "\n");
}

std::string storeAppliedRelease(std::int64_t version, const std::string& manifestText,
                                const std::string& manifestSignature) {
    // The version goes last: a store cut short leaves the older one, never a version whose
    // manifest is not here.
    std::string error = storeFile(MANIFEST_NAME, manifestText);
    if (error.empty()) error = storeFile(MANIFEST_SIGNATURE_NAME, manifestSignature);
    if (error.empty()) error = storeFile(STORED_VERSION_NAME, std::to_string(version) + "\n");
    return error;
}

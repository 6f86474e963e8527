#include "update/run_manifest.h"

#include <optional>

#include "base/debug_log.h"
#include "update/run_control.h"
#include "source/transfer.h"
#include "source/url.h"
#include "trust/version_store.h"

namespace {

// A minisign signature file is four short lines.
constexpr std::uint64_t kSignatureLimit = 8 * 1024;

// Set by the main thread before any run; only read by runs.
std::string publisherKey;

// Run state, set by loadRunManifest; update thread only.
struct RunManifest {
    std::string baseUrl;
    std::string text;
    std::string signature;
    std::optional<Manifest> manifest;
};
RunManifest current;

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// The path below the top of the directory URL `directoryUrl` ("" for the top, else "a/b/"), the
// percent-encoding of appendName undone; nothing for a URL outside the tree.
std::optional<std::string> directoryPath(const std::string& directoryUrl) {
    if (directoryUrl.compare(0, current.baseUrl.size(), current.baseUrl) != 0) return std::nullopt;
    std::string path;
    for (std::size_t i = current.baseUrl.size(); i < directoryUrl.size(); ++i) {
        char c = directoryUrl[i];
        if (c == '%' && i + 2 < directoryUrl.size() && hexValue(directoryUrl[i + 1]) >= 0 &&
            hexValue(directoryUrl[i + 2]) >= 0) {
            path += static_cast<char>(hexValue(directoryUrl[i + 1]) * 16 + hexValue(directoryUrl[i + 2]));
            i += 2;
        } else {
            path += c;
        }
    }
    return path;
}

// The whole of `url` into `text`; "" or why not. A stop gives "" too.
std::string fetchWhole(const std::string& url, std::uint64_t limit, const char* name, std::string& text) {
    TransferBuffer buffer;
    buffer.limit = limit;
    if (!fetchIntoBuffer(url, buffer)) return std::string(name) + " could not be fetched";
    text.assign(buffer.data, static_cast<std::size_t>(buffer.length));
    return "";
}

// Why the run may not go on under the manifest at `baseUrl`, or "" when `current` now holds it.
std::string fetchAndCheck(const std::string& baseUrl) {
    StoredVersion stored = readStoredVersion();
    if (!stored.problem.empty()) return "the version applied here cannot be read: " + stored.problem;
    std::string problem = fetchWhole(appendName(baseUrl, MANIFEST_NAME), LISTING_LIMIT, MANIFEST_NAME, current.text);
    if (problem.empty() && !stopRequested())
        problem = fetchWhole(appendName(baseUrl, MANIFEST_SIGNATURE_NAME), kSignatureLimit, MANIFEST_SIGNATURE_NAME,
                             current.signature);
    if (!problem.empty() || stopRequested()) return problem;
    ManifestCheck check = checkManifest(current.text, current.signature, publisherKey, today(), stored.version);
    if (!check.manifest) return check.problem;
    current.manifest = std::move(check.manifest);
    return "";
}

}  // namespace

void setPublisherKey(const std::string& key) {
    publisherKey = key;
}

bool loadRunManifest(const std::string& baseUrl) {
    current = RunManifest{};
    current.baseUrl = baseUrl;
    if (publisherKey.empty()) return true;
    std::string problem = fetchAndCheck(baseUrl);
    if (stopRequested()) return false;
    if (!problem.empty()) {
        logLine("downloadThread: manifest refused: " + problem);
        countError();
        return false;
    }
    logLine("downloadThread: manifest version " + std::to_string(current.manifest->version) + " verified");
    return true;
}

bool admitEntry(const std::string& directoryUrl, const ListEntry& entry, bool directory) {
    if (!current.manifest) return true;
    std::optional<std::string> path = directoryPath(directoryUrl);
    if (!path) return false;
    if (directory) return current.manifest->directories.count(*path + entry.name + "/") != 0;
    return current.manifest->files.count(*path + entry.name) != 0;
}

bool isManifestFile(const std::string& directoryUrl, const std::string& name) {
    return directoryUrl == current.baseUrl && (name == MANIFEST_NAME || name == MANIFEST_SIGNATURE_NAME);
}

const ManifestFile* signedFile(const std::string& directoryUrl, const std::string& name) {
    if (!current.manifest) return nullptr;
    std::optional<std::string> path = directoryPath(directoryUrl);
    if (!path) return nullptr;
    auto found = current.manifest->files.find(*path + name);
    return found == current.manifest->files.end() ? nullptr : &found->second;
}

std::int64_t expectedSize(const std::string& directoryUrl, const ListEntry& entry) {
    const ManifestFile* signedCopy = signedFile(directoryUrl, entry.name);
    return signedCopy != nullptr ? static_cast<std::int64_t>(signedCopy->size) : entry.bytes;
}

void reportMissingFromListing(const std::string& directoryUrl, const std::set<std::string>& listed) {
    if (!current.manifest) return;
    std::optional<std::string> path = directoryPath(directoryUrl);
    if (!path) return;
    auto held = current.manifest->directories.find(*path);
    if (held == current.manifest->directories.end()) return;
    for (const std::string& name : held->second) {
        if (listed.count(name) != 0) continue;
        logLine("parseFileList: in the manifest but not on the server: " + *path + name);
        countError();
    }
}

void storeRunManifest() {
    if (!current.manifest) return;
    std::string error = storeAppliedRelease(current.manifest->version, current.text, current.signature);
    if (!error.empty()) {
        logLine("downloadThread: cannot store the version applied: " + error);
        countError();
    }
}

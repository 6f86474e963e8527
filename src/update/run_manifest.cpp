#include "update/run_manifest.h"


namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

}  // namespace

// The path below the top of the directory URL `directoryUrl` ("" for the top, else "a/b/"), the
// percent-encoding of appendName undone; nothing for a URL outside the tree.
std::optional<std::string> RunManifest::directoryPath(const std::string& directoryUrl) const {
    if (directoryUrl.compare(0, baseUrl_.size(), baseUrl_) != 0) return std::nullopt;
    std::string path;
    for (std::size_t i = baseUrl_.size(); i < directoryUrl.size(); ++i) {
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

void RunManifest::use(Manifest manifest, std::string text, std::string signature) {
    manifest_ = std::move(manifest);
    text_ = std::move(text);
    signature_ = std::move(signature);
}

bool RunManifest::admitEntry(const std::string& directoryUrl, const ListEntry& entry, bool directory) const {
    if (!manifest_) return true;
    std::optional<std::string> path = directoryPath(directoryUrl);
    if (!path) return false;
    if (directory) return manifest_->directories.count(*path + entry.name + "/") != 0;
    return manifest_->files.count(*path + entry.name) != 0;
}

bool RunManifest::isManifestFile(const std::string& directoryUrl, const std::string& name) const {
    return directoryUrl == baseUrl_ && (name == MANIFEST_NAME || name == MANIFEST_SIGNATURE_NAME);
}

const ManifestFile* RunManifest::signedFile(const std::string& directoryUrl, const std::string& name) const {
    if (!manifest_) return nullptr;
    std::optional<std::string> path = directoryPath(directoryUrl);
    if (!path) return nullptr;
    auto found = manifest_->files.find(*path + name);
    return found == manifest_->files.end() ? nullptr : &found->second;
}

std::int64_t RunManifest::expectedSize(const std::string& directoryUrl, const ListEntry& entry) const {
    const ManifestFile* signedCopy = signedFile(directoryUrl, entry.name);
    return signedCopy != nullptr ? static_cast<std::int64_t>(signedCopy->size) : entry.bytes;
}

std::vector<std::string> RunManifest::missingFromListing(const std::string& directoryUrl,
                                                         const std::set<std::string>& listed) const {
    std::vector<std::string> missing;
    if (!manifest_) return missing;
    std::optional<std::string> path = directoryPath(directoryUrl);
    if (!path) return missing;
    auto held = manifest_->directories.find(*path);
    if (held == manifest_->directories.end()) return missing;
    for (const std::string& name : held->second) {
        if (listed.count(name) == 0) missing.push_back(*path + name);
    }
    return missing;
}

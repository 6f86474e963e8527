/*
 * Keeps the manifest a run works under and looks files up in it; nothing here verifies a
 * signature, so use() expects that done.
 */
#include "update/run_manifest.h"

void RunManifest::use(Manifest manifest, std::string text, std::string signature) {
    manifest_ = std::move(manifest);
    text_ = std::move(text);
    signature_ = std::move(signature);
}

void RunManifest::cameFrom(std::string url, CopyValidator validator, std::int64_t fetchedAt) {
    url_ = std::move(url);
    validator_ = std::move(validator);
    fetchedAt_ = fetchedAt;
}

const ManifestFile* RunManifest::signedFile(const std::string& path, const std::string& name) const {
    // Keys are whole paths: "a/b/" and "c.txt" find "a/b/c.txt". The returned pointer reaches into
    // manifest_, so a later use() invalidates it.
    if (!manifest_) return nullptr;
    auto found = manifest_->files.find(path + name);
    return found == manifest_->files.end() ? nullptr : &found->second;
}

void RunManifest::takeUnrecordedModesAsPlain() {
    if (!manifest_) return;
    for (auto& [path, file] : manifest_->files)
        if (!file.executable) file.executable = false;
}

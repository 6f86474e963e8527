/*
 * Loads the manifest already present in a directory and picks out what a new release can reuse
 * from it. readPreviousManifest comes first; its files map then goes to unchangedVariants, whose
 * result variantCount can total. Failures travel in the problem field rather than as exceptions,
 * so check that before relying on the other fields.
 */
#include "previous_manifest.h"

#include <fstream>
#include <sstream>
#include <system_error>

namespace fs = std::filesystem;

PreviousManifest readPreviousManifest(const fs::path& top) {
    PreviousManifest previous;
    std::error_code ec;
    // symlink_status does not follow links, so a dangling link still counts as an entry.
    previous.plainEntry = fs::exists(fs::symlink_status(top / MANIFEST_NAME, ec));
    previous.objectsEntry = fs::exists(fs::symlink_status(top / OBJECTS_MANIFEST_NAME, ec));
    if (!previous.plainEntry && !previous.objectsEntry) return previous;
    // Set before reading, so an unreadable manifest is not mistaken for none.
    previous.present = true;
    // With both present, the objects manifest wins.
    previous.path = top / (previous.objectsEntry ? OBJECTS_MANIFEST_NAME : MANIFEST_NAME);
    const fs::path& path = previous.path;
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    // An empty file sets the fail bit on text, not on in, and so reaches the parser.
    if (!in) {
        previous.problem = "cannot read " + path.string();
        return previous;
    }
    ManifestParse parsed = parseManifest(text.str());
    if (!parsed.manifest) {
        previous.problem = parsed.problem;
        return previous;
    }
    previous.version = parsed.manifest->version;
    previous.format = parsed.manifest->format;
    previous.nextKey = parsed.manifest->nextKey;
    previous.rollout = parsed.manifest->rollout;
    previous.previous = parsed.manifest->previous;
    previous.files = std::move(parsed.manifest->files);
    return previous;
}

std::map<std::string, ManifestFile> unchangedVariants(const PreviousManifest& previous,
                                                      const std::vector<ReleaseFile>& files) {
    std::map<std::string, ManifestFile> kept;
    for (const ReleaseFile& file : files) {
        auto found = previous.files.find(file.path);
        if (found == previous.files.end()) continue;
        const ManifestFile& was = found->second;
        if (was.size != file.size || was.hash != file.hash) continue;
        // Without a compressed copy or patches there is nothing to carry over.
        if (!was.compressed && was.patches.empty()) continue;
        kept.emplace(file.path, was);
    }
    return kept;
}

int variantCount(const std::map<std::string, ManifestFile>& variants) {
    int count = 0;
    // A file with a compressed copy and two patches adds three.
    for (const auto& [path, file] : variants) count += (file.compressed ? 1 : 0) + static_cast<int>(file.patches.size());
    return count;
}

// libFuzzer target: arbitrary bytes as a manifest that came with a valid signature. Besides the
// sanitizers' checks it asserts what the update relies on in every manifest the parser accepts:
// each path is one the update could write, each file is known to its directory and each
// directory to its parent, and the manifest written out again reads back as the same manifest.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "trust/manifest.h"

namespace {

void require(bool condition) {
    if (!condition) std::abort();
}

std::string written(const Manifest& manifest) {
    std::string text = "upd-manifest " + std::to_string(manifest.format) + "\nversion " +
                       std::to_string(manifest.version) + "\n";
    if (manifest.expiresOn) text += "expires " + dayText(*manifest.expiresOn) + "\n";
    if (!manifest.nextKey.empty()) text += "key " + manifest.nextKey + "\n";
    for (const auto& [path, file] : manifest.files) {
        text += std::to_string(file.size) + " " + digestHex(file.hash) + "  " + path + "\n";
        if (file.compressed)
            text += "zstd " + std::to_string(file.compressed->size) + " " + digestHex(file.compressed->hash) + "\n";
        for (const ManifestPatch& patch : file.patches)
            text += "patch " + std::to_string(patch.size) + " " + digestHex(patch.hash) + " " + digestHex(patch.base) +
                    "\n";
    }
    return text;
}

// What a client relies on in the variants: none where the format has none, none empty, and each
// patch at a path of its own and from content other than the file's.
void checkVariants(const Manifest& manifest, const ManifestFile& file, const std::string& path) {
    require(manifest.format >= 2 || (!file.compressed && file.patches.empty()));
    if (file.compressed) require(file.compressed->size > 0);
    std::set<std::string> paths;
    for (const ManifestPatch& patch : file.patches) {
        require(patch.size > 0 && patch.base != file.hash);
        require(paths.insert(patchPath(path, patch.base)).second);
        require(!manifestPathFault(patchPath(path, patch.base)).empty());
    }
}

void checkAccepted(std::string_view input, const Manifest& manifest) {
    require(manifest.version > 0);
    // A manifest is lines that all end in LF and hold no CR.
    require(!input.empty() && input.back() == '\n' && input.find('\r') == std::string_view::npos);
    std::size_t names = 0;
    for (const auto& [directory, entries] : manifest.directories) {
        require(directory.empty() || directory.back() == '/');
        names += entries.size();
        if (!directory.empty()) {
            // Each directory below the top is named in the one above it.
            std::string_view inside(directory.data(), directory.size() - 1);
            std::size_t slash = inside.rfind('/');
            std::string parent(slash == std::string_view::npos ? "" : inside.substr(0, slash + 1));
            std::string name(slash == std::string_view::npos ? inside : inside.substr(slash + 1));
            require(manifest.directories.count(parent) == 1);
            require(manifest.directories.at(parent).count(name + "/") == 1);
        }
    }
    for (const auto& [path, file] : manifest.files) {
        require(manifestPathFault(path).empty());
        require(input.find(path) != std::string_view::npos);
        std::size_t slash = path.rfind('/');
        std::string directory = slash == std::string::npos ? "" : path.substr(0, slash + 1);
        require(manifest.directories.count(directory) == 1);
        require(manifest.directories.at(directory).count(path.substr(directory.size())) == 1);
        require(manifest.directories.count(path + "/") == 0);
        checkVariants(manifest, file, path);
    }
    // Every name in a directory is a file or a directory, and nothing else is there.
    require(names == manifest.files.size() + manifest.directories.size() - (manifest.directories.count("") ? 1 : 0));

    ManifestParse again = parseManifest(written(manifest));
    require(again.manifest.has_value());
    require(again.manifest->format == manifest.format);
    require(again.manifest->version == manifest.version && again.manifest->expiresOn == manifest.expiresOn &&
            again.manifest->nextKey == manifest.nextKey);
    require(again.manifest->files.size() == manifest.files.size());
    for (const auto& [path, file] : manifest.files) {
        auto found = again.manifest->files.find(path);
        require(found != again.manifest->files.end());
        require(found->second.size == file.size && found->second.hash == file.hash);
        require(found->second.compressed.has_value() == file.compressed.has_value());
        if (file.compressed)
            require(found->second.compressed->size == file.compressed->size &&
                    found->second.compressed->hash == file.compressed->hash);
        require(found->second.patches.size() == file.patches.size());
        for (std::size_t i = 0; i < file.patches.size(); ++i)
            require(found->second.patches[i].size == file.patches[i].size &&
                    found->second.patches[i].hash == file.patches[i].hash &&
                    found->second.patches[i].base == file.patches[i].base);
    }
    require(again.manifest->directories == manifest.directories);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    ManifestParse parsed = parseManifest(input);
    require(parsed.manifest.has_value() == parsed.problem.empty());
    if (parsed.manifest) {
        checkAccepted(input, *parsed.manifest);
    } else {
        require(parsed.problem.rfind("line ", 0) == 0);
    }
    if (size >= 10) {
        std::optional<std::int64_t> day = parseDay(input.substr(0, 10));
        if (day) require(dayText(*day) == input.substr(0, 10));
    }
    return 0;
}

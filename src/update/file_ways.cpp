#include "update/file_ways.h"

#include <algorithm>

#include "source/url.h"
#include "trust/local_index.h"
#include "update/tree_walk.h"

namespace {

// The URL of `path` (below the top of the tree, "/" between its parts) below `baseUrl`, each part
// encoded as a listed name is.
std::string treeUrl(const std::string& baseUrl, const std::string& path) {
    std::string url = baseUrl;
    std::size_t start = 0;
    for (std::size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', start)) {
        url = childDirectoryUrl(url, path.substr(start, slash - start));
        start = slash + 1;
    }
    return appendName(url, path.substr(start));
}

// The patch of `file` that applies to what the local file holds, if there is one and patches may
// serve.
const ManifestPatch* patchForLocal(LocalIndex* index, platform::FileLayer& files, const std::string& relativePath,
                                   const std::string& path, const ManifestFile& file) {
    if (file.patches.empty() || index == nullptr || file.size > PATCH_SIZE_LIMIT) return nullptr;
    std::optional<std::int64_t> localSize = files.fileSize(path);
    if (!localSize || static_cast<std::uint64_t>(*localSize) > PATCH_SIZE_LIMIT) return nullptr;
    std::optional<FileDigest> content = index->contentOf(relativePath, path);
    if (!content) return nullptr;
    auto found = std::find_if(file.patches.begin(), file.patches.end(),
                              [&](const ManifestPatch& patch) { return patch.base == *content; });
    return found == file.patches.end() ? nullptr : &*found;
}

}  // namespace

std::string wayUrl(const std::string& baseUrl, const ManifestFile& file, const std::string& plainPath,
                   const FileDigest& hash) {
    return treeUrl(baseUrl, file.byObject ? objectPath(hash) : plainPath);
}

std::vector<FileWay> fileWays(LocalIndex* index, platform::FileLayer& files, const std::string& baseUrl,
                              const std::string& fileUrl, const std::string& relativePath, const std::string& path,
                              const ManifestFile& file) {
    std::vector<FileWay> ways;
    if (const ManifestPatch* patch = patchForLocal(index, files, relativePath, path, file))
        ways.push_back({WayKind::Patch, wayUrl(baseUrl, file, patchPath(relativePath, patch->base), patch->hash),
                        patch->size, patch->hash, patch->base, file.hash});
    if (file.compressed)
        ways.push_back({WayKind::Compressed,
                        wayUrl(baseUrl, file, compressedCopyPath(relativePath), file.compressed->hash),
                        file.compressed->size, file.compressed->hash, {}, file.hash});
    // A manifest by hand may name a variant no smaller than the file: the file whole serves better.
    std::erase_if(ways, [&](const FileWay& way) { return way.size >= file.size; });
    std::stable_sort(ways.begin(), ways.end(), [](const FileWay& a, const FileWay& b) { return a.size < b.size; });
    const std::string wholeUrl = file.byObject ? wayUrl(baseUrl, file, relativePath, file.hash) : fileUrl;
    ways.push_back({WayKind::Whole, wholeUrl, file.size, file.hash, {}, file.hash});
    return ways;
}


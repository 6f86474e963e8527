// The ways a signed file may come in a run, cheapest first (update/file_way.h).
#pragma once

#include <string>
#include <vector>

#include "platform/file_layer.h"
#include "trust/manifest.h"
#include "update/file_way.h"

class LocalIndex;

// The URL, below `baseUrl` (the tree's top), of what the manifest names at `plainPath` with the
// digest `hash` (a file, a compressed copy or a patch of `file`): its object when `file` lies by
// object (format 4), else the plain path. Every URL of a signed file's ways is made here.
std::string wayUrl(const std::string& baseUrl, const ManifestFile& file, const std::string& plainPath,
                   const FileDigest& hash);

// The ways to fetch `file`, whose raw copy lies at `fileUrl` (unless it lies by object: see
// wayUrl), over the local file at `path` (from the program directory) known below the top of the
// tree as `relativePath`: cheapest first, the file whole last. A patch only when neither the local nor the signed file is larger than
// PATCH_SIZE_LIMIT, and only the one whose base is what `index` (the run's local index; null:
// none, no patch) says the local file holds (its line trusted while the file's stamp matches,
// else the file hashed now); a way that would cost no less than the file whole is left out. The
// local file is looked at through `files`; the variants' URLs are below `baseUrl`, the tree's top.
// Update thread.
std::vector<FileWay> fileWays(LocalIndex* index, platform::FileLayer& files, const std::string& baseUrl,
                              const std::string& fileUrl, const std::string& relativePath, const std::string& path,
                              const ManifestFile& file);

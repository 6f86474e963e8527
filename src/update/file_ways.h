// The ways a signed file may come in a run, cheapest first (update/file_way.h).
#pragma once

#include <string>
#include <vector>

#include "trust/manifest.h"
#include "update/file_way.h"

class LocalIndex;

// The ways to fetch `file`, whose raw copy lies at `fileUrl`, over the local file `localName`
// (current directory) known below the program directory as `relativePath`: cheapest first, the
// file whole last. A patch only when neither the local nor the signed file is larger than
// PATCH_SIZE_LIMIT, and only the one whose base is what `index` (the run's local index; null:
// none, no patch) says the local file holds (its line trusted while the file's stamp matches,
// else the file hashed now); a way that would cost no less than the file whole is left out. The
// variants' URLs are below `baseUrl`, the tree's top. Update thread.
std::vector<FileWay> fileWays(LocalIndex* index, const std::string& baseUrl, const std::string& fileUrl, const std::string& relativePath,
                              const std::string& localName, const ManifestFile& file);

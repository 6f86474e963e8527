// The ways a signed file may come in a run, cheapest first (update/file_way.h).
#pragma once

#include <string>
#include <vector>

#include "trust/manifest.h"
#include "update/file_way.h"

class Run;

// The ways to fetch `file`, whose raw copy lies at `fileUrl`, over the local file at `path`
// (from the program directory) known below the top of the tree as `relativePath`: cheapest first, the
// file whole last. A patch only when neither the local nor the signed file is larger than
// PATCH_SIZE_LIMIT, and only the one whose base is what the run's local index says the local file
// holds (its line trusted while the file's stamp matches, else the file hashed now); a way that
// would cost no less than the file whole is left out. Update thread.
std::vector<FileWay> fileWays(Run& run, const std::string& fileUrl, const std::string& relativePath,
                              const std::string& path, const ManifestFile& file);

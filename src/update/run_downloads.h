// The synchronisation pass's files as a run fetches them: each one by downloadFile (download.h),
// over its local copy. Update thread.
#pragma once

#include <cstdint>
#include <string>

#include "update/sync_pass.h"

class Run;

class RunDownloads : public FileFetcher {
public:
    // The caller keeps `run` alive for the object's life.
    explicit RunDownloads(Run& run) : run_(run) {}
    void fetchFile(const std::string& url, const std::string& localName, std::int64_t listedSize,
                   const ManifestFile* signedCopy, const std::string& relativePath, const LocalDir& local) override;

private:
    Run& run_;
};

/*
 * Passes each file the pass asks for on to downloadFile, adding the run and keeping no state
 * between files.
 */
#include "update/run_downloads.h"

#include "update/download.h"

void RunDownloads::fetchFile(const std::string& url, const std::string& localName, std::int64_t listedSize,
                             const ManifestFile* signedCopy, const std::string& relativePath,
                             const LocalDir& local) {
    downloadFile(run_, url, localName, listedSize, signedCopy, relativePath, local);
}

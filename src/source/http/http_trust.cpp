#include "source/http/http_trust.h"

#include <utility>

#include "source/ca_bundle.h"

HttpTrust::HttpTrust(std::string caFile, std::string addedCaFile)
    : caFile_(std::move(caFile)), addedCaFile_(std::move(addedCaFile)) {}

void HttpTrust::choose(CURL* handle) {
    chosen_ = true;
    // libcurl's built-in places, whatever the handle was set to since.
    char* builtInFile = nullptr;
    char* builtInDirectory = nullptr;
    curl_easy_getinfo(handle, CURLINFO_CAINFO, &builtInFile);
    curl_easy_getinfo(handle, CURLINFO_CAPATH, &builtInDirectory);
    const std::string systemFile = builtInFile != nullptr ? builtInFile : "";
    const std::string systemDirectory = builtInDirectory != nullptr ? builtInDirectory : "";
    if (caFile_.empty() && isHashedCaDirectory(systemDirectory)) {
        directory_ = systemDirectory;
        if (!addedCaFile_.empty()) {
            // Read now, once: a file changed or removed later in the run changes no handshake. One
            // that cannot be read adds nothing, and the system's CAs still count.
            blob_ = readCaFile(addedCaFile_).pem;
            useBlob_ = !blob_.empty();
        }
        return;
    }
    if (!addedCaFile_.empty()) {
        blob_ = combineCas(caFile_.empty() ? systemFile : caFile_, addedCaFile_).pem;
        useBlob_ = true;
        return;
    }
    file_ = caFile_.empty() ? systemFile : caFile_;
}

void HttpTrust::apply(CURL* handle) {
    if (!chosen_) choose(handle);
    curl_easy_setopt(handle, CURLOPT_CAINFO_BLOB, nullptr);
    if (useBlob_) {
        curl_blob blob{const_cast<char*>(blob_.data()), blob_.size(), CURL_BLOB_COPY};
        curl_easy_setopt(handle, CURLOPT_CAINFO_BLOB, &blob);
    }
    // With the directory the bundle is left out: every certificate of it is in the directory too.
    curl_easy_setopt(handle, CURLOPT_CAINFO, file_.empty() ? nullptr : file_.c_str());
    char* builtInDirectory = nullptr;
    curl_easy_getinfo(handle, CURLINFO_CAPATH, &builtInDirectory);
    curl_easy_setopt(handle, CURLOPT_CAPATH, directory_.empty() ? builtInDirectory : directory_.c_str());
}

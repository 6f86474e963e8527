#include "source/http/http_trust.h"

#include <utility>

#include "source/ca_bundle.h"

TrustChoice chooseTrust(const std::string& caFile, const std::string& addedCaFile, const std::string& systemFile,
                        const std::string& systemDirectory) {
    TrustChoice choice;
    if (caFile.empty() && isHashedCaDirectory(systemDirectory)) {
        choice.directory = systemDirectory;
        if (!addedCaFile.empty()) {
            // Read now, once: a file changed or removed later in the run changes no handshake. One
            // that cannot be read adds nothing, and the system's CAs still count.
            choice.blob = readCaFile(addedCaFile).pem;
            choice.useBlob = !choice.blob.empty();
        }
        return choice;
    }
    if (!addedCaFile.empty()) {
        choice.blob = combineCas(caFile.empty() ? systemFile : caFile, addedCaFile).pem;
        choice.useBlob = true;
        return choice;
    }
    choice.file = caFile.empty() ? systemFile : caFile;
    return choice;
}

HttpTrust::HttpTrust(std::string caFile, std::string addedCaFile)
    : caFile_(std::move(caFile)), addedCaFile_(std::move(addedCaFile)) {}

void HttpTrust::apply(CURL* handle) {
    char* builtInDirectory = nullptr;
    curl_easy_getinfo(handle, CURLINFO_CAPATH, &builtInDirectory);
    if (!chosen_) {
        chosen_ = true;
        // libcurl's built-in places, whatever the handle was set to since.
        char* builtInFile = nullptr;
        curl_easy_getinfo(handle, CURLINFO_CAINFO, &builtInFile);
        choice_ = chooseTrust(caFile_, addedCaFile_, builtInFile != nullptr ? builtInFile : "",
                              builtInDirectory != nullptr ? builtInDirectory : "");
    }
    curl_easy_setopt(handle, CURLOPT_CAINFO_BLOB, nullptr);
    if (choice_.useBlob) {
        curl_blob blob{const_cast<char*>(choice_.blob.data()), choice_.blob.size(), CURL_BLOB_COPY};
        curl_easy_setopt(handle, CURLOPT_CAINFO_BLOB, &blob);
    }
    // With the directory the bundle is left out: every certificate of it is in the directory too.
    curl_easy_setopt(handle, CURLOPT_CAINFO, choice_.file.empty() ? nullptr : choice_.file.c_str());
    curl_easy_setopt(handle, CURLOPT_CAPATH, choice_.directory.empty() ? builtInDirectory : choice_.directory.c_str());
}

#include "source/ca_bundle.h"

#include <cstdio>

#include "platform/platform.h"

namespace {

// The whole of a small text file; false when it cannot be read.
bool readText(const std::string& path, std::string& text) {
    std::FILE* file = platform::openFile(path, "rb");
    if (file == nullptr) return false;
    char block[8192];
    for (std::size_t got = std::fread(block, 1, sizeof block, file); got > 0;
         got = std::fread(block, 1, sizeof block, file))
        text.append(block, got);
    bool failed = std::ferror(file) != 0;
    std::fclose(file);
    return !failed;
}

}  // namespace

bool holdsPemCertificate(const std::string& text) {
    return text.find("-----BEGIN CERTIFICATE-----") != std::string::npos;
}

CaBundle combineCas(const std::string& baseFile, const std::string& addedFile) {
    CaBundle bundle;
    if (baseFile.empty()) {
        bundle.pem = platform::systemRootCertificatesPem();
    } else if (!readText(baseFile, bundle.pem)) {
        bundle.problem = baseFile + ": " + platform::lastErrorText();
    }
    // A file that ends without its line end must not run into the next certificate's first line.
    if (!bundle.pem.empty() && bundle.pem.back() != '\n') bundle.pem += '\n';
    std::string added;
    if (!readText(addedFile, added)) {
        if (bundle.problem.empty()) bundle.problem = addedFile + ": " + platform::lastErrorText();
        return bundle;
    }
    bundle.pem += added;
    return bundle;
}

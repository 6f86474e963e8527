#include "source/ca_bundle.h"

#include <cstdio>
#include <filesystem>
#include <string_view>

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

// "5ad8a5d6.0": eight lower-case hex digits, a dot, a decimal number (".r0" names a revocation
// list, which trusts nothing).
bool isHashName(std::string_view name) {
    if (name.size() < 10 || name[8] != '.') return false;
    for (std::size_t i = 0; i < 8; ++i) {
        char c = name[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    for (std::size_t i = 9; i < name.size(); ++i) {
        if (name[i] < '0' || name[i] > '9') return false;
    }
    return true;
}

}  // namespace

bool isHashedCaDirectory(const std::string& directory) {
    if (directory.empty()) return false;
    std::error_code error;
    std::filesystem::directory_iterator entries(directory, error);
    // The names alone tell: no entry is opened, so this costs one pass over a few hundred names.
    for (const std::filesystem::directory_iterator end; !error && entries != end; entries.increment(error)) {
        if (isHashName(entries->path().filename().string())) return true;
    }
    return false;
}

CaBundle readCaFile(const std::string& file) {
    CaBundle bundle;
    if (!readText(file, bundle.pem)) bundle.problem = file + ": " + platform::lastErrorText();
    return bundle;
}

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

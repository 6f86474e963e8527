/*
 * Reads the manifest and its signature into memory, parses the manifest, hands each file it names
 * to placeObject, and writes the two texts last. A file's path in the release only serves to find
 * its bytes; in the bundle it lies under its digest. The first problem ends the run and comes back
 * in the result with the counts reached so far.
 */
#include "release_bundle.h"

#include <fstream>
#include <sstream>
#include <system_error>

#include "release_objects.h"
#include "trust/manifest.h"
#include "whole_file.h"

namespace fs = std::filesystem;

namespace {

// Goes through char8_t because a narrow string would be read in the system's code page on Windows,
// spoiling names beyond ASCII.
fs::path pathOf(const std::string& utf8) {
    return fs::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string textOf(const fs::path& path) {
    std::u8string text = path.generic_u8string();
    return std::string(text.begin(), text.end());
}

}  // namespace

BundleWritten writeBundle(const fs::path& release, const fs::path& bundle) {
    BundleWritten result;
    std::string text, signature;
    // The plain entry point when the release has one, else the objects' one (--objects-only):
    // the copy is read under the name it was signed as.
    std::error_code present;
    const bool plain = fs::exists(release / MANIFEST_NAME, present);
    const char* name = plain ? MANIFEST_NAME : OBJECTS_MANIFEST_NAME;
    const char* signatureName = plain ? MANIFEST_SIGNATURE_NAME : OBJECTS_MANIFEST_SIGNATURE_NAME;
    result.problem = readWholeFile(release / name, text);
    if (!result.problem.empty()) return result;
    if (readWholeFile(release / signatureName, signature) != "") {
        result.problem = "no " + textOf(release / signatureName) +
                         ": sign the manifest first (minisign -Sm " + textOf(release / name) + ")";
        return result;
    }
    ManifestParse parsed = parseManifest(text);
    if (!parsed.manifest) {
        result.problem = textOf(release / name) + " does not read: " + parsed.problem;
        return result;
    }
    result.version = parsed.manifest->version;
    std::error_code ec;
    fs::create_directories(bundle, ec);
    if (ec) {
        result.problem = "cannot make " + textOf(bundle) + ": " + ec.message();
        return result;
    }
    // The objects first, so that a bundle cut short never names a file it does not hold.
    for (const auto& [path, file] : parsed.manifest->files) {
        ++result.files;
        fs::path source = release / pathOf(objectPath(file.hash));
        // Without an object for this digest the file at its plain path is the source; placeObject
        // hashes a new copy in either case.
        if (!fs::is_regular_file(source, ec)) source = release / pathOf(path);
        bool copied = false;
        result.problem = placeObject(bundle, source, file.hash, file.size, copied);
        if (!result.problem.empty()) {
            result.problem = path + ": " + result.problem;
            return result;
        }
        if (copied) {
            ++result.written;
            result.bytes += file.size;
        } else {
            ++result.present;
        }
    }
    // The text goes out just as it was read, since the signature covers exactly those bytes. If
    // the manifest cannot be written, the signature is not tried.
    result.problem = writeWholeFile(bundle / name, text);
    if (result.problem.empty()) result.problem = writeWholeFile(bundle / signatureName, signature);
    return result;
}

/*
 * Copies release files, their variants and manifests into a store where content is found by its
 * digest, and clears out what is no longer needed. Objects go in through placeObject, which copies
 * to a temporary name, hashes the copy and renames it. keepReleaseManifest records what a release
 * needs; pruneObjects later reads the newest records and the entry points, collects the digests
 * they name and removes the objects outside that set. Nothing is held in memory between calls: the
 * directory is the only state.
 */
#include "release_objects.h"

#include <algorithm>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <system_error>

#include "trust/file_hash.h"
#include "whole_file.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kTemporarySuffix = ".tmp";
constexpr const char* kManifestSuffix = ".txt";

fs::path pathOf(const std::string& utf8) {
    return fs::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string textOf(const fs::path& path) {
    std::u8string text = path.generic_u8string();
    return std::string(text.begin(), text.end());
}

// Every digest `manifest` names: its files' and their variants'.
void addDigests(const Manifest& manifest, std::set<std::string>& needed) {
    for (const auto& [path, file] : manifest.files) {
        needed.insert(digestHex(file.hash));
        if (file.compressed) needed.insert(digestHex(file.compressed->hash));
        for (const ManifestPatch& patch : file.patches) needed.insert(digestHex(patch.hash));
    }
    // The previous release's manifest and signature are objects too (placeFileObject stores such
    // files); without these two digests pruning would remove what this manifest still names.
    if (manifest.previous) {
        needed.insert(digestHex(manifest.previous->manifestHash));
        needed.insert(digestHex(manifest.previous->signatureHash));
    }
}

// The version a kept manifest's name gives ("12.txt": 12), or nothing for another name.
std::optional<std::int64_t> keptVersion(const std::string& name) {
    const std::string suffix = kManifestSuffix;
    // At most 18 digits pass, so stoll cannot overflow 64 bits. A bare ".txt" fails here too, so
    // the digits below are not empty.
    if (name.size() <= suffix.size() || name.size() > suffix.size() + 18 || !name.ends_with(suffix))
        return std::nullopt;
    std::string digits = name.substr(0, name.size() - suffix.size());
    // A leading zero is refused so that each version has one name: "12.txt" gives 12, "012.txt"
    // and "0.txt" give nothing.
    if (digits.find_first_not_of("0123456789") != std::string::npos || digits[0] == '0') return std::nullopt;
    return std::stoll(digits);
}

struct KeptManifests {
    std::map<std::int64_t, fs::path> byVersion;
    std::string problem;
};

// A missing directory gives an empty list and no problem. Files with other names are passed over,
// and the map orders versions as numbers, so 12 comes after 9.
KeptManifests listKeptManifests(const fs::path& top) {
    KeptManifests kept;
    const fs::path dir = top / OBJECT_MANIFESTS_DIR;
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) return kept;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::optional<std::int64_t> version = keptVersion(textOf(it->path().filename()));
        if (version && it->is_regular_file(ec)) kept.byVersion[*version] = it->path();
    }
    if (ec) kept.problem = "cannot read " + textOf(dir) + ": " + ec.message();
    return kept;
}

bool isHexDigits(const std::string& text) {
    return text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

}  // namespace

// `source` need not lie below `top`: writeBundle copies from a release into a bundle this way.
// `copied` turns true only after the rename, which tells a new object from one already there, as
// both return "".
std::string placeObject(const fs::path& top, const fs::path& source, const FileDigest& digest, std::uint64_t size,
                        bool& copied) {
    copied = false;
    const fs::path target = top / pathOf(objectPath(digest));
    std::error_code ec;
    // The size is enough here because an object gets its final name only after its hash matched. A
    // file of another size is copied again and replaced.
    if (fs::is_regular_file(target, ec) && fs::file_size(target, ec) == size && !ec) return "";
    fs::create_directories(target.parent_path(), ec);
    if (ec) return "cannot make " + textOf(target.parent_path()) + ": " + ec.message();
    fs::path temporary = target;
    temporary += kTemporarySuffix;
    fs::copy_file(source, temporary, fs::copy_options::overwrite_existing, ec);
    if (ec) return "cannot copy " + textOf(source) + " to " + textOf(temporary) + ": " + ec.message();
    std::uint64_t copiedSize = 0;
    std::string error;
    std::optional<FileDigest> got = hashFile(textOf(temporary), copiedSize, error);
    // The copy is hashed rather than the source, so a source that changed after its digest was
    // taken, or during the copy, is caught. An unreadable copy gives hashFile's error instead.
    if (!got || *got != digest || copiedSize != size) {
        fs::remove(temporary, ec);
        return got ? textOf(source) + " changed while it was copied" : error;
    }
    fs::rename(temporary, target, ec);
    if (ec) return "cannot rename " + textOf(temporary) + ": " + ec.message();
    copied = true;
    return "";
}

bool isObjectStoreName(const std::string& path) {
    const std::string objects = std::string(OBJECTS_DIR_NAME) + "/";
    const std::string manifests = std::string(OBJECT_MANIFESTS_DIR) + "/";
    std::string name = path;
    if (name.ends_with(kTemporarySuffix)) name.resize(name.size() - std::string(kTemporarySuffix).size());
    // Kept manifests lie below the objects' directory too, so they are decided first; the rule for
    // objects would refuse them.
    if (name.rfind(manifests, 0) == 0) return keptVersion(name.substr(manifests.size())).has_value();
    if (name.rfind(objects, 0) != 0) return false;
    // What is left must have 67 characters. "ab/ab" followed by 62 more lower-case hexadecimal
    // digits passes; "ab/cd" followed by 62 does not.
    std::string rest = name.substr(objects.size());
    // The directory is the object's first two digits.
    return rest.size() == 3 + 64 && rest[2] == '/' && isHexDigits(rest.substr(3)) &&
           rest.compare(0, 2, rest, 3, 2) == 0;
}

ObjectsWritten writeReleaseObjects(const fs::path& top, const std::vector<ReleaseFile>& files,
                                   const std::map<std::string, ManifestFile>& variants) {
    ObjectsWritten result;
    // Places one source and counts it as written or present. A false result means result.problem
    // holds the reason, the failed copy is counted as neither, and the caller returns at once.
    auto place = [&](const std::string& source, const FileDigest& digest, std::uint64_t size) {
        bool copied = false;
        result.problem = placeObject(top, top / pathOf(source), digest, size, copied);
        if (copied) {
            ++result.written;
            result.bytes += size;
        } else if (result.problem.empty()) {
            ++result.present;
        }
        return result.problem.empty();
    };
    for (const ReleaseFile& file : files) {
        if (!place(file.path, file.hash, file.size)) return result;
        auto found = variants.find(file.path);
        if (found == variants.end()) continue;
        const ManifestFile& ways = found->second;
        if (ways.compressed && !place(compressedCopyPath(file.path), ways.compressed->hash, ways.compressed->size))
            return result;
        for (const ManifestPatch& patch : ways.patches)
            if (!place(patchPath(file.path, patch.base), patch.hash, patch.size)) return result;
    }
    return result;
}

std::string placeFileObject(const fs::path& top, const fs::path& source, FileDigest& digest) {
    std::uint64_t size = 0;
    std::string error;
    // This digest is taken before the copy, and placeObject checks a new copy against it. The
    // caller's `digest` is set even when placing the object then fails.
    std::optional<FileDigest> got = hashFile(textOf(source), size, error);
    if (!got) return error;
    digest = *got;
    bool copied = false;
    return placeObject(top, source, digest, size, copied);
}

std::string keepReleaseManifest(const fs::path& top, std::int64_t version, const std::string& text) {
    const fs::path dir = top / OBJECT_MANIFESTS_DIR;
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return "cannot make " + textOf(dir) + ": " + ec.message();
    return writeWholeFile(dir / (std::to_string(version) + kManifestSuffix), text);
}

// Works in three stages: collect the digests still needed, remove the other objects, then remove
// the older manifests. A failure returns at once with the counts so far.
ObjectsPruned pruneObjects(const fs::path& top, int keep) {
    ObjectsPruned result;
    KeptManifests kept = listKeptManifests(top);
    if (!kept.problem.empty()) {
        result.problem = kept.problem;
        return result;
    }
    // Read all that is kept before anything goes: what cannot be read may need any object.
    std::set<std::string> needed;
    std::vector<fs::path> older;
    int taken = 0;
    // Walks from the highest version down: with `keep` 2 and versions 5, 9 and 12, the manifests
    // of 12 and 9 are read and that of 5 goes to `older` unread.
    for (auto it = kept.byVersion.rbegin(); it != kept.byVersion.rend(); ++it) {
        if (taken == keep) {
            older.push_back(it->second);
            continue;
        }
        ++taken;
        result.kept.push_back(it->first);
        std::string text;
        result.problem = readWholeFile(it->second, text);
        if (!result.problem.empty()) return result;
        ManifestParse parsed = parseManifest(text);
        if (!parsed.manifest) {
            result.problem = textOf(it->second) + ": " + parsed.problem;
            return result;
        }
        addDigests(*parsed.manifest, needed);
    }
    // An entry point may name a release the tool did not keep (one written before objects were).
    std::error_code ec;
    for (const char* entry : {MANIFEST_NAME, OBJECTS_MANIFEST_NAME}) {
        if (!fs::exists(top / entry, ec)) continue;
        std::string text;
        result.problem = readWholeFile(top / entry, text);
        if (!result.problem.empty()) return result;
        ManifestParse parsed = parseManifest(text);
        if (!parsed.manifest) {
            result.problem = textOf(top / entry) + ": " + parsed.problem;
            return result;
        }
        addDigests(*parsed.manifest, needed);
    }
    const fs::path objects = top / OBJECTS_DIR_NAME;
    std::vector<fs::path> shelves;
    for (fs::directory_iterator it(objects, ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = textOf(it->path().filename());
        if (name.size() == 2 && isHexDigits(name) && it->is_directory()) shelves.push_back(it->path());
    }
    if (ec) {
        result.problem = "cannot read " + textOf(objects) + ": " + ec.message();
        return result;
    }
    for (const fs::path& shelf : shelves) {
        // Collected first and removed after the listing, since it is unspecified whether a
        // directory iterator notices entries removed meanwhile.
        std::vector<fs::path> gone;
        for (fs::directory_iterator it(shelf, ec), end; !ec && it != end; it.increment(ec)) {
            std::string name = textOf(it->path().filename());
            const bool object = name.size() == 64 && isHexDigits(name);
            // Temporaries go whatever digest they were meant for, so no other run may be placing
            // objects meanwhile.
            const bool leftover = name.ends_with(kTemporarySuffix);
            if ((object && needed.count(name) == 0) || leftover) gone.push_back(it->path());
        }
        for (const fs::path& path : gone) {
            std::error_code sizeError;
            std::uint64_t size = fs::file_size(path, sizeError);
            // remove gives false without an error when the file is already gone; that is neither
            // counted nor a problem.
            if (fs::remove(path, ec)) {
                ++result.removed;
                result.bytes += sizeError ? 0 : size;
            } else if (ec) {
                result.problem = "cannot remove " + textOf(path) + ": " + ec.message();
                return result;
            }
        }
        if (fs::is_empty(shelf, ec)) fs::remove(shelf, ec);
    }
    // These go last, so a stop while objects are being removed leaves the older manifests in
    // place.
    for (const fs::path& path : older) {
        if (!fs::remove(path, ec) && ec) {
            result.problem = "cannot remove " + textOf(path) + ": " + ec.message();
            return result;
        }
        ++result.manifestsRemoved;
    }
    return result;
}

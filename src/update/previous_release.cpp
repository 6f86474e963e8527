/*
 * Saves the contents a switch is about to replace or remove, and can put them back from a text
 * list. keepPreviousRelease() stores contents as objects named by their hash and writes the list
 * only when no object failed to be stored; objects it no longer names go last. putBackKept() reads
 * that list and copies objects back or removes files. Two marker files carry state between runs:
 * markRestored() makes both, the next successful keeping removes one, and unpinPrevious() the
 * other.
 */
#include "update/previous_release.h"

#include <filesystem>
#include <map>
#include <set>

#include "base/debug_log.h"
#include "base/log_texts.h"
#include "base/program_dir.h"
#include "platform/platform.h"
#include "trust/file_hash.h"
#include "trust/local_index.h"
#include "trust/manifest.h"

namespace {

const std::string& kObjects = PREVIOUS_OBJECTS;
const std::string& kList = PREVIOUS_LIST;
const std::string kRestored = std::string(PREVIOUS_RELEASE_DIR) + "/restored";
const std::string kPinned = std::string(PREVIOUS_RELEASE_DIR) + "/pinned";
const std::string& kManifest = PREVIOUS_MANIFEST;
const std::string& kSignature = PREVIOUS_SIGNATURE;
constexpr const char* kListHeader = PREVIOUS_LIST_HEADER;
constexpr std::size_t kCopyBlock = 256 * 1024;

// Copies `from` to `to` through a temporary beside it. "" or why not.
std::string copyFile(const std::string& from, const std::string& to) {
    std::FILE* in = platform::openFile(from, "rb");
    if (in == nullptr) return "open(" + from + "): " + platform::lastErrorText();
    platform::PendingFile file;
    std::string error = platform::beginReplacement(to, file);
    std::string block(kCopyBlock, '\0');
    for (std::size_t n; error.empty() && (n = std::fread(block.data(), 1, block.size(), in)) > 0;)
        error = platform::appendToReplacement(file, block.data(), n);
    // fread returns 0 for a read error as well as at the end; without this check a copy cut short
    // would be finished as if whole.
    if (error.empty() && std::ferror(in) != 0) error = "read(" + from + "): " + platform::lastErrorText();
    std::fclose(in);
    if (!error.empty()) {
        platform::abandonReplacement(file);
        return error;
    }
    return platform::finishReplacement(file);
}

// The content of the file at `path`, as the index knows it or hashed now; `regular` says whether
// a regular file is there (fileSize answers nothing for a link or a directory).
std::optional<FileDigest> contentOf(const std::string& path, LocalIndex* index, std::uint64_t& size, bool& regular) {
    std::optional<std::int64_t> bytes = platform::fileSize(path);
    regular = bytes.has_value();
    if (!bytes) return std::nullopt;
    size = static_cast<std::uint64_t>(*bytes);
    if (index != nullptr) return index->contentOf(path, path);
    std::string error;
    return hashFile(path, size, error);
}

// Keeps `path`'s content as an object: a second name of the file, or a copy. "" or why not.
std::string keepObject(const std::string& path, const std::string& hex) {
    const std::string object = kObjects + hex;
    // The name is the content's hash, so an object already there serves a second file with the
    // same content.
    if (platform::fileSize(object)) return "";
    // The second name still reaches the old content after the switch, because a rename over `path`
    // replaces the name and does not write into the file.
    if (platform::linkFile(path, object)) return "";
    return copyFile(path, object);
}

// The kept manifest of the release before, or its absence, as the store's copy.
void keepManifestFile(const char* name, const std::string& kept) {
    std::optional<std::string> text = readWholeFile(name);
    // With no manifest now, one kept earlier would belong to another release, so it goes.
    if (!text) {
        (void)platform::removeFile(kept);
        return;
    }
    (void)platform::replaceFile(kept, text->data(), text->size());
}

// Removes the objects `list` no longer names.
void dropUnnamedObjects(const std::set<std::string>& named) {
    std::error_code error;
    // Names are gathered first and removed afterwards, so that the directory does not change under
    // the iterator.
    std::vector<std::string> unnamed;
    for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(kObjects), error)) {
        std::string name = entry.path().filename().string();
        // Only names as long as a hash in hex are candidates; anything else in the directory
        // stays.
        if (named.count(name) == 0 && name.size() == 64) unnamed.push_back(name);
    }
    for (const std::string& name : unnamed) (void)platform::removeFile(kObjects + name);
}

}  // namespace

std::optional<std::string> readWholeFile(const std::string& path) {
    std::FILE* in = platform::openFile(path, "rb");
    if (in == nullptr) return std::nullopt;
    std::string text;
    char block[8192];
    for (std::size_t n; (n = std::fread(block, 1, sizeof block, in)) > 0;) text.append(block, n);
    bool failed = std::ferror(in) != 0;
    std::fclose(in);
    if (failed) return std::nullopt;
    return text;
}

std::vector<std::string> putBackKept(const std::vector<std::string>& paths) {
    std::vector<std::string> failed;
    std::optional<std::string> text = readWholeFile(kList);
    std::map<std::string, std::string> kept;  // path -> object, "" for a file the switch made
    // A missing list or another header leaves the map empty, so every path asked for is reported
    // as not kept.
    if (text && text->rfind(kListHeader, 0) == 0) {
        std::size_t start = std::string(kListHeader).size();
        for (std::size_t end; (end = text->find('\n', start)) != std::string::npos; start = end + 1) {
            std::string line = text->substr(start, end - start);
            if (line.rfind("n ", 0) == 0) kept[line.substr(2)] = "";
            // The hash fills positions 2 to 65 and a space position 66, so the path starts at 67;
            // a shorter line names no path and is skipped.
            if (line.rfind("r ", 0) == 0 && line.size() > 67) kept[line.substr(67)] = line.substr(2, 64);
        }
    }
    for (const std::string& path : paths) {
        auto found = kept.find(path);
        if (found == kept.end()) {
            failed.push_back(path + ": nothing is kept of it");
        } else if (found->second.empty()) {
            // A file that is already gone counts as put back, so repeating the call does not fail
            // on it.
            if (platform::fileSize(path) && !platform::removeFile(path))
                failed.push_back(path + ": " + platform::lastErrorText());
        } else {
            // Copied rather than linked, so later writes to the file do not reach the object.
            std::string error = copyFile(kObjects + found->second, path);
            if (!error.empty()) failed.push_back(path + ": " + error);
        }
    }
    return failed;
}

bool restoredAlready() {
    // The marker is an empty file, so the test is whether there is a size, not what it is.
    return platform::fileSize(kRestored).has_value();
}

void markRestored() {
    (void)platform::replaceFile(kRestored, "", 0);
    (void)platform::replaceFile(kPinned, "", 0);
}

std::string megabytesText(std::uint64_t bytes) {
    // Adding half a MiB before the shift rounds to the nearest tenth: 100000 bytes give (1000000 +
    // 524288) >> 20 = 1, so "0.1 MB", where the shift alone would give 0.
    std::uint64_t tenths = (bytes * 10 + (1 << 19)) >> 20;
    return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " MB";
}

KeptPrevious keepPreviousRelease(const std::vector<std::string>& replaced, const std::vector<std::string>& removed,
                                 LocalIndex* index) {
    KeptPrevious kept;
    if (!platform::makeDir(PREVIOUS_RELEASE_DIR) || !platform::makeDir(kObjects.substr(0, kObjects.size() - 1))) {
        kept.problem = "cannot make " + kObjects + ": " + platform::lastErrorText();
        return kept;
    }
    std::string list = kListHeader;
    // Keyed by hash, so two files of equal content give two "r" lines and raise kept.files by 2,
    // but add their size to kept.bytes once.
    std::map<std::string, std::uint64_t> objects;
    auto keep = [&](const std::string& path, bool mayBeNew) {
        std::uint64_t size = 0;
        bool regular = false;
        std::optional<FileDigest> digest = contentOf(path, index, size, regular);
        if (!digest) {
            // Neither a regular file nor a link at a path the switch fills means that the switch
            // makes it. Paths in `removed` get no such line.
            if (mayBeNew && !regular && !platform::isLink(path)) list += "n " + path + "\n";
            return;
        }
        std::string hex = digestHex(*digest);
        std::string error = keepObject(path, hex);
        if (!error.empty()) {
            if (kept.problem.empty()) kept.problem = path + ": " + error;
            return;
        }
        objects[hex] = size;
        list += "r " + hex + " " + path + "\n";
        ++kept.files;
    };
    for (const std::string& path : replaced) keep(path, true);
    for (const std::string& path : removed) keep(path, false);
    if (!kept.problem.empty()) {
        // The list of an earlier switch would now put back a release older than the one before.
        (void)platform::removeFile(kList);
        return kept;
    }
    keepManifestFile(MANIFEST_NAME, kManifest);
    keepManifestFile(MANIFEST_SIGNATURE_NAME, kSignature);
    // The list is written after its objects are stored and before unnamed ones are dropped, so a
    // crash in between leaves spare objects rather than a list naming lost ones.
    std::string error = platform::replaceFile(kList, list.data(), list.size());
    if (!error.empty()) {
        (void)platform::removeFile(kList);
        kept.problem = "cannot write " + kList + ": " + error;
        return kept;
    }
    (void)platform::removeFile(kRestored);
    std::set<std::string> named;
    for (const auto& [hex, size] : objects) {
        named.insert(hex);
        kept.bytes += size;
    }
    dropUnnamedObjects(named);
    return kept;
}

bool pinnedToPrevious() {
    return platform::fileSize(kPinned).has_value();
}

void unpinPrevious() {
    (void)platform::removeFile(kPinned);
}

/*
 * Finds objects and manifests in local directories and reads them block by block through a
 * FileLayer. The constructor sifts the given directories once, and objectOf() then searches only
 * those that were present, in the order given. The two free functions do not use that list: their
 * caller names the directory or the path. File names are appended to a directory as it stands, so
 * it has to end in its separator.
 */
#include "update/local_copies.h"

#include <vector>

#include "base/debug_log.h"
#include "base/log_texts.h"
#include "source/transfer.h"
#include "trust/manifest.h"
#include "trust/signature.h"

namespace {

// A block read from a copy: large enough that a slow share is asked rarely, small enough that a
// stop is seen at once.
constexpr std::size_t kBlockBytes = 256 * 1024;

// `dir` without its final separator, as a directory is looked at; a root keeps it.
std::string directoryItself(const std::string& dir) {
    // "C:\" stays whole because "C:" alone means the current directory on that drive; "/srv/copy/"
    // becomes "/srv/copy".
    if (dir.size() <= 1 || (dir.size() == 3 && dir[1] == ':')) return dir;
    return dir.substr(0, dir.size() - 1);
}

// The file `path` whole into `text`, refused past `limit` bytes; "" or why not.
std::string readWhole(platform::FileLayer& files, const std::string& path, std::uint64_t limit, std::string& text) {
    std::optional<std::int64_t> size = files.fileSize(path);
    if (!size) return path + " is not there";
    if (static_cast<std::uint64_t>(*size) > limit)
        return path + " is larger than " + std::to_string(limit) + " bytes";
    std::unique_ptr<platform::ReadOnlyFile> file = files.openForReading(path);
    if (file == nullptr || !file->isOpen()) return "cannot open " + path + ": " + platform::lastErrorText();
    text.clear();
    std::vector<char> block(kBlockBytes);
    for (;;) {
        std::int64_t got = file->read(block.data(), block.size());
        if (got < 0) return "cannot read " + path + ": " + platform::lastErrorText();
        if (got == 0) return "";
        text.append(block.data(), static_cast<std::size_t>(got));
        // The file can grow after its size was asked for, so the limit is checked again here;
        // `text` passes it by one block at most.
        if (text.size() > limit) return path + " is larger than " + std::to_string(limit) + " bytes";
    }
}

}  // namespace

LocalCopies::LocalCopies(const std::vector<std::string>& dirs, platform::FileLayer& files) : files_(files) {
    for (const std::string& dir : dirs) {
        if (files_.isDirectory(directoryItself(dir)))
            present_.push_back(dir);
        else
            logStep(step::downloadThread, "the local copy " + dir + " is not there; going on without it");
    }
}

std::optional<LocalCopies::Object> LocalCopies::objectOf(const FileDigest& hash, std::uint64_t size) const {
    for (const std::string& dir : present_) {
        std::string path = dir + objectPath(hash);
        std::optional<std::int64_t> found = files_.fileSize(path);
        // Only the size is compared, nothing is hashed here; a copy of another size is passed over
        // and the next directory is tried.
        if (found && static_cast<std::uint64_t>(*found) == size) return Object{dir, path};
    }
    return std::nullopt;
}

LocalManifest readLocalManifest(const std::string& dir, platform::FileLayer& files, bool signatureNeeded) {
    LocalManifest read;
    // A bundle of a release published by objects only holds the objects' entry point alone.
    const bool plain = files.fileSize(dir + MANIFEST_NAME).has_value() || !files.fileSize(dir + OBJECTS_MANIFEST_NAME);
    // With neither manifest there, the plain name is taken, so the problem reported names that
    // one.
    read.name = plain ? MANIFEST_NAME : OBJECTS_MANIFEST_NAME;
    read.url = dir + read.name;
    read.problem = readWhole(files, read.url, LISTING_LIMIT, read.text);
    // When only the signature fails to read, `text` stays filled, so `problem` decides whether the
    // result is usable.
    if (!read.problem.empty() || !signatureNeeded) return read;
    read.problem = readWhole(files, dir + (plain ? MANIFEST_SIGNATURE_NAME : OBJECTS_MANIFEST_SIGNATURE_NAME),
                             SIGNATURE_FILE_LIMIT, read.signature);
    return read;
}

std::string readIntoSink(platform::FileLayer& files, const std::string& path, TransferSink& sink,
                         const StopFlag& stop) {
    std::unique_ptr<platform::ReadOnlyFile> file = files.openForReading(path);
    if (file == nullptr || !file->isOpen()) return "cannot open " + path + ": " + platform::lastErrorText();
    std::vector<char> block(kBlockBytes);
    while (!stop.requested()) {
        std::int64_t got = file->read(block.data(), block.size());
        if (got < 0) return "cannot read " + path + ": " + platform::lastErrorText();
        if (got == 0) return "";
        if (!sink.write(block.data(), static_cast<std::size_t>(got))) return sink.refusal();
    }
    // A stop gives "" just as a complete read does; the caller tells them apart by asking `stop`.
    return "";
}

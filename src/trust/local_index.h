// What the program directory knows of its own files' contents, so that a run need not hash the
// whole tree to see which files already hold what the signed manifest records. One line a file:
// the file's stamp (size, times of its last write and last change, device and file number) and
// the hash of its content when it had that stamp:
//
//   upd-index 1
//   6 1797604350123456789 1797604350123456789 2049 1311862 93becc6e98...b783  readme.txt
//
// A file whose stamp still matches its line is taken to hold that content; any other is hashed
// again, streamed. The index is the program's own ("upd-index.txt", never written from the remote
// tree); a lost or damaged one costs one full hash of the tree, nothing else. Update thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/platform.h"
#include "trust/file_hash.h"
#include "trust/manifest.h"

struct IndexEntry {
    platform::FileStamp stamp;
    FileDigest hash{};
    bool operator==(const IndexEntry&) const = default;
};

// By path below the program directory.
using IndexEntries = std::map<std::string, IndexEntry>;

// The index's text for `entries`, and back: nothing when any line is not exactly of the form
// above. Pure functions.
std::string indexText(const IndexEntries& entries);
std::optional<IndexEntries> parseIndex(std::string_view text);

class LocalIndex {
public:
    // Reads the index kept at `path`. A missing or malformed index is an empty one.
    explicit LocalIndex(std::string path);

    // The content hash of the file at `localName` (a path from the program directory), known
    // below the top of the tree as `relativePath`: the index's when the file's stamp still matches, else hashed
    // now and noted. Nothing when the file is missing, not a regular file, or changed while it was
    // hashed.
    std::optional<FileDigest> contentOf(const std::string& relativePath, const std::string& localName);

    // Notes that the file at `localName` (from the program directory), known as `relativePath`,
    // now holds content with
    // `hash`, as it was just written and checked.
    void record(const std::string& relativePath, const std::string& localName, const FileDigest& hash);

    // Drops what the index knows of `relativePath`, so that its file is hashed again when asked.
    void forget(const std::string& relativePath) { changed_ = entries_.erase(relativePath) != 0 || changed_; }

    // Writes the index when anything changed, with the lines of the paths `keep` says are still
    // wanted; each write replaces the file whole. "" or why it could not be written.
    std::string save(const std::function<bool(const std::string&)>& keep);

    // What the index holds now, by path below the top of the tree.
    const IndexEntries& entries() const { return entries_; }

    // How many files were hashed since the index was read.
    long filesHashed() const { return filesHashed_; }

private:
    std::string path_;
    IndexEntries entries_;
    bool changed_ = false;
    long filesHashed_ = 0;
};

/*
 * Remembers file hashes between runs, so that a file is read again only when its stamp no longer
 * matches. The constructor loads the index, contentOf() answers from it or hashes the file,
 * record() takes a hash the caller already has, and save() prunes and writes the result. They
 * share entries_ and the changed_ flag, which decides whether save() writes at all. Parsing is all
 * or nothing: one bad line empties the index, and the hashes are then worked out anew.
 */
#include "trust/local_index.h"

#include <cstdio>
#include <limits>

#include "base/text.h"
namespace {

constexpr std::string_view kFirstLine = "upd-index 1";
// An index far larger than any real tree's is not this program's; it is dropped unread.
constexpr std::size_t kMaxIndexBytes = 256 * 1024 * 1024;

// The number before the next space of `rest`, taken off with the space. Only what this program
// writes: digits with no leading zero, a sign only for times before 1970.
std::optional<std::string_view> takeField(std::string_view& rest) {
    std::size_t space = rest.find(' ');
    // A field must be followed by a space, so a line that ends early is refused here.
    if (space == std::string_view::npos) return std::nullopt;
    std::string_view field = rest.substr(0, space);
    rest.remove_prefix(space + 1);
    return field;
}

bool takeNumber(std::string_view& rest, std::uint64_t& value) {
    std::optional<std::string_view> field = takeField(rest);
    std::optional<std::uint64_t> number;
    if (field) number = text::parseDecimal(*field, std::numeric_limits<std::uint64_t>::max(), text::LeadingZeros::Refused);
    if (!number) return false;
    value = *number;
    return true;
}

bool takeNumber(std::string_view& rest, std::int64_t& value) {
    std::optional<std::string_view> field = takeField(rest);
    std::optional<std::int64_t> number;
    if (field) number = text::parseSignedDecimal(*field);
    if (!number) return false;
    value = *number;
    return true;
}

bool parseLine(std::string_view line, std::string& path, IndexEntry& entry) {
    platform::FileStamp& s = entry.stamp;
    // The order has to match what indexText() writes. Each call shortens `line`, a copy of the
    // caller's view, so the hash stands at its front afterwards.
    if (!takeNumber(line, s.size) || !takeNumber(line, s.modifiedNs) || !takeNumber(line, s.changedNs) ||
        !takeNumber(line, s.device) || !takeNumber(line, s.file))
        return false;
    // The first double space ends the hash, which holds no spaces itself; later ones belong to the
    // path, so "<hash>  a  b.txt" gives "a  b.txt".
    std::size_t gap = line.find("  ");
    if (gap == std::string_view::npos || !parseDigestHex(line.substr(0, gap), entry.hash)) return false;
    path.assign(line.substr(gap + 2));
    return !path.empty();
}

std::string readWhole(const std::string& path) {
    std::string text;
    std::FILE* file = platform::openFile(path, "rb");
    // Empty text lacks the first line, so parseIndex() refuses it and the index starts empty.
    if (file == nullptr) return text;
    char block[64 * 1024];
    for (;;) {
        std::size_t got = std::fread(block, 1, sizeof block, file);
        text.append(block, got);
        // A short read is the end of the file or an error. Checking the size in each pass keeps an
        // oversized file from being loaded much beyond the limit.
        if (got < sizeof block || text.size() > kMaxIndexBytes) break;
    }
    std::fclose(file);
    return text.size() > kMaxIndexBytes ? std::string() : text;
}

}  // namespace

std::string indexText(const IndexEntries& entries) {
    std::string text(kFirstLine);
    text += '\n';
    for (const auto& [path, entry] : entries) {
        const platform::FileStamp& s = entry.stamp;
        text += std::to_string(s.size) + ' ' + std::to_string(s.modifiedNs) + ' ' + std::to_string(s.changedNs) + ' ' +
                std::to_string(s.device) + ' ' + std::to_string(s.file) + ' ' + digestHex(entry.hash) + "  " + path +
                '\n';
    }
    return text;
}

std::optional<IndexEntries> parseIndex(std::string_view text) {
    std::optional<text::Line> first = text::takeLine(text);
    if (!first || !first->ended || first->text != kFirstLine) return std::nullopt;
    IndexEntries entries;
    while (std::optional<text::Line> line = text::takeLine(text)) {
        std::string path;
        IndexEntry entry;
        // emplace() does not insert a path seen before, so a duplicate rejects the index instead
        // of letting one of two hashes win.
        if (!line->ended || !parseLine(line->text, path, entry) || !entries.emplace(path, entry).second)
            return std::nullopt;
    }
    return entries;
}

LocalIndex::LocalIndex(std::string path) : path_(std::move(path)) {
    std::optional<IndexEntries> read = parseIndex(readWhole(path_));
    if (read) entries_ = std::move(*read);
}

std::optional<FileDigest> LocalIndex::contentOf(const std::string& relativePath, const std::string& localName) {
    std::optional<platform::FileStamp> before = platform::fileStamp(localName);
    if (!before) return std::nullopt;
    auto known = entries_.find(relativePath);
    // The file is not opened here: an equal stamp is taken as proof of equal content.
    if (known != entries_.end() && known->second.stamp == *before) return known->second.hash;
    std::uint64_t size = 0;
    std::string error;
    std::optional<FileDigest> hash = hashFile(localName, size, error);
    // Counts attempts, including those whose result is thrown away below.
    ++filesHashed_;
    // A file written while it was read holds neither content for sure.
    std::optional<platform::FileStamp> after = platform::fileStamp(localName);
    // The stamps must agree on both sides of the read, and the bytes read must match the stamped
    // size. On failure an older entry stays, but its stamp already differed from the file's.
    if (!hash || !after || *after != *before || size != before->size) return std::nullopt;
    entries_[relativePath] = {*after, *hash};
    changed_ = true;
    return hash;
}

// The hash is taken on the caller's word and tied to the stamp the file has now, so this has to be
// called after the last write to the file.
void LocalIndex::record(const std::string& relativePath, const std::string& localName, const FileDigest& hash) {
    std::optional<platform::FileStamp> stamp = platform::fileStamp(localName);
    if (!stamp) {
        changed_ = changed_ || entries_.erase(relativePath) != 0;
        return;
    }
    entries_[relativePath] = {*stamp, hash};
    changed_ = true;
}

std::string LocalIndex::save(const std::function<bool(const std::string&)>& keep) {
    for (auto entry = entries_.begin(); entry != entries_.end();) {
        if (keep(entry->first)) {
            ++entry;
        } else {
            // erase() returns the entry after the removed one; advancing the erased iterator would
            // be undefined.
            entry = entries_.erase(entry);
            changed_ = true;
        }
    }
    if (!changed_) return "";
    std::string text = indexText(entries_);
    std::string error = platform::replaceFile(path_, text.data(), text.size());
    // After a failed write the flag stays set, so a later save() tries again even if nothing else
    // has changed.
    if (error.empty()) changed_ = false;
    return error;
}

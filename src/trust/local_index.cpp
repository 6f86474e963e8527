/*
 * Remembers the content hash of local files between runs, so that a file is read again only when
 * its stamp no longer matches. Construction loads the entries, lookups answer from them or hash
 * the file and add the result, and callers that already know a hash can record it. Saving writes
 * the entries back only if something changed. An index that is missing or malformed counts as
 * empty, which costs hashing but gives no wrong answer.
 */
#include "trust/local_index.h"

#include <charconv>
#include <cstdio>
#include <system_error>

namespace {

constexpr std::string_view kFirstLine = "upd-index 1";
// An index far larger than any real tree's is not this program's; it is dropped unread.
constexpr std::size_t kMaxIndexBytes = 256 * 1024 * 1024;

// Takes the number before the next space and shortens `rest` only on success. "0" and "-5" pass
// for a signed type, "007" does not; from_chars refuses a minus for an unsigned type and a value
// out of range.
template <typename Number>
bool takeNumber(std::string_view& rest, Number& value) {
    std::size_t space = rest.find(' ');
    if (space == std::string_view::npos || space == 0) return false;
    std::string_view text = rest.substr(0, space);
    // Only what this program writes: digits, a sign for times before 1970, no leading zeros.
    bool negative = text[0] == '-';
    std::string_view digits = negative ? text.substr(1) : text;
    if (digits.empty() || (digits.size() > 1 && digits[0] == '0')) return false;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return false;
    rest.remove_prefix(space + 1);
    return true;
}

bool parseLine(std::string_view line, std::string& path, IndexEntry& entry) {
    platform::FileStamp& s = entry.stamp;
    if (!takeNumber(line, s.size) || !takeNumber(line, s.modifiedNs) || !takeNumber(line, s.changedNs) ||
        !takeNumber(line, s.device) || !takeNumber(line, s.file))
        return false;
    // The first double space ends the hash, and all after it is the path, so a path may itself
    // hold spaces: "my  file.txt" comes back whole.
    std::size_t gap = line.find("  ");
    if (gap == std::string_view::npos || !parseDigestHex(line.substr(0, gap), entry.hash)) return false;
    path.assign(line.substr(gap + 2));
    return !path.empty();
}

std::string readWhole(const std::string& path) {
    std::string text;
    std::FILE* file = platform::openFile(path, "rb");
    if (file == nullptr) return text;
    char block[64 * 1024];
    for (;;) {
        std::size_t got = std::fread(block, 1, sizeof block, file);
        text.append(block, got);
        // A short block means the end of the file or a read error. Text cut in the middle of a
        // line is refused by parseIndex; a cut between lines only loses the entries after it.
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
        // The order of the fields must stay that of parseLine, as in "5 100 200 1 42 <hash>
        // a/b.txt".
        text += std::to_string(s.size) + ' ' + std::to_string(s.modifiedNs) + ' ' + std::to_string(s.changedNs) + ' ' +
                std::to_string(s.device) + ' ' + std::to_string(s.file) + ' ' + digestHex(entry.hash) + "  " + path +
                '\n';
    }
    return text;
}

std::optional<IndexEntries> parseIndex(std::string_view text) {
    std::size_t end = text.find('\n');
    if (end == std::string_view::npos || text.substr(0, end) != kFirstLine) return std::nullopt;
    text.remove_prefix(end + 1);
    IndexEntries entries;
    while (!text.empty()) {
        end = text.find('\n');
        if (end == std::string_view::npos) return std::nullopt;
        std::string path;
        IndexEntry entry;
        // A path listed twice discards the whole index, as a bad line does, since neither entry
        // can be preferred.
        if (!parseLine(text.substr(0, end), path, entry) || !entries.emplace(path, entry).second) return std::nullopt;
        text.remove_prefix(end + 1);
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
    // An equal stamp stands for equal content, so the file is not opened.
    if (known != entries_.end() && known->second.stamp == *before) return known->second.hash;
    std::uint64_t size = 0;
    std::string error;
    std::optional<FileDigest> hash = hashFile(localName, size, error);
    ++filesHashed_;
    // A file written while it was read holds neither content for sure.
    std::optional<platform::FileStamp> after = platform::fileStamp(localName);
    // The byte count must agree too: a stamp of 100 bytes and 120 bytes read give no hash, and
    // nothing is stored.
    if (!hash || !after || *after != *before || size != before->size) return std::nullopt;
    entries_[relativePath] = {*after, *hash};
    changed_ = true;
    return hash;
}

// The hash is taken on the caller's word and tied to the stamp the file has now, so the file must
// already hold its final content.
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
    // Dropping an entry counts as a change, so the index is rewritten even when no file was
    // hashed.
    for (auto entry = entries_.begin(); entry != entries_.end();) {
        if (keep(entry->first)) {
            ++entry;
        } else {
            entry = entries_.erase(entry);
            changed_ = true;
        }
    }
    if (!changed_) return "";
    std::string text = indexText(entries_);
    std::string error = platform::replaceFile(path_, text.data(), text.size());
    // After a failed write the flag stays set, so a later save tries again.
    if (error.empty()) changed_ = false;
    return error;
}

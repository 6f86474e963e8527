/*
 * Collects the listing inside a multi-line STAT reply and answers questions about listings held as
 * text. StatReply::line goes from Before through Inside to Ended or TooLong, and both of these
 * ignore further lines until clear() is called. The functions that inspect or compare listings
 * parse their text afresh through readEntries and share no state with StatReply.
 */
#include "source/ftp/stat_listing.h"

#include <vector>

#include "source/ftp/list_parser.h"

namespace {

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// The line without its line end.
std::string_view withoutLineEnd(std::string_view line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    return line;
}

bool isDotEntry(const ListEntry& entry) {
    return (entry.name == "." || entry.name == "..") && isDirectoryEntry(entry);
}

// The entries of `listing` other than "." and ".."; false when a line that is not empty cannot
// be read.
bool readEntries(std::string_view listing, std::vector<ListEntry>& entries) {
    while (!listing.empty()) {
        std::size_t end = listing.find('\n');
        std::string_view line = listing.substr(0, end);
        // Without a final LF `end` is npos, and `end + 1` would wrap to 0 and repeat the same line
        // forever.
        listing.remove_prefix(end == std::string_view::npos ? listing.size() : end + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // As the scan of a listing does: a "total" heading is no entry.
        if (line.empty() || line[0] == 't') continue;
        ListEntry entry;
        // Reading stops here, with the entries before the bad line already in `entries`.
        if (!parseListLine(line, entry)) return false;
        if (!isDotEntry(entry)) entries.push_back(std::move(entry));
    }
    return true;
}

}  // namespace

void StatReply::line(const char* bytes, std::size_t length) {
    std::string_view text = withoutLineEnd(std::string_view(bytes, length));
    bool coded = text.size() >= 4 && isDigit(text[0]) && isDigit(text[1]) && isDigit(text[2]) &&
                 (text[3] == ' ' || text[3] == '-');
    switch (state_) {
    case State::Before:
        // The STAT reply opens a multi-line 211, 212 or 213; the text on its first line is the
        // server's heading, not an entry.
        if (coded && text[3] == '-' && text[0] == '2' && text[1] == '1' && text[2] >= '1' && text[2] <= '3') {
            code_[0] = text[0];
            code_[1] = text[1];
            code_[2] = text[2];
            state_ = State::Inside;
        }
        return;
    case State::Inside:
        // Only the opening code counts: after "213-", the line "213 End" ends the reply and
        // "213-x" is kept as "x", while a line with another code goes into the listing unchanged.
        if (coded && text.compare(0, 3, std::string_view(code_, 3)) == 0) {
            if (text[3] == ' ') {
                state_ = State::Ended;
                return;
            }
            text.remove_prefix(4);  // a server that repeats the code on every line
        } else if (!text.empty() && text[0] == ' ') {
            text.remove_prefix(1);
        }
        // The 1 is the LF appended below, so the listing may reach the limit exactly but not pass
        // it.
        if (listing_.size() + text.size() + 1 > STAT_LISTING_BYTES) {
            state_ = State::TooLong;
            listing_.clear();
            return;
        }
        listing_.append(text);
        listing_.push_back('\n');
        return;
    case State::Ended:
    case State::TooLong:
        return;
    }
}

void StatReply::clear() {
    // `code_` may keep its old digits, since Before overwrites them before Inside compares against
    // them.
    state_ = State::Before;
    listing_.clear();
}

std::string statPath(std::string_view entryPath, std::string_view urlPath) {
    constexpr std::string_view kRoot = "%2F";
    // "%2Fpub/d00/" gives "/pub/d00/", whatever the entry path; "pub/d00/" under "/home" gives
    // "/home/pub/d00/".
    if (urlPath.substr(0, kRoot.size()) == kRoot) return "/" + std::string(urlPath.substr(kRoot.size()));
    std::string path(entryPath);
    if (path.empty() || path.back() != '/') path += '/';
    return path + std::string(urlPath);
}

bool listsAnEntry(std::string_view listing) {
    std::vector<ListEntry> entries;
    return readEntries(listing, entries) && !entries.empty();
}

bool holdsDotName(std::string_view listing) {
    std::vector<ListEntry> entries;
    readEntries(listing, entries);
    for (const ListEntry& entry : entries)
        if (!entry.name.empty() && entry.name[0] == '.') return true;
    return false;
}

bool sameEntries(std::string_view a, std::string_view b) {
    std::vector<ListEntry> first, second;
    // Equal counts let the loop below index both vectors with one `i`.
    if (!readEntries(a, first) || !readEntries(b, second) || first.size() != second.size()) return false;
    for (std::size_t i = 0; i < first.size(); ++i) {
        const ListEntry& x = first[i];
        const ListEntry& y = second[i];
        // Sizes are compared as text because `bytes` is 0 for every device and would not tell two
        // apart.
        if (x.mode != y.mode || x.size != y.size || x.date != y.date || x.name != y.name) return false;
    }
    return true;
}

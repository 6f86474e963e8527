// Long listings as vsftpd and pyftpdlib send them (libcurl has already turned CR LF into LF):
//
//   -rw-r--r--    1 0        0             512 Dec 18 13:39 read me.txt
//   -rw-r--r--   1 root     root    5368709120 Jan 01  2019 big.iso
//   lrwxrwxrwx    1 0        0               6 Dec 18 13:39 link -> target
//
// A DOS-style line such as "12-31-19  10:00AM  <DIR>  name" is not parsed.
#include "update/list_parser.h"

#include <limits>

#include "shell/debug_log.h"

namespace {

constexpr std::size_t DATE_LENGTH = 12;
// The logged copy of a bad line is cut here so that one hostile line cannot flood the log.
constexpr std::size_t LOGGED_LINE_LIMIT = 200;

// Takes the next token separated by runs of spaces (tabs belong to tokens) from `rest`; the
// single space that ends the token is consumed with it. Empty when the line has run out.
std::string_view takeToken(std::string_view& rest) {
    std::size_t start = rest.find_first_not_of(' ');
    if (start == std::string_view::npos) {
        rest = {};
        return {};
    }
    std::size_t end = rest.find(' ', start);
    std::string_view token = rest.substr(start, end == std::string_view::npos ? rest.npos : end - start);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    return token;
}

// Decimal digits only, no sign: "-1" or "12a" would otherwise turn into sizes the passes trust.
bool parseSize(std::string_view text, std::int64_t& bytes) {
    if (text.empty()) return false;
    std::int64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        int digit = c - '0';
        if (value > (std::numeric_limits<std::int64_t>::max() - digit) / 10) return false;
        value = value * 10 + digit;
    }
    bytes = value;
    return true;
}

std::string_view withoutCr(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

// The line as it goes into the log: control bytes would break the log's one-line-per-step
// layout, so they become '?', and the text is cut short without splitting a UTF-8 sequence.
std::string loggableLine(std::string_view line) {
    bool cut = false;
    if (line.size() > LOGGED_LINE_LIMIT) {
        // A UTF-8 sequence has at most three continuation bytes; bytes that are not UTF-8 at all
        // are cut at the limit.
        std::size_t end = LOGGED_LINE_LIMIT;
        while (end > LOGGED_LINE_LIMIT - 3 && (static_cast<unsigned char>(line[end]) & 0xC0) == 0x80) --end;
        line = line.substr(0, end);
        cut = true;
    }
    std::string text(line);
    for (char& c : text) {
        unsigned char byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) c = '?';
    }
    if (cut) text += "...";
    return text;
}

}  // namespace

bool isDirectoryEntry(const ListEntry& entry) {
    return !entry.mode.empty() && entry.mode[0] == 'd';
}

bool isLinkEntry(const ListEntry& entry) {
    return !entry.mode.empty() && entry.mode[0] == 'l';
}

bool parseListLine(std::string_view line, ListEntry& entry) {
    std::string_view rest = withoutCr(line);

    std::string_view mode = takeToken(rest);
    // A mode starts with a type letter ('-', 'd', 'l', ...); a digit there is a DOS-style listing
    // whose later columns could otherwise happen to line up.
    if (mode.empty()) return false;
    char type = mode[0];
    bool typeLetter = type == '-' || (type >= 'a' && type <= 'z') || (type >= 'A' && type <= 'Z');
    if (!typeLetter) return false;
    for (int skipped = 0; skipped < 3; ++skipped) {
        if (takeToken(rest).empty()) return false;
    }
    std::string_view size = takeToken(rest);
    if (!parseSize(size, entry.bytes)) return false;

    // The date and its one trailing space must be there whole; an empty name after them is
    // returned as it is so that the caller reports it instead of this line vanishing.
    if (rest.size() < DATE_LENGTH + 1 || rest[DATE_LENGTH] != ' ') return false;
    entry.mode.assign(mode);
    entry.size.assign(size);
    entry.date.assign(rest.substr(0, DATE_LENGTH));
    entry.name.assign(rest.substr(DATE_LENGTH + 1));
    return true;
}

int scanListing(const char* data, std::size_t length,
                const std::function<bool(const ListEntry&)>& onEntry) {
    if (data == nullptr) return 0;
    std::string_view rest(data, length);
    // One record for the whole listing: its strings keep their capacity from line to line.
    ListEntry entry;
    int badLines = 0;
    while (!rest.empty()) {
        std::size_t lf = rest.find('\n');
        std::string_view line = rest.substr(0, lf);
        rest = lf == std::string_view::npos ? std::string_view{} : rest.substr(lf + 1);

        if (withoutCr(line).empty() || line[0] == 't') continue;
        if (!parseListLine(line, entry)) {
            logLine("scanListing: cannot parse line: " + loggableLine(withoutCr(line)));
            ++badLines;
            continue;
        }
        if (!onEntry(entry)) break;
    }
    return badLines;
}

// libcurl has already turned the server's CR LF into LF; a CR that is still there is dropped.
// Real lines, as the servers in the tests send them:
//
//   vsftpd     -rw-r--r--    1 0        0             512 Dec 18 13:39 read me.txt
//   pyftpdlib  -rw-r--r--   1 root     root    5368709120 Jan 01  2019 big.iso
//   ProFTPD    -rw-r--r--   1 root     root            3 Dec 18 19:15 x  y.txt
//   Pure-FTPd  -rw-r--r--    1 0          0                   2 Dec 18 19:21 café
//   IIS        12-18-26  05:37PM                 1234 read me.txt
#include "source/ftp/list_parser.h"

#include <array>
#include <limits>

#include "base/debug_log.h"
#include "base/log_texts.h"
#include "base/text.h"

namespace {

// The logged copy of a bad line is cut here so that one hostile line cannot flood the log.
constexpr std::size_t LOGGED_LINE_LIMIT = 200;
// Where the month stands among a Unix line's tokens: after mode, link count, owner and size
// (no group column), or one later (with the group), or one later still for a device whose size
// takes two tokens ("major," and "minor").
constexpr std::size_t FIRST_MONTH_TOKEN = 4;
constexpr std::size_t LAST_MONTH_TOKEN = 6;
constexpr std::string_view DOS_DIRECTORY = "<DIR>";

// A token's place in the line: [begin, end).
struct Span {
    std::size_t begin = 0;
    std::size_t end = 0;
};

std::string_view text(std::string_view line, Span span) {
    return line.substr(span.begin, span.end - span.begin);
}

// The next token at or after `pos`: runs of spaces are skipped (tabs belong to tokens), the token
// runs to the next space or the end of the line. False when the line has run out.
bool nextToken(std::string_view line, std::size_t& pos, Span& token) {
    std::size_t start = line.find_first_not_of(' ', pos);
    if (start == std::string_view::npos) return false;
    std::size_t end = line.find(' ', start);
    if (end == std::string_view::npos) end = line.size();
    token = {start, end};
    pos = end;
    return true;
}

using text::allDigits;

// Decimal digits only, no sign: "-1" or "12a" would otherwise turn into sizes the passes trust.
bool parseSize(std::string_view digits, std::int64_t& bytes) {
    std::optional<std::uint64_t> value = text::parseDecimal(digits, std::numeric_limits<std::int64_t>::max());
    if (!value) return false;
    bytes = static_cast<std::int64_t>(*value);
    return true;
}

// A number of one or two digits (`maxDigits`) between `low` and `high`.
bool isNumberIn(std::string_view digits, std::size_t maxDigits, unsigned low, unsigned high) {
    if (digits.size() > maxDigits) return false;
    std::optional<std::uint64_t> value = text::parseDecimal(digits, high);
    return value && *value >= low;
}

char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool isMonth(std::string_view word) {
    static constexpr std::array<std::string_view, 12> MONTHS = {
        "jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct", "nov", "dec"};
    if (word.size() != 3) return false;
    for (std::string_view month : MONTHS) {
        if (lower(word[0]) == month[0] && lower(word[1]) == month[1] && lower(word[2]) == month[2]) return true;
    }
    return false;
}

// "hh:mm" or "h:mm" with the hour up to `maxHour`.
bool isClock(std::string_view clock, unsigned minHour, unsigned maxHour) {
    std::size_t colon = clock.find(':');
    if (colon == std::string_view::npos) return false;
    return isNumberIn(clock.substr(0, colon), 2, minHour, maxHour) &&
           clock.size() - colon - 1 == 2 && isNumberIn(clock.substr(colon + 1), 2, 0, 59);
}

bool isTimeOrYear(std::string_view word) {
    return isClock(word, 0, 23) || (word.size() == 4 && allDigits(word));
}

bool isDevice(char type) {
    return type == 'b' || type == 'c';
}

// "major,minor" in one token.
bool isJoinedDeviceNumbers(std::string_view numbers) {
    std::size_t comma = numbers.find(',');
    return comma != std::string_view::npos && allDigits(numbers.substr(0, comma)) &&
           allDigits(numbers.substr(comma + 1));
}

// "major," in a token of its own.
bool isMajorNumber(std::string_view major) {
    return major.size() >= 2 && major.back() == ',' && allDigits(major.substr(0, major.size() - 1));
}

// Fills the size fields from the tokens before the month, which is token `month`; false when
// they hold no size this entry's type can have. A device's size is "major, minor" (or
// "major,minor"); as two tokens it moves the month one token on.
bool takeUnixSize(std::string_view line, const Span* tokens, std::size_t month, ListEntry& entry) {
    char type = line[tokens[0].begin];
    std::string_view last = text(line, tokens[month - 1]);
    if (isDevice(type) && month > FIRST_MONTH_TOKEN && isMajorNumber(text(line, tokens[month - 2])) &&
        allDigits(last)) {
        entry.size.assign(line.substr(tokens[month - 2].begin, tokens[month - 1].end - tokens[month - 2].begin));
        entry.bytes = 0;
        return true;
    }
    if (month == LAST_MONTH_TOKEN) return false;
    if (isDevice(type) && isJoinedDeviceNumbers(last)) {
        entry.size.assign(last);
        entry.bytes = 0;
        return true;
    }
    if (!parseSize(last, entry.bytes)) return false;
    entry.size.assign(last);
    return true;
}

bool parseUnixLine(std::string_view line, ListEntry& entry) {
    // Enough tokens for the latest place of the month and the day and time after it.
    std::array<Span, LAST_MONTH_TOKEN + 3> tokens;
    std::size_t count = 0;
    std::size_t pos = 0;
    while (count < tokens.size() && nextToken(line, pos, tokens[count])) ++count;
    if (count == 0) return false;
    // A mode starts with a type letter ('-', 'd', 'l', ...); a leading tab or digit is no mode.
    char type = line[tokens[0].begin];
    bool typeLetter = type == '-' || (type >= 'a' && type <= 'z') || (type >= 'A' && type <= 'Z');
    if (!typeLetter) return false;

    for (std::size_t month = FIRST_MONTH_TOKEN; month + 2 < count && month <= LAST_MONTH_TOKEN; ++month) {
        if (!isMonth(text(line, tokens[month])) || !isNumberIn(text(line, tokens[month + 1]), 2, 1, 31) ||
            !isTimeOrYear(text(line, tokens[month + 2])))
            continue;
        if (!takeUnixSize(line, tokens.data(), month, entry)) continue;
        // Exactly one space between the date and the name: the name's own leading spaces stay.
        std::size_t dateEnd = tokens[month + 2].end;
        if (dateEnd >= line.size()) return false;
        entry.mode.assign(text(line, tokens[0]));
        entry.date.assign(line.substr(tokens[month].begin, dateEnd - tokens[month].begin));
        entry.name.assign(line.substr(dateEnd + 1));
        return true;
    }
    return false;
}

// "12-18-26" or "12-18-2026".
bool isDosDate(std::string_view date) {
    if (date.size() != 8 && date.size() != 10) return false;
    if (date[2] != '-' || date[5] != '-') return false;
    return isNumberIn(date.substr(0, 2), 2, 1, 12) && isNumberIn(date.substr(3, 2), 2, 1, 31) &&
           allDigits(date.substr(6));
}

// "05:37PM" (any case) or "17:37".
bool isDosTime(std::string_view time) {
    if (time.size() > 2) {
        char a = lower(time[time.size() - 2]);
        if ((a == 'a' || a == 'p') && lower(time.back()) == 'm') return isClock(time.substr(0, time.size() - 2), 1, 12);
    }
    return isClock(time, 0, 23);
}

bool parseDosLine(std::string_view line, ListEntry& entry) {
    std::size_t pos = 0;
    Span date, time, size;
    if (!nextToken(line, pos, date) || !nextToken(line, pos, time) || !nextToken(line, pos, size)) return false;
    if (!isDosDate(text(line, date)) || !isDosTime(text(line, time))) return false;
    if (size.end >= line.size()) return false;
    std::string_view sizeText = text(line, size);
    std::size_t nameStart = size.end + 1;
    if (sizeText == DOS_DIRECTORY) {
        // The size column is padded behind "<DIR>": the name begins after the run of spaces.
        std::size_t first = line.find_first_not_of(' ', size.end);
        nameStart = first == std::string_view::npos ? line.size() : first;
        entry.mode.assign("d");
        entry.bytes = 0;
    } else if (parseSize(sizeText, entry.bytes)) {
        entry.mode.assign("-");
    } else {
        return false;
    }
    entry.size.assign(sizeText);
    entry.date.assign(line.substr(date.begin, time.end - date.begin));
    entry.name.assign(line.substr(nameStart));
    return true;
}

using text::withoutCr;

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
    std::string shown(line);
    for (char& c : shown) {
        unsigned char byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) c = '?';
    }
    if (cut) shown += "...";
    return shown;
}

}  // namespace

bool parseListLine(std::string_view line, ListEntry& entry) {
    line = withoutCr(line);
    // A Unix mode never begins with a digit, a DOS-style date always does.
    std::size_t first = line.find_first_not_of(' ');
    if (first != std::string_view::npos && line[first] >= '0' && line[first] <= '9') return parseDosLine(line, entry);
    return parseUnixLine(line, entry);
}

int scanListing(const char* data, std::size_t length,
                const std::function<bool(const ListEntry&)>& onEntry) {
    if (data == nullptr) return 0;
    std::string_view rest(data, length);
    // One record for the whole listing: its strings keep their capacity from line to line.
    ListEntry entry;
    int badLines = 0;
    while (std::optional<text::Line> next = text::takeLine(rest)) {
        std::string_view line = next->text;
        if (withoutCr(line).empty() || line[0] == 't') continue;
        if (!parseListLine(line, entry)) {
            logStep(step::scanListing, "cannot parse line: " + loggableLine(withoutCr(line)));
            ++badLines;
            continue;
        }
        if (!onEntry(entry)) break;
    }
    return badLines;
}

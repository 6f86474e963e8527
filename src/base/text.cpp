/*
 * Strict readers for numbers and lines. takeDecimal does the arithmetic and the range check;
 * parseDecimal adds the demand that the whole text is digits, and parseSignedDecimal puts the sign
 * on top. Lines are views into the caller's text, which must outlive them.
 */
#include "base/text.h"

namespace text {

namespace {

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

}  // namespace

bool allDigits(std::string_view digits) {
    if (digits.empty()) return false;
    for (char c : digits) {
        if (!isDigit(c)) return false;
    }
    return true;
}

std::optional<std::uint64_t> parseDecimal(std::string_view digits, std::uint64_t most, LeadingZeros zeros) {
    if (!allDigits(digits)) return std::nullopt;
    // The length test lets "0" itself through.
    if (zeros == LeadingZeros::Refused && digits.size() > 1 && digits[0] == '0') return std::nullopt;
    std::string_view rest = digits;
    std::optional<std::uint64_t> value = takeDecimal(rest, most);
    if (!rest.empty()) return std::nullopt;
    return value;
}

std::optional<std::int64_t> parseSignedDecimal(std::string_view text) {
    bool negative = !text.empty() && text[0] == '-';
    if (negative) text.remove_prefix(1);
    // The magnitude of the lowest value is one more than the highest's.
    constexpr std::uint64_t kHighest = std::numeric_limits<std::int64_t>::max();
    std::optional<std::uint64_t> magnitude = parseDecimal(text, negative ? kHighest + 1 : kHighest, LeadingZeros::Refused);
    if (!magnitude) return std::nullopt;
    if (!negative) return static_cast<std::int64_t>(*magnitude);
    // Its magnitude, 2^63, does not fit std::int64_t, so it cannot be made by negating as below.
    if (*magnitude == kHighest + 1) return std::numeric_limits<std::int64_t>::min();
    return -static_cast<std::int64_t>(*magnitude);
}

std::optional<std::uint64_t> takeDecimal(std::string_view& rest, std::uint64_t most) {
    std::size_t i = 0;
    std::uint64_t value = 0;
    for (; i < rest.size() && isDigit(rest[i]); ++i) {
        auto digit = static_cast<std::uint64_t>(rest[i] - '0');
        // Tested before multiplying, so nothing wraps; the first half keeps the subtraction from
        // going below zero. With `most` 255 and value 25, digit 5 passes (250 / 10 = 25) and digit
        // 6 does not (249 / 10 = 24).
        if (digit > most || value > (most - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    if (i == 0) return std::nullopt;
    // Reached only on success, which is why a refused number leaves `rest` as it was.
    rest.remove_prefix(i);
    return value;
}

std::optional<Line> takeLine(std::string_view& rest) {
    if (rest.empty()) return std::nullopt;
    std::size_t end = rest.find('\n');
    if (end == std::string_view::npos) {
        // "a\nb" gives "a" with `ended` true, then "b" with it false.
        Line last{rest, false};
        rest = {};
        return last;
    }
    Line line{rest.substr(0, end), true};
    rest.remove_prefix(end + 1);
    return line;
}

std::string_view withoutCr(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

}  // namespace text

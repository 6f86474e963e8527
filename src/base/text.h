// Lines and decimal numbers in text that came from elsewhere (a listing, a manifest, a file this
// program wrote earlier): each function takes exactly the form it names and says "not parsed"
// (nullopt, false) for anything else rather than guess at a value. Pure functions; any thread.
//
//   "4096"    parseDecimal -> 4096        "0"  -> 0          "" " 7" "+7" "-7" "7a" -> not parsed
//   "007"     parseDecimal -> 7, or not parsed with LeadingZeros::Refused
//   "-1200"   parseSignedDecimal -> -1200                    "-" "--1" "-01" -> not parsed
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

namespace text {

// Whether a number may begin with 0 ("007"). The files this program writes never do, so a zero
// in front there means that someone else wrote the file.
enum class LeadingZeros { Allowed, Refused };

// Whether `digits` is one or more of 0-9 and nothing else.
bool allDigits(std::string_view digits);

// The number `digits` writes in decimal, when it is one or more of 0-9 and nothing else (no sign,
// no space), its value is at most `most` and, under LeadingZeros::Refused, it begins with 0 only
// as "0" itself. nullopt otherwise: a value past `most` is "not parsed", never cut or wrapped.
std::optional<std::uint64_t> parseDecimal(std::string_view digits,
                                          std::uint64_t most = std::numeric_limits<std::uint64_t>::max(),
                                          LeadingZeros zeros = LeadingZeros::Allowed);

// A whole number as this program writes one: an optional "-", then digits with no leading zero,
// within the range of std::int64_t. nullopt for anything else.
std::optional<std::int64_t> parseSignedDecimal(std::string_view text);

// The digits at the front of `rest` as a number of at most `most`, removed from `rest`; nullopt,
// `rest` unchanged, when it does not begin with a digit or the number passes `most`.
std::optional<std::uint64_t> takeDecimal(std::string_view& rest, std::uint64_t most);

// One line of a text: what comes before its line feed.
struct Line {
    std::string_view text;  // without the '\n' (a '\r' before it stays: see withoutCr)
    bool ended = false;     // a '\n' followed it; false for a last line the text ends without
};

// The first line of `rest`, removed from `rest` together with its '\n'; the whole of `rest` when
// it holds no '\n'. nullopt when `rest` is empty, so an empty text has no lines and a text ending
// in '\n' has no empty last line. Loop with `while (auto line = text::takeLine(rest))`.
std::optional<Line> takeLine(std::string_view& rest);

// `line` without one '\r' at its end: a line written with CR LF.
std::string_view withoutCr(std::string_view line);

}  // namespace text

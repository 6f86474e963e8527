#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"

namespace {

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kI64Min = std::numeric_limits<std::int64_t>::min();

std::string shown(const std::optional<std::uint64_t>& value) {
    return value ? std::to_string(*value) : "not parsed";
}

std::string shown(const std::optional<std::int64_t>& value) {
    return value ? std::to_string(*value) : "not parsed";
}

TEST(TextParseDecimal, TakesDigitsAloneWithinTheBound) {
    using text::LeadingZeros;
    struct Case {
        std::string_view digits;
        std::uint64_t most;
        LeadingZeros zeros;
        std::optional<std::uint64_t> expected;
        const char* why;
    } cases[] = {
        {"4096", kU64Max, LeadingZeros::Allowed, 4096, "plain digits"},
        {"0", kU64Max, LeadingZeros::Refused, 0, "zero itself is no leading zero"},
        {"007", kU64Max, LeadingZeros::Allowed, 7, "leading zeros where the form allows them"},
        {"007", kU64Max, LeadingZeros::Refused, std::nullopt, "leading zeros in a form that has none"},
        {"00", kU64Max, LeadingZeros::Refused, std::nullopt, "two zeros are a leading zero too"},
        {"", kU64Max, LeadingZeros::Allowed, std::nullopt, "nothing is no number, not 0"},
        {"-1", kU64Max, LeadingZeros::Allowed, std::nullopt, "a sign would wrap to a huge size"},
        {"+1", kU64Max, LeadingZeros::Allowed, std::nullopt, "a plus sign is no digit"},
        {" 1", kU64Max, LeadingZeros::Allowed, std::nullopt, "a space in front is not skipped"},
        {"1 ", kU64Max, LeadingZeros::Allowed, std::nullopt, "a space behind is not ignored"},
        {"12a", kU64Max, LeadingZeros::Allowed, std::nullopt, "digits followed by other text"},
        {"0x10", kU64Max, LeadingZeros::Allowed, std::nullopt, "no other base"},
        {"18446744073709551615", kU64Max, LeadingZeros::Allowed, kU64Max, "the highest value there is"},
        {"18446744073709551616", kU64Max, LeadingZeros::Allowed, std::nullopt, "one past it does not wrap to 0"},
        {"99999999999999999999", kU64Max, LeadingZeros::Allowed, std::nullopt, "far past it"},
        {"9223372036854775807", kI64Max, LeadingZeros::Allowed, kI64Max, "a bound below the type's: at it"},
        {"9223372036854775808", kI64Max, LeadingZeros::Allowed, std::nullopt, "a bound below the type's: past it"},
        {"59", 59, LeadingZeros::Allowed, 59, "a small bound: at it"},
        {"60", 59, LeadingZeros::Allowed, std::nullopt, "a small bound: past it by the last digit"},
        {"5", 3, LeadingZeros::Allowed, std::nullopt, "one digit past a bound below ten"},
        {"0", 0, LeadingZeros::Allowed, 0, "a bound of 0 takes 0"},
        {"1", 0, LeadingZeros::Allowed, std::nullopt, "a bound of 0 takes nothing more"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.why) + ": \"" + std::string(c.digits) + "\"");
        EXPECT_EQ(shown(text::parseDecimal(c.digits, c.most, c.zeros)), shown(c.expected));
    }
}

TEST(TextParseSignedDecimal, TakesTheFormThisProgramWrites) {
    struct Case {
        std::string_view text;
        std::optional<std::int64_t> expected;
        const char* why;
    } cases[] = {
        {"1200", 1200, "positive"},
        {"-1200", -1200, "negative: a time before 1970"},
        {"0", 0, "zero"},
        {"-0", 0, "minus zero is zero"},
        {"9223372036854775807", kI64Max, "the highest"},
        {"-9223372036854775808", kI64Min, "the lowest, whose magnitude is past the highest"},
        {"9223372036854775808", std::nullopt, "one past the highest"},
        {"-9223372036854775809", std::nullopt, "one below the lowest"},
        {"", std::nullopt, "nothing"},
        {"-", std::nullopt, "a sign alone"},
        {"--1", std::nullopt, "two signs"},
        {"+1", std::nullopt, "a plus sign"},
        {"01", std::nullopt, "a leading zero"},
        {"-01", std::nullopt, "a leading zero after the sign"},
        {"1-", std::nullopt, "a sign behind"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.why) + ": \"" + std::string(c.text) + "\"");
        EXPECT_EQ(shown(text::parseSignedDecimal(c.text)), shown(c.expected));
    }
}

TEST(TextTakeDecimal, TakesTheDigitsInFrontAndLeavesTheRest) {
    struct Case {
        std::string_view text;
        std::uint64_t most;
        std::optional<std::uint64_t> expected;
        std::string_view left;
        const char* why;
    } cases[] = {
        {"30 path=a\n", 1 << 20, 30, " path=a\n", "a pax record's length"},
        {"226", 999, 226, "", "digits to the end"},
        {" 30", 1 << 20, std::nullopt, " 30", "no digit in front: nothing taken"},
        {"", 1 << 20, std::nullopt, "", "empty"},
        {"2000000 x", 1 << 20, std::nullopt, "2000000 x", "past the bound: nothing taken"},
        {"99999999999999999999999 x", kU64Max, std::nullopt, "99999999999999999999999 x", "past the type"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.why) + ": \"" + std::string(c.text) + "\"");
        std::string_view rest = c.text;
        EXPECT_EQ(shown(text::takeDecimal(rest, c.most)), shown(c.expected));
        EXPECT_EQ(rest, c.left);
    }
}

// Every line takeLine gives for `whole`, each as its text and "+" when a line feed ended it.
std::vector<std::string> linesOf(std::string_view whole) {
    std::vector<std::string> lines;
    std::string_view rest = whole;
    for (int i = 0; i < 100; ++i) {
        std::optional<text::Line> line = text::takeLine(rest);
        if (!line) return lines;
        lines.push_back(std::string(line->text) + (line->ended ? "+" : ""));
    }
    ADD_FAILURE() << "takeLine did not come to the end";
    return lines;
}

TEST(TextTakeLine, CutsAtEachLineFeed) {
    struct Case {
        std::string_view text;
        std::vector<std::string> lines;
        const char* why;
    } cases[] = {
        {"", {}, "an empty text has no lines"},
        {"a\nb\n", {"a+", "b+"}, "a line end after the last line adds no empty line"},
        {"a\nb", {"a+", "b"}, "a last line without a line end counts, and says so"},
        {"\n", {"+"}, "one empty line"},
        {"a\n\nb\n", {"a+", "+", "b+"}, "an empty line in the middle"},
        {"a\r\nb\r\n", {"a\r+", "b\r+"}, "a CR stays for the caller to judge"},
        {"a\rb\n", {"a\rb+"}, "a CR alone ends no line"},
        {std::string_view("a\0b\nc", 5), {std::string("a\0b+", 4), "c"}, "a NUL is text like any other"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(linesOf(c.text), c.lines);
    }
}

TEST(TextWithoutCr, RemovesOneCrAtTheEnd) {
    struct Case {
        std::string_view line, expected;
        const char* why;
    } cases[] = {
        {"abc\r", "abc", "a CR LF line"},
        {"abc", "abc", "none there"},
        {"abc\r\r", "abc\r", "only one"},
        {"a\rbc", "a\rbc", "not one inside"},
        {"\r", "", "a line of a CR alone"},
        {"", "", "empty"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(text::withoutCr(c.line), c.expected);
    }
}

TEST(TextAllDigits, OnlyDigitsAndAtLeastOne) {
    struct Case {
        std::string_view text;
        bool expected;
    } cases[] = {{"0", true}, {"1987", true}, {"", false}, {"19a7", false}, {"-1", false}, {"1 ", false}, {"/", false},
                 {":", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE("\"" + std::string(c.text) + "\"");
        EXPECT_EQ(text::allDigits(c.text), c.expected);
    }
}

}  // namespace

// How text and paths are handed to Windows' wide calls: UTF-8 to UTF-16 and back, and a path made
// absolute in the form the calls take, "\\?\" in front once it is too long for the plain form.
// Plain functions, so the same tables run on every platform.
#include <gtest/gtest.h>

#include <string>

#include "platform/platform.h"

namespace {

// Failure messages get the bytes as hex because most of the strings fed in would not print, and
// the invalid ones are not text at all: "\xE6\x97" comes out as "E6 97 ", with a space after each
// byte, and an empty string gives an empty result.
std::string hexOf(std::string_view text) {
    std::string out;
    // Two hex digits, the space and snprintf's terminating zero fill the four bytes exactly.
    char buffer[4];
    for (char c : text) {
        // Without the cast a signed char such as 0xFC would widen to a negative int and print as
        // FFFFFFFC, cut to "FFF" by the buffer's size.
        std::snprintf(buffer, sizeof buffer, "%02X ", static_cast<unsigned char>(c));
        out += buffer;
    }
    return out;
}

// Each row is one pair that must hold in both directions, and its UTF-8 side must also pass
// isUtf8, so the converter and the checker cannot drift apart on valid input.
TEST(WindowsText, Utf8ToUtf16AndBack) {
    struct Case {
        const char* utf8;
        // Counted in UTF-16 units, not characters: the four bytes F0 9F 98 80 are U+1F600, which
        // becomes the two units D83D DE00.
        std::u16string utf16;
        const char* why;
    } cases[] = {
        {"", u"", "nothing"},
        {"readme.txt", u"readme.txt", "ASCII stays unit for unit"},
        {"\xC3\xBCn\xC3\xAF" "c\xC3\xB8" "d\xC3\xA9", u"\u00FCn\u00EFc\u00F8d\u00E9", "two-byte letters"},
        {"\xE6\x97\xA5\xE6\x9C\xAC", u"\u65E5\u672C", "three-byte characters"},
        {"\xF0\x9F\x98\x80", u"\xD83D\xDE00", "past U+FFFF: a surrogate pair"},
        {"\xF4\x8F\xBF\xBF", u"\xDBFF\xDFFF", "U+10FFFF, the last code point"},
        {"\xEF\xBF\xBD", u"\uFFFD", "the replacement character is a character like any other"},
        {"\xC2\x80", u"\u0080", "the smallest two-byte form"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        std::optional<std::u16string> wide = platform::utf16FromUtf8(c.utf8);
        // ASSERT rather than EXPECT, since the next line dereferences the optional; a failure here
        // leaves the test and the remaining rows do not run.
        ASSERT_TRUE(wide.has_value()) << hexOf(c.utf8);
        EXPECT_EQ(*wide, c.utf16);
        // The way back starts from the table's UTF-16 and not from the result above, so two
        // conversions that are wrong in matching ways cannot cancel out.
        std::optional<std::string> back = platform::utf8FromUtf16(c.utf16);
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(*back, c.utf8);
        EXPECT_TRUE(platform::isUtf8(c.utf8));
    }
}

// Nothing here may be repaired or replaced by U+FFFD: a conversion that fails returns an empty
// optional, so a caller can tell it from the empty string, which converts successfully.
TEST(WindowsText, InvalidUtf8IsRefusedNotGuessed) {
    struct Case {
        const char* bytes;
        const char* why;
    } cases[] = {
        {"\xFC", "a Latin-1 u-umlaut, as a server in that code page sends it"},
        {"caf\xE9.txt", "a Latin-1 e-acute inside a name"},
        {"\xC3", "a lead byte with its continuation missing"},
        {"\xE6\x97", "a three-byte sequence cut short"},
        {"\x80" "abc", "a continuation byte with no lead"},
        {"\xC0\xAF", "an overlong slash, which would spell \"/\" a second way"},
        {"\xE0\x80\xAF", "an overlong three-byte form"},
        {"\xED\xA0\x80", "an encoded surrogate (CESU-8)"},
        {"\xF4\x90\x80\x80", "past U+10FFFF"},
        {"\xF8\x88\x80\x80\x80", "a five-byte form"},
        {"\xFF\xFE", "bytes no UTF-8 uses"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_FALSE(platform::utf16FromUtf8(c.bytes).has_value()) << hexOf(c.bytes);
        EXPECT_FALSE(platform::isUtf8(c.bytes)) << hexOf(c.bytes);
        // A non-empty result is the fault found. Only its presence is checked, so the wording can
        // change without touching this test.
        EXPECT_NE(platform::windowsNameFault(c.bytes), "") << hexOf(c.bytes);
    }
    // A lone surrogate, which Windows' names may hold, spells nothing in UTF-8.
    EXPECT_FALSE(platform::utf8FromUtf16(u"a\xD800" "b").has_value());
    // The other half of the pair: a low surrogate with no high one before it, where the line above
    // has a high one followed by a letter.
    EXPECT_FALSE(platform::utf8FromUtf16(u"\xDC00").has_value());
}

// The function works on strings alone, with the base passed in, so no row depends on the current
// directory or on files that exist.
TEST(WindowsPaths, MadeAbsoluteAsTheWideCallsTakeThem) {
    struct Case {
        const char* base;
        const char* path;
        // An empty string here means that no absolute path can be made, which is how the function
        // reports failure.
        const char* absolute;
        const char* why;
    } cases[] = {
        {"C:\\app", "data.bin", "C:\\app\\data.bin", "a bare name beside the base"},
        {"C:\\app", "docs/guide.txt", "C:\\app\\docs\\guide.txt", "forward slashes become backslashes"},
        {"C:\\app\\docs", "..", "C:\\app", "the parent"},
        {"C:\\app\\docs", ".\\x\\.\\y", "C:\\app\\docs\\x\\y", "\".\" dropped"},
        {"C:\\app", "a\\\\b\\", "C:\\app\\a\\b", "doubled and trailing separators dropped"},
        {"C:\\", "..\\..", "C:\\", "\"..\" stops at the root"},
        {"C:\\app", "", "C:\\app", "nothing is the base itself"},
        {"C:\\", "x", "C:\\x", "below a drive's root"},
        {"C:\\app", "D:\\other\\f", "D:\\other\\f", "an absolute path stands as it is"},
        {"C:\\app", "D:/other/f", "D:\\other\\f", "an absolute path with slashes"},
        {"C:\\app\\docs", "\\top", "C:\\top", "from the root of the base's drive"},
        {"C:\\app", "\\\\srv\\share\\dir\\f", "\\\\srv\\share\\dir\\f", "a UNC path"},
        {"\\\\srv\\share\\app", "..\\..\\x", "\\\\srv\\share\\x", "\"..\" stops at a share's root"},
        {"\\\\?\\C:\\deep", "f", "C:\\deep\\f", "a base in the long form"},
        {"\\\\?\\UNC\\srv\\share\\deep", "f", "\\\\srv\\share\\deep\\f", "a UNC base in the long form"},
        {"C:\\app", "\\\\?\\D:\\x\\..\\y", "D:\\y", "a long-form path resolved like any"},
        {"C:\\\xC3\xBCn\xC3\xAF", "\xE6\x97\xA5.txt", "C:\\\xC3\xBCn\xC3\xAF\\\xE6\x97\xA5.txt", "UTF-8 passes through"},
        {"", "C:\\x", "C:\\x", "an absolute path needs no base"},
        {"relative", "x", "", "neither is absolute"},
        {"\\\\srv", "x", "", "a server without a share is no root"},
    };
    for (const Case& c : cases) {
        // Base and path go into the trace because several rows differ only in a separator or a
        // prefix.
        SCOPED_TRACE(std::string(c.why) + ": base " + c.base + ", path " + c.path);
        EXPECT_EQ(platform::windowsAbsolutePath(c.base, c.path), c.absolute);
    }
}

TEST(WindowsPaths, LongPathsTakeTheExtendedForm) {
    const std::string limit(platform::kLongestPlainPath - 3, 'a');  // "C:\" and this: the limit
    // Three bytes of UTF-8 for one UTF-16 unit: the limit is counted in units.
    std::string wideLetters;
    // Each round adds three bytes but one unit, so a limit wrongly measured in bytes would give
    // this path the long form and fail its row.
    for (std::size_t i = 0; i < platform::kLongestPlainPath - 3; ++i) wideLetters += "\xE6\x97\xA5";
    struct Case {
        std::string absolute;
        // What the wide call receives: the input unchanged, or "\\?\" before a drive path, or
        // "\\?\UNC\" in place of a share's leading "\\".
        std::string call;
        const char* why;
    } cases[] = {
        {"C:\\" + limit, "C:\\" + limit, "at the limit: plain"},
        {"C:\\" + limit + "b", "\\\\?\\C:\\" + limit + "b", "one past it: the long form"},
        {"C:\\" + wideLetters, "C:\\" + wideLetters, "at the limit in units, three times as many bytes"},
        {"C:\\" + wideLetters + "\xF0\x9F\x98\x80", "\\\\?\\C:\\" + wideLetters + "\xF0\x9F\x98\x80",
         "a character past U+FFFF takes two units"},
        {"\\\\srv\\share\\" + limit, "\\\\?\\UNC\\srv\\share\\" + limit, "a long UNC path"},
        {"C:\\short", "C:\\short", "short paths keep the plain form"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(platform::windowsCallPath(c.absolute), c.call);
    }
    // What the long form is given is already absolute and resolved: a 300-character path below a
    // base, "." and ".." included, comes out in one piece.
    std::string deep;
    // Each round writes 48 letters and "\.\x\..\", which must resolve to the letters and one
    // separator. The letter runs from p to u, so a component lost or out of order shows in the
    // comparison.
    for (int i = 0; i < 6; ++i) deep += std::string(48, static_cast<char>('p' + i)) + "\\.\\x\\..\\";
    std::string absolute = platform::windowsAbsolutePath("C:\\app", deep + "file.bin");
    std::string expected = "C:\\app";
    for (int i = 0; i < 6; ++i) expected += "\\" + std::string(48, static_cast<char>('p' + i));
    expected += "\\file.bin";
    EXPECT_EQ(absolute, expected);
    // The resolved path has 6 + 6 * 49 + 9 = 309 characters, which must stay above
    // kLongestPlainPath for the prefix to be expected.
    EXPECT_EQ(platform::windowsCallPath(absolute), "\\\\?\\" + expected);
}

}  // namespace

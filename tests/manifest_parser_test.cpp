// The manifest's text on its own: the days of the expiry and the parser. Nothing here needs the
// platform, so these run on Windows too.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "trust/file_hash.h"
#include "trust/manifest.h"

namespace {

// The check runs both ways: the text is turned into a day number, and for each accepted row the
// number is turned back into the same text. 2000-02-29 shows the count: 30 years of 365 days plus
// 7 leap days (1972 to 1996) make 10957, and 31 days of January plus 28 of February bring it to
// 11016.
TEST(ManifestDays, ReadOnlyRealDaysAndWriteThemBack) {
    struct Case {
        const char* text;
        // An optional is needed because 0 is a real answer, the first row's day; a plain number
        // would leave no value free to mean "refused".
        std::optional<std::int64_t> day;  // days since 1970-01-01; nothing: refused
    };
    // The refused rows fall into two groups. Some have the right form but name no day that counts,
    // such as 2100-02-29 or a day before 1970. The others break the form YYYY-MM-DD. "+027-01-01"
    // has the right length and its hyphens in place, so nothing but a check that each place holds
    // a digit catches it; a number reader that takes signs would let it through.
    const Case cases[] = {
        {"1970-01-01", 0},
        {"2000-02-29", 11016},  // a leap day of a year divisible by 400
        {"2024-12-31", 20088},
        {"2001-02-29", std::nullopt},  // no leap year
        {"2100-02-29", std::nullopt},  // divisible by 100, not by 400
        {"2027-04-31", std::nullopt},  // April has 30 days
        {"2027-13-01", std::nullopt},
        {"2027-00-10", std::nullopt},
        {"2027-01-00", std::nullopt},
        {"1969-12-31", std::nullopt},  // before the clock's epoch
        {"27-01-01", std::nullopt},
        {"2027-1-01", std::nullopt},
        {"2027/01/01", std::nullopt},
        {"2027-01-01 ", std::nullopt},
        {"+027-01-01", std::nullopt},
    };
    // The loop uses EXPECT checks throughout, so one wrong row does not keep the later ones from
    // being tried.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // The two optionals are compared whole: a refusal where a day was expected fails, and so
        // does a day where a refusal was expected.
        EXPECT_EQ(parseDay(c.text), c.day);
        // The day written back is the expected one from the table, not the parser's result. A
        // fault in parseDay therefore cannot hide one in dayText, and a refused row has no number
        // to write.
        if (c.day) {
            EXPECT_EQ(dayText(*c.day), c.text);
        }
    }
}

// A well-formed hash for file lines: 64 lower-case hexadecimal digits. The parser sees the
// manifest's text and no files, so the sizes beside this hash in the cases (0, 1, 6 and others)
// need not fit the one byte it was made from. Cases that need a hash of the wrong length cut or
// extend this one.
const std::string kHash = digestHex(hashBytes("x"));
// tests/fixtures/minisign/other.pub
const std::string kKey = "RWS1ccSfndWQI3DpqdEfTqEELKIj+niZr/xfhI46aWMDn38nz8KKx7T1";

// Differs from kHash, which matters for patches: a patch whose base is the file's own hash is
// refused. The rollout test hashes the same word again to check the parsed result, so the word
// here and the one there must change together.
const std::string kOther = digestHex(hashBytes("other"));
// Mostly the base of patches, and the signature's hash in the rollout test, which also hashes this
// word anew. It has to differ from both hashes above, or fields that were swapped would still
// compare equal.
const std::string kThird = digestHex(hashBytes("third"));

std::string manifestWith(const std::string& fileLines) {
    return "upd-manifest 1\nversion 1\n" + fileLines;
}

// One row for checkCases, shared by the tests that look at nothing but the parser's verdict. Tests
// that also inspect the parsed fields declare row types of their own.
struct Case {
    const char* name;
    // A std::string rather than a C string, so that a text with a NUL inside reaches the parser at
    // its full length.
    std::string text;
    // The parser's whole message, line number included, so a row also pins which line gets the
    // blame.
    std::string problem;  // "" when it must parse
};

// Runs each row through the parser. N is deduced from the array, so a row can be added to a table
// without a count to keep in step.
template <std::size_t N>
void checkCases(const Case (&cases)[N]) {
    // Both checks below are EXPECT, so a failing row is reported and the next ones still run.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ManifestParse parsed = parseManifest(c.text);
        // The whole message is compared, not just whether there is one. When a text breaks two
        // rules, this fixes which of them is reported.
        EXPECT_EQ(parsed.problem, c.problem) << "case \"" << c.name << "\"";
        // The rule a caller relies on: there is a manifest exactly when the problem text is empty.
        // A parser that named a problem and still handed out a half-read manifest would fail here.
        EXPECT_EQ(parsed.manifest.has_value(), c.problem.empty()) << "case \"" << c.name << "\"";
    }
}

// Header lines are read in a fixed order, and the first line that does not fit the next place is
// taken as a file line. That is why a misplaced "key" or "expires" is reported as a bad size: its
// first word stands where a file line has its size.
TEST(ManifestParser, ReadsExactlyTheFormatAndNothingElse) {
    const std::string own = "\" is a file of the program's own";
    // Accepted texts come first, then refused ones, roughly in the order of a manifest's lines.
    // Limits are tried on both sides: 9223372036854775807, which is 2 to the 63rd less 1, passes
    // as version and as size, and one more is refused. With 65 hash digits the first 64 make a
    // good hash, and the extra digit stands where the two spaces belong; so the message speaks of
    // the spaces and not of the hash.
    const Case cases[] = {
        // A release with no files at all is still a release.
        {"no files", "upd-manifest 1\nversion 1\n", ""},
        {"expiry and files in subdirectories",
         "upd-manifest 1\nversion 42\nexpires 2028-02-29\n6 " + kHash + "  readme.txt\n0 " + kHash +
             "  a/b c/d e.bin\n",
         ""},
        // Names may begin with a space, as listing names can; the path is all after the two spaces.
        {"a name beginning with a space", manifestWith("1 " + kHash + "   spaced\n"), ""},
        {"the largest size", manifestWith("9223372036854775807 " + kHash + "  big\n"), ""},
        {"the largest version", "upd-manifest 1\nversion 9223372036854775807\n", ""},
        // The own names count only at the top of the program directory.
        {"debug.log below the top", manifestWith("1 " + kHash + "  logs/debug.log\n"), ""},
        // The key the releases are handed over to: after the expiry, or in its place without one.
        {"a key after the expiry",
         "upd-manifest 1\nversion 2\nexpires 2028-02-29\nkey " + kKey + "\n1 " + kHash + "  a\n", ""},
        {"a key without an expiry", "upd-manifest 1\nversion 2\nkey " + kKey + "\n", ""},

        {"empty text", "", "line 1: empty"},
        {"another format", "upd-manifest 5\nversion 1\n",
         "line 1: not \"upd-manifest 1\", \"upd-manifest 2\", \"upd-manifest 3\" or \"upd-manifest 4\""},
        {"the format line with a trailing space", "upd-manifest 1 \nversion 1\n",
         "line 1: not \"upd-manifest 1\", \"upd-manifest 2\", \"upd-manifest 3\" or \"upd-manifest 4\""},
        // What an ASCII-mode transfer or a Windows editor makes of it.
        {"CR LF line ends", "upd-manifest 1\r\nversion 1\r\n", "line 1: a CR in the line (line ends must be LF)"},
        // A manifest cut off in transit must not pass for a shorter release.
        {"the last line end missing", "upd-manifest 1\nversion 1", "line 2: no line end"},
        {"a file line cut off", manifestWith("6 " + kHash + "  readme.txt"), "line 3: no line end"},
        {"no version line", "upd-manifest 1\n", "line 2: no version"},
        {"something else where the version goes", "upd-manifest 1\nexpires 2027-01-01\n", "line 2: no version"},
        {"version 0", "upd-manifest 1\nversion 0\n", "line 2: the version is not a positive whole number"},
        {"a version with a leading zero", "upd-manifest 1\nversion 07\n",
         "line 2: the version is not a positive whole number"},
        {"a negative version", "upd-manifest 1\nversion -1\n", "line 2: the version is not a positive whole number"},
        {"a version past 63 bits", "upd-manifest 1\nversion 9223372036854775808\n",
         "line 2: the version is not a positive whole number"},
        {"a version with a trailing space", "upd-manifest 1\nversion 1 \n",
         "line 2: the version is not a positive whole number"},
        {"an expiry that is no day", "upd-manifest 1\nversion 1\nexpires 2027-02-29\n",
         "line 3: the expiry is not a day written YYYY-MM-DD"},
        {"an expiry in another form", "upd-manifest 1\nversion 1\nexpires 31.12.2027\n",
         "line 3: the expiry is not a day written YYYY-MM-DD"},
        // The expiry has its one place; anywhere else it is no file line.
        {"an expiry after the files", manifestWith("1 " + kHash + "  a\nexpires 2027-01-01\n"),
         "line 4: the size is not a plain decimal number"},
        {"an unknown header line", manifestWith("comment hello\n"), "line 3: the size is not a plain decimal number"},
        // The key has its one place too, and must be a minisign public key line exactly.
        {"a key before the expiry", "upd-manifest 1\nversion 2\nkey " + kKey + "\nexpires 2028-02-29\n",
         "line 4: the size is not a plain decimal number"},
        {"a key twice", "upd-manifest 1\nversion 2\nkey " + kKey + "\nkey " + kKey + "\n",
         "line 4: the size is not a plain decimal number"},
        {"a key after the files", manifestWith("1 " + kHash + "  a\nkey " + kKey + "\n"),
         "line 4: the size is not a plain decimal number"},
        {"a key cut short", "upd-manifest 1\nversion 2\nkey " + kKey.substr(1) + "\n",
         "line 3: the key is not the base64 line of a minisign public key"},
        {"a key with a trailing space", "upd-manifest 1\nversion 2\nkey " + kKey + " \n",
         "line 3: the key is not the base64 line of a minisign public key"},
        // The whole public key file pasted in, its comment first.
        {"a key's comment line",
         "upd-manifest 1\nversion 2\nkey untrusted comment: minisign public key 2390D59D9FC471B5\n",
         "line 3: the key is not the base64 line of a minisign public key"},
        // The variants' directory is found by the files' paths, never mirrored.
        {"a file in the variants' directory", manifestWith("6 " + kHash + "  upd-delta/a.zst\n"),
         "line 3: \"upd-delta" + own},
        {"the variants' directory as a file", manifestWith("6 " + kHash + "  Upd-Delta\n"),
         "line 3: \"Upd-Delta" + own},
        {"the keys trusted here", manifestWith("6 " + kHash + "  upd-keys.txt\n"),
         "line 3: \"upd-keys.txt\" is a file of the program's own"},
        {"an empty line", manifestWith("\n"), "line 3: not a file line"},
        {"a size with a sign", manifestWith("+6 " + kHash + "  a\n"), "line 3: the size is not a plain decimal number"},
        {"a size with a leading zero", manifestWith("06 " + kHash + "  a\n"),
         "line 3: the size is not a plain decimal number"},
        // File sizes are signed 64-bit numbers.
        {"a size past 63 bits", manifestWith("9223372036854775808 " + kHash + "  a\n"),
         "line 3: the size is not a plain decimal number"},
        {"upper-case hash digits", manifestWith("6 " + std::string(64, 'A') + "  a\n"),
         "line 3: the hash is not 64 lower-case hexadecimal digits"},
        {"a hash of 63 digits", manifestWith("6 " + kHash.substr(1) + "  a\n"),
         "line 3: the hash is not 64 lower-case hexadecimal digits"},
        {"a hash of 65 digits", manifestWith("6 " + kHash + "0  a\n"), "line 3: no two spaces between the hash and the path"},
        {"one space before the path", manifestWith("6 " + kHash + " a\n"),
         "line 3: no two spaces between the hash and the path"},
        {"no path", manifestWith("6 " + kHash + "  \n"), "line 3: no path"},
        {"an absolute path", manifestWith("6 " + kHash + "  /etc/passwd\n"), "line 3: the path is absolute"},
        {"a path ending in a slash", manifestWith("6 " + kHash + "  docs/\n"), "line 3: the path ends in \"/\""},
        {"a path leaving the tree", manifestWith("6 " + kHash + "  docs/../../x\n"),
         "line 3: the path holds an empty, \".\" or \"..\" part"},
        {"a dot part", manifestWith("6 " + kHash + "  ./x\n"), "line 3: the path holds an empty, \".\" or \"..\" part"},
        {"an empty part", manifestWith("6 " + kHash + "  a//x\n"), "line 3: the path holds an empty, \".\" or \"..\" part"},
        {"a backslash", manifestWith("6 " + kHash + "  a\\x\n"), "line 3: the path holds a backslash"},
        {"a tab", manifestWith("6 " + kHash + "  a\tx\n"), "line 3: the path holds a control character"},
        {"a NUL", manifestWith("6 " + kHash + "  a" + std::string(1, '\0') + "x\n"),
         "line 3: the path holds a control character"},
        {"a path twice", manifestWith("6 " + kHash + "  a\n7 " + kHash + "  a\n"), "line 4: \"a\" appears twice"},
        {"a file, then a directory of its name", manifestWith("6 " + kHash + "  a\n7 " + kHash + "  a/b\n"),
         "line 4: \"a\" is both a file and a directory"},
        {"a directory, then a file of its name", manifestWith("7 " + kHash + "  a/b/c\n6 " + kHash + "  a/b\n"),
         "line 4: \"a/b\" is both a file and a directory"},
        // The update never writes these from the remote tree.
        {"debug.log", manifestWith("6 " + kHash + "  debug.log\n"), "line 3: \"debug.log" + own},
        {"DEBUG.LOG", manifestWith("6 " + kHash + "  DEBUG.LOG\n"), "line 3: \"DEBUG.LOG" + own},
        // The running program's lock: the walk passes over it, so every run would miss it.
        {"upd.lock", manifestWith("6 " + kHash + "  upd.lock\n"), "line 3: \"upd.lock" + own},
        // A directory of such a name at the top is passed over just as the file is.
        {"a directory named like the log", manifestWith("6 " + kHash + "  debug.log/x\n"),
         "line 3: \"debug.log" + own},
        {"a directory named like the manifest", manifestWith("6 " + kHash + "  upd-manifest.txt/x\n"),
         "line 3: \"upd-manifest.txt" + own},
        {"the stored version", manifestWith("6 " + kHash + "  upd-version.txt\n"), "line 3: \"upd-version.txt" + own},
        {"the manifest itself", manifestWith("6 " + kHash + "  upd-manifest.txt\n"), "line 3: \"upd-manifest.txt" + own},
        {"its signature", manifestWith("6 " + kHash + "  upd-manifest.txt.minisig\n"),
         "line 3: \"upd-manifest.txt.minisig" + own},
        // A host could otherwise hand the next run a validator of its choosing.
        {"the manifest's validator", manifestWith("6 " + kHash + "  upd-manifest-validator.txt\n"),
         "line 3: \"upd-manifest-validator.txt" + own},
    };
    // The line numbers in the rows hold for the texts exactly as built above; adding a line to
    // manifestWith would shift them.
    checkCases(cases);
}

// The ways to fetch a file instead of its raw bytes, each right after its file's line.
TEST(ManifestParser, ReadsTheVariantLinesOfFormatTwoOnly) {
    const std::string head = "upd-manifest 2\nversion 3\nexpires 2028-02-29\n";
    // The file's own content has the hash kHash, which is what the case of a patch from the file's
    // own content uses as its base.
    const std::string file = "11400000 " + kHash + "  bin/esbuild\n";
    // The fields are the size and the hash of the compressed copy itself, not those of the file it
    // unpacks to.
    const std::string zstd = "zstd 4012345 " + kOther + "\n";
    // Writes the size, the patch's own hash and then the hash of the content it starts from. Size
    // and base are passed as text so that a case can give a bad one, such as a size of 0 or a base
    // of 63 digits.
    auto patch = [](const std::string& size, const std::string& base) {
        return "patch " + size + " " + kOther + " " + base + "\n";
    };
    // Bases that differ only after the digits of a patch's file name, which would share a path.
    const std::string base = kThird;
    // Builds a second base that has the first 16 digits of kThird and differs from it in the 17th.
    // The other 48 digits are all "0", or all "1" if kThird has a "0" in that place, so the two
    // can never turn out equal, whatever the hash is.
    const std::string sameStart = kThird.substr(0, 16) + std::string(48, kThird[16] == '0' ? '1' : '0');
    const Case cases[] = {
        {"format 2 without variants", head + file, ""},
        {"a compressed copy and two patches", head + file + zstd + patch("921034", base) + patch("1", kOther), ""},
        {"patches only", head + file + patch("921034", base), ""},
        {"variants of two files", head + file + zstd + "6 " + kOther + "  b\n" + patch("3", base), ""},
        {"a variant as large as a size can be", head + file + "zstd 9223372036854775807 " + kOther + "\n", ""},

        {"a compressed copy in format 1", manifestWith(file + zstd), "line 4: a \"zstd\" line in a format 1 manifest"},
        {"a patch in format 1", manifestWith(file + patch("5", base)),
         "line 4: a \"patch\" line in a format 1 manifest"},
        {"a compressed copy before any file", head + zstd + file, "line 4: a \"zstd\" line before any file line"},
        {"a patch right after the key", "upd-manifest 2\nversion 3\nkey " + kKey + "\n" + patch("5", base),
         "line 4: a \"patch\" line before any file line"},
        {"two compressed copies", head + file + zstd + zstd, "line 6: a second \"zstd\" line for one file"},
        {"two compressed copies around a patch", head + file + zstd + patch("5", base) + zstd,
         "line 7: a second \"zstd\" line for one file"},
        {"two patches from one base", head + file + patch("5", base) + patch("6", base),
         "line 6: two patches of one file from bases whose first 16 hexadecimal digits are the same"},
        {"two patches from bases with the same first 16 digits", head + file + patch("5", base) + patch("6", sameStart),
         "line 6: two patches of one file from bases whose first 16 hexadecimal digits are the same"},
        {"a patch from the file's own content", head + file + patch("5", kHash),
         "line 5: a patch from the file's own content"},
        {"a compressed copy of size 0", head + file + "zstd 0 " + kOther + "\n", "line 5: a variant of size 0"},
        {"a patch of size 0", head + file + patch("0", base), "line 5: a variant of size 0"},
        {"a size with a leading zero", head + file + "zstd 05 " + kOther + "\n",
         "line 5: the size is not a plain decimal number"},
        {"a size with a sign", head + file + "zstd +5 " + kOther + "\n", "line 5: the size is not a plain decimal number"},
        {"a size past 63 bits", head + file + "zstd 9223372036854775808 " + kOther + "\n",
         "line 5: the size is not a plain decimal number"},
        {"no size", head + file + "zstd " + kOther + "\n", "line 5: the size is not a plain decimal number"},
        {"two spaces after the word", head + file + "zstd  5 " + kOther + "\n",
         "line 5: the size is not a plain decimal number"},
        {"upper-case hash digits", head + file + "zstd 5 " + std::string(64, 'A') + "\n",
         "line 5: the hash is not 64 lower-case hexadecimal digits"},
        {"a hash of 63 digits", head + file + "zstd 5 " + kOther.substr(1) + "\n",
         "line 5: the hash is not 64 lower-case hexadecimal digits"},
        {"more after a compressed copy's hash", head + file + "zstd 5 " + kOther + " " + base + "\n",
         "line 5: more after the hash"},
        {"a trailing space", head + file + "zstd 5 " + kOther + " \n", "line 5: more after the hash"},
        {"a patch without its base", head + file + "patch 5 " + kOther + "\n",
         "line 5: the base is not a space and 64 lower-case hexadecimal digits"},
        {"a base of 63 digits", head + file + patch("5", base.substr(1)),
         "line 5: the base is not a space and 64 lower-case hexadecimal digits"},
        {"more after the base", head + file + "patch 5 " + kOther + " " + base + " x\n",
         "line 5: the base is not a space and 64 lower-case hexadecimal digits"},
        {"two spaces before the base", head + file + "patch 5 " + kOther + "  " + base + "\n",
         "line 5: the base is not a space and 64 lower-case hexadecimal digits"},
        // Neither word without its fields stands for a variant; neither is a file line either.
        {"the word alone", head + file + "zstd\n", "line 5: not a file line"},
        {"another word", head + file + "bsdiff 5 " + kOther + "\n", "line 5: the size is not a plain decimal number"},
        {"a cut-off variant line", head + file + "zstd 5 " + kOther, "line 5: no line end"},
    };
    // These rows check the verdict alone; what is stored for an accepted variant is checked in the
    // next test.
    checkCases(cases);
}

// Each size in the text is different (6, 4, 3, 2 and 9), so a value that ended up in the wrong
// variant or file shows at once.
TEST(ManifestParser, KeepsEachFilesVariantsInOrder) {
    // The two bases are written in the manifest with "old 2" first. The order expected below is
    // thus the order of the lines, not that of the names.
    FileDigest old1 = hashBytes("old 1"), old2 = hashBytes("old 2");
    ManifestParse parsed =
        parseManifest("upd-manifest 2\nversion 3\n6 " + kHash + "  bin/tool\nzstd 4 " + kOther + "\npatch 3 " +
                      kThird + " " + digestHex(old2) + "\npatch 2 " + kOther + " " + digestHex(old1) + "\n9 " +
                      kOther + "  plain\n");
    // ASSERT and not EXPECT, since what follows reads through the optional; the parser's own
    // message is printed if it refused the text.
    ASSERT_TRUE(parsed.manifest.has_value()) << parsed.problem;
    EXPECT_EQ(parsed.manifest->format, 2);
    // A reference into the parse result, good for as long as parsed lives. A path that is not in
    // the map makes at() throw, which GoogleTest reports as a failure of this test.
    const ManifestFile& tool = parsed.manifest->files.at("bin/tool");
    ASSERT_TRUE(tool.compressed.has_value());
    EXPECT_EQ(tool.compressed->size, 4u);
    // The parsed hash is a digest and the constant is text, so the digest is written out before
    // the two are compared.
    EXPECT_EQ(digestHex(tool.compressed->hash), kOther);
    // The count must be right before the patches are indexed; reading past the end of the vector
    // would be undefined.
    ASSERT_EQ(tool.patches.size(), 2u);
    EXPECT_EQ(tool.patches[0].size, 3u);
    EXPECT_EQ(digestHex(tool.patches[0].hash), kThird);
    // The base is the last hash on a patch line. Exchanged with the patch's own hash, kThird, it
    // would fail here.
    EXPECT_EQ(tool.patches[0].base, old2);
    EXPECT_EQ(tool.patches[1].size, 2u);
    EXPECT_EQ(tool.patches[1].base, old1);
    // The variant lines belong to the line above them only.
    const ManifestFile& plain = parsed.manifest->files.at("plain");
    // This file comes after the one with variants, so a parser that carried the last compressed
    // copy or patches over to the next file line would be caught.
    EXPECT_FALSE(plain.compressed.has_value());
    EXPECT_TRUE(plain.patches.empty());
    // The format number is kept from the first line and is not a fixed value: 2 above, 1 here.
    EXPECT_EQ(parseManifest("upd-manifest 1\nversion 1\n").manifest->format, 1);
}

// Format 3 says of every file whether it is executable; the formats before it say nothing, so
// that a program never strips a mode that an older manifest could not record.
TEST(ManifestParser, ReadsTheExecutableFlagOfFormatThreeOnly) {
    // Its own row type, because an accepted row also says what must have been recorded about the
    // file "a".
    struct ModeCase {
        const char* name;
        std::string text;
        std::string problem;              // "" when it must parse
        // Three states: true and false come from a format that records the mode, nothing from one
        // that does not. In format 3 a line without the flag means "not executable", which is
        // different from "not known".
        std::optional<bool> executable;   // of the file "a", when it parses
    };
    const std::string head3 = "upd-manifest 3\nversion 3\n";
    // The flag is a single "x" between the size and the hash. Where it is not accepted, the text
    // after the size is read as the hash, so "6 x", "6 w" and "6 X" before the hash all end in the
    // hash's message. With "6 x x" the first is taken as the flag and the second is what spoils
    // the hash. Each accepted row must contain a file named "a", as the loop looks it up.
    const ModeCase cases[] = {
        {"an executable", head3 + "6 x " + kHash + "  a\n", "", true},
        {"a plain file", head3 + "6 " + kHash + "  a\n", "", false},
        // Variants read as in format 2 after a flagged line.
        {"an executable with a compressed copy", head3 + "6 x " + kHash + "  a\nzstd 4 " + kOther + "\n", "", true},
        // A name that begins with "x " is still a name: the flag stands before the hash only.
        {"a path beginning with x", head3 + "6 " + kHash + "  x a\n6 x " + kHash + "  a\n", "", true},
        {"format 2 records no mode", "upd-manifest 2\nversion 3\n6 " + kHash + "  a\n", "", std::nullopt},
        {"format 1 records no mode", manifestWith("6 " + kHash + "  a\n"), "", std::nullopt},

        {"the flag in format 2", "upd-manifest 2\nversion 3\n6 x " + kHash + "  a\n",
         "line 3: the hash is not 64 lower-case hexadecimal digits", std::nullopt},
        {"the flag in format 1", manifestWith("6 x " + kHash + "  a\n"),
         "line 3: the hash is not 64 lower-case hexadecimal digits", std::nullopt},
        {"another flag", head3 + "6 w " + kHash + "  a\n", "line 3: the hash is not 64 lower-case hexadecimal digits",
         std::nullopt},
        {"the flag twice", head3 + "6 x x " + kHash + "  a\n",
         "line 3: the hash is not 64 lower-case hexadecimal digits", std::nullopt},
        {"the flag before the size", head3 + "x 6 " + kHash + "  a\n",
         "line 3: the size is not a plain decimal number", std::nullopt},
        {"the flag upper case", head3 + "6 X " + kHash + "  a\n",
         "line 3: the hash is not 64 lower-case hexadecimal digits", std::nullopt},
    };
    for (const ModeCase& c : cases) {
        SCOPED_TRACE(c.name);
        ManifestParse parsed = parseManifest(c.text);
        EXPECT_EQ(parsed.problem, c.problem);
        // Ends the test at the first row where verdict and expectation disagree.
        ASSERT_EQ(parsed.manifest.has_value(), c.problem.empty());
        if (parsed.manifest) {
            // Compares optional with optional, so "nothing" and false are not taken for each
            // other.
            EXPECT_EQ(parsed.manifest->files.at("a").executable, c.executable);
        }
    }
}

// Format 4 reads as format 3 and puts every file of it by its object name; no earlier format does.
TEST(ManifestParser, FormatFourPutsEveryFileByObject) {
    // A row for two properties that depend on the format: how a file is found, and whether its
    // mode is recorded.
    struct ObjectCase {
        const char* name;
        std::string text;
        std::string problem;  // "" when it must parse
        // A plain bool, unlike the mode: each accepted row says either yes or no. In refused rows
        // the value is filler that the loop does not read.
        bool byObject;        // of the file "a", when it parses
        std::optional<bool> executable;
    };
    // Added to a row of format 4 and one of format 3 to show that variants are still accepted
    // there and leave byObject as the format has it.
    const std::string variants = "zstd 4 " + kOther + "\n";
    // The name of the objects' directory is refused in a format 1 manifest as well, although that
    // format puts no file by object, and in any mix of upper and lower case as the last row shows.
    const ObjectCase cases[] = {
        {"format 4", "upd-manifest 4\nversion 3\n6 x " + kHash + "  a\n" + variants, "", true, true},
        {"format 4, a plain file", "upd-manifest 4\nversion 3\n6 " + kHash + "  a\n", "", true, false},
        {"format 3", "upd-manifest 3\nversion 3\n6 " + kHash + "  a\n" + variants, "", false, false},
        {"format 2", "upd-manifest 2\nversion 3\n6 " + kHash + "  a\n", "", false, std::nullopt},
        {"format 1", manifestWith("6 " + kHash + "  a\n"), "", false, std::nullopt},
        // The objects' directory is the program's own, as the variants' is.
        {"a file in the objects' directory", "upd-manifest 4\nversion 3\n6 " + kHash + "  upd-objects/ab/x\n",
         "line 3: \"upd-objects\" is a file of the program's own", false, std::nullopt},
        {"the objects' directory in another case", manifestWith("6 " + kHash + "  UPD-Objects\n"),
         "line 3: \"UPD-Objects\" is a file of the program's own", false, std::nullopt},
    };
    for (const ObjectCase& c : cases) {
        SCOPED_TRACE(c.name);
        ManifestParse parsed = parseManifest(c.text);
        EXPECT_EQ(parsed.problem, c.problem);
        ASSERT_EQ(parsed.manifest.has_value(), c.problem.empty());
        // A refused row has no manifest to look into; its last two values do not count.
        if (!parsed.manifest) continue;
        EXPECT_EQ(parsed.manifest->files.at("a").byObject, c.byObject);
        EXPECT_EQ(parsed.manifest->files.at("a").executable, c.executable);
    }
    FileDigest digest = hashBytes("hi\n");
    const std::string hex = digestHex(digest);
    // The path is made from the content's digest alone, without the file's name: the first two
    // digits name a directory, and the file in it carries all 64, those two included. A digest
    // beginning with "ab" lies at upd-objects/ab/ab and so on.
    EXPECT_EQ(objectPath(digest), "upd-objects/" + hex.substr(0, 2) + "/" + hex);
}

// The staged rollout's lines: a share and the release before, in their place after the key.
TEST(ManifestParser, ReadsTheRolloutAndThePreviousRelease) {
    // A row gives the two optional header values an accepted text must yield. The hashes of the
    // release before are not in the row, since they are the same wherever that line is accepted.
    struct RolloutCase {
        const char* name;
        std::string text;
        std::string problem;  // "" when it must parse
        // Nothing means no rollout line. That is not the same as a share of 0, which a manifest
        // can state and which has a row of its own.
        std::optional<int> rollout;
        std::optional<std::int64_t> previous;
    };
    const std::string head = "upd-manifest 4\nversion 8\nexpires 2028-02-29\n";
    // The first hash is that of the previous manifest and the second that of its signature, as the
    // checks at the end of the loop show.
    const std::string previous = "previous 7 " + kOther + " " + kThird + "\n";
    const std::string file = "6 " + kHash + "  a\n";
    // The header's order is expiry, key, rollout, previous, then the files. A line that comes too
    // late or twice is judged as a file line, whose size would be the word "rollout" or "key". The
    // share is a whole number from 0 to 100 in plain digits, so 101, 05 and 2.5 all get the same
    // message. A rollout is accepted in format 1 too, but the release before is refused in format
    // 3.
    const RolloutCase cases[] = {
        {"a share and the release before", head + "rollout 10\n" + previous + file, "", 10, 7},
        {"after a key", head + "key " + kKey + "\nrollout 0\n" + file, "", 0, std::nullopt},
        {"the release before alone", head + previous + file, "", std::nullopt, 7},
        {"all of them", head + "rollout 100\n" + file, "", 100, std::nullopt},
        {"a rollout in format 1", "upd-manifest 1\nversion 2\nrollout 5\n", "", 5, std::nullopt},
        {"past 100", head + "rollout 101\n", "line 4: the rollout is not a whole number of per cent from 0 to 100",
         std::nullopt, std::nullopt},
        {"a leading zero", head + "rollout 05\n",
         "line 4: the rollout is not a whole number of per cent from 0 to 100", std::nullopt, std::nullopt},
        {"a fraction", head + "rollout 2.5\n", "line 4: the rollout is not a whole number of per cent from 0 to 100",
         std::nullopt, std::nullopt},
        {"twice", head + "rollout 5\nrollout 6\n", "line 5: the size is not a plain decimal number", std::nullopt,
         std::nullopt},
        {"a key after the rollout", head + "rollout 5\nkey " + kKey + "\n",
         "line 5: the size is not a plain decimal number", std::nullopt, std::nullopt},
        {"the rollout after the release before", head + previous + "rollout 5\n",
         "line 5: the size is not a plain decimal number", std::nullopt, std::nullopt},
        {"after the files", head + file + "rollout 5\n", "line 5: the size is not a plain decimal number",
         std::nullopt, std::nullopt},
        // Found by object only, so before format 4 there is nothing to find it by.
        {"the release before in format 3", "upd-manifest 3\nversion 8\n" + previous,
         "line 3: a \"previous\" line in a manifest of a format before 4", std::nullopt, std::nullopt},
        {"a release before that is not older", head + "previous 8 " + kOther + " " + kThird + "\n",
         "line 4: the previous version is not older than this manifest's", std::nullopt, std::nullopt},
        {"one hash", head + "previous 7 " + kOther + "\n",
         "line 4: the previous release is not two hashes of 64 lower-case hexadecimal digits", std::nullopt,
         std::nullopt},
        {"no version", head + "previous " + kOther + " " + kThird + "\n",
         "line 4: the previous version is not a positive whole number", std::nullopt, std::nullopt},
    };
    for (const RolloutCase& c : cases) {
        SCOPED_TRACE(c.name);
        ManifestParse parsed = parseManifest(c.text);
        EXPECT_EQ(parsed.problem, c.problem);
        ASSERT_EQ(parsed.manifest.has_value(), c.problem.empty());
        if (!parsed.manifest) continue;
        EXPECT_EQ(parsed.manifest->rollout, c.rollout);
        // The presence has to agree before the fields are read through the optional, so this is an
        // ASSERT.
        ASSERT_EQ(parsed.manifest->previous.has_value(), c.previous.has_value());
        // From here on a row with a release before is certain, both in the table and in the parsed
        // manifest.
        if (!c.previous) continue;
        EXPECT_EQ(parsed.manifest->previous->version, *c.previous);
        // The two hashes are checked separately, against digests made afresh from the words behind
        // kOther and kThird; a parser that stored them the wrong way round would fail both lines.
        EXPECT_EQ(parsed.manifest->previous->manifestHash, hashBytes("other"));
        EXPECT_EQ(parsed.manifest->previous->signatureHash, hashBytes("third"));
    }
}

// The places of variants are worked out from the file's path and the base, and are not written in
// the manifest. The program that publishes a release must use the same names, so they are pinned
// here letter by letter.
TEST(ManifestParser, NamesWhereEachVariantLies) {
    FileDigest base = hashBytes("old 1");
    // The whole path is kept below the variants' directory, subdirectories included, and the
    // ending is added to the name.
    EXPECT_EQ(compressedCopyPath("bin/esbuild"), "upd-delta/bin/esbuild.zst");
    // Just 16 of the base's 64 digits go into the name. This is why the parser refuses two patches
    // of one file whose bases agree in those digits: both would lie at the same path.
    EXPECT_EQ(patchPath("bin/esbuild", base), "upd-delta/bin/esbuild." + digestHex(base).substr(0, 16) + ".patch");
    // Spaces stay as they are, and an ending the file already has is kept: ".zst" is followed by
    // the digits and ".patch", not replaced by them.
    EXPECT_EQ(patchPath("a b/c.zst", base), "upd-delta/a b/c.zst." + digestHex(base).substr(0, 16) + ".patch");
    // Both lie where a release's own file cannot, so no file of the release is ever overwritten.
    EXPECT_NE(manifestPathFault(compressedCopyPath("readme.txt")), "");
    // manifestPathFault gives the reason why a path is refused, and an empty text for one that a
    // manifest may list; any reason will do here.
    EXPECT_NE(manifestPathFault(patchPath("readme.txt", base)), "");
}

// Besides the files, the manifest holds a map from each directory to the names directly in it. No
// line of the text lists a directory, so the map has to come from the files' paths.
TEST(ManifestParser, KnowsEachFileAndWhatEachDirectoryHolds) {
    FileDigest other = hashBytes("other");
    // The three paths are picked for the directory map: one at the top, one two levels down with
    // spaces in its parts, and one that shares the directory "a" with it. The file of size 0 must
    // be kept like the others.
    ManifestParse parsed = parseManifest("upd-manifest 1\nversion 42\nexpires 2028-02-29\n6 " + kHash +
                                         "  readme.txt\n0 " + digestHex(other) + "  a/b c/d e.bin\n3 " + kHash +
                                         "  a/f\n");
    ASSERT_TRUE(parsed.manifest.has_value()) << parsed.problem;
    const Manifest& m = *parsed.manifest;
    EXPECT_EQ(m.version, 42);
    // 2028 is divisible by 4 and not by 100, so the 29th of February is a real day and the parser
    // has to store its number.
    EXPECT_EQ(m.expiresOn, parseDay("2028-02-29"));
    // Without a key line the field is empty, and the second manifest shows that with one it holds
    // the line's text unchanged, without the word "key".
    EXPECT_EQ(m.nextKey, "");
    ManifestParse handedOver = parseManifest("upd-manifest 1\nversion 2\nexpires 2028-02-29\nkey " + kKey + "\n");
    ASSERT_TRUE(handedOver.manifest.has_value()) << handedOver.problem;
    EXPECT_EQ(handedOver.manifest->nextKey, kKey);
    // The count shows that no directory was entered among the files; "a" and "a/b c" exist through
    // the paths alone.
    ASSERT_EQ(m.files.size(), 3u);
    EXPECT_EQ(m.files.at("readme.txt").size, 6u);
    EXPECT_EQ(m.files.at("readme.txt").hash, hashBytes("x"));
    EXPECT_EQ(m.files.at("a/b c/d e.bin").size, 0u);
    EXPECT_EQ(m.files.at("a/b c/d e.bin").hash, other);
    using Names = std::set<std::string>;
    // The top directory has the empty key, and the others end in "/". Names of subdirectories end
    // in "/" too, which tells them from files. The path "a/b c/d e.bin" thus leaves "a/" at the
    // top, "b c/" in "a/" and "d e.bin" in "a/b c/", and "a/" is entered once although two files
    // lie below it.
    std::map<std::string, Names> expected = {
        {"", Names{"readme.txt", "a/"}},
        {"a/", Names{"b c/", "f"}},
        {"a/b c/", Names{"d e.bin"}},
    };
    // The maps are compared whole, so a directory or name too many fails just as one too few does.
    EXPECT_EQ(m.directories, expected);
}

}  // namespace

// The manifest on its own: the hash that b2sum can check, the days of the expiry, the parser, and
// the check of a signed manifest (signed here with the real minisign and the test-only keys).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <vector>
#include <map>
#include <set>
#include <optional>
#include <string>

#include "support/publishing.h"
#include "support/temp_dir.h"
#include "update/file_hash.h"
#include "update/manifest.h"

namespace {

// What `b2sum -l 256` prints for the file, without the name.
std::string b2sumOf(const std::string& path) {
    std::string command = "b2sum -l 256 '" + path + "'";
    std::FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return "";
    char line[256] = "";
    std::string text = std::fgets(line, sizeof line, pipe) != nullptr ? line : "";
    pclose(pipe);
    return text.substr(0, text.find(' '));
}

TEST(FileHash, IsWhatB2sumPrintsHoweverTheBytesArrive) {
    // Past the first 4 MiB the hashing moves to a thread of its own, so the file is larger.
    const std::string bytes = pattern(10 * 1024 * 1024 + 3, 11);
    TempDir dir;
    writeFile(dir / "data", bytes);
    const std::string expected = b2sumOf(dir / "data");
    ASSERT_EQ(expected.size(), 64u) << "b2sum did not run";
    const std::string stale = pattern(6 * 1024 * 1024, 12);

    struct Case {
        const char* name;
        std::size_t piece;  // bytes per add(); 0: all at once
        std::size_t staleBytes;  // added and reset before the file's bytes
    };
    const Case cases[] = {
        {"all at once", 0, 0},
        // Single bytes: no block boundary of the hash, nor of a chunk handed to the hashing
        // thread, may lose or repeat one.
        {"one byte at a time", 1, 0},
        // A piece size that is no multiple of the hash's 128-byte block.
        {"pieces of 1000 bytes", 1000, 0},
        // The size libcurl hands over at most.
        {"pieces of 128 KiB", 128 * 1024, 0},
        // Pieces larger than the chunks the thread takes.
        {"pieces of 1 MiB and a byte", 1024 * 1024 + 1, 0},
        // A transfer that starts again: what came before is forgotten, a few bytes or enough
        // to have started the thread.
        {"after a reset of a few bytes", 128 * 1024, 34},
        {"after a reset of 6 MiB", 128 * 1024, stale.size()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StreamHash hash;
        hash.add(stale.data(), c.staleBytes);
        hash.reset();
        std::size_t piece = c.piece == 0 ? bytes.size() : c.piece;
        for (std::size_t at = 0; at < bytes.size(); at += piece)
            hash.add(bytes.data() + at, std::min(piece, bytes.size() - at));
        EXPECT_EQ(digestHex(hash.finish()), expected);
    }
    {
        // A download stopped halfway drops its hash unfinished, thread and all.
        StreamHash dropped;
        dropped.add(stale.data(), stale.size());
    }
    std::uint64_t size = 0;
    std::string error;
    std::optional<FileDigest> fromFile = hashFile(dir / "data", size, error);
    ASSERT_TRUE(fromFile.has_value()) << error;
    EXPECT_EQ(digestHex(*fromFile), expected);
    EXPECT_EQ(size, bytes.size());
    // The published value for no bytes at all.
    EXPECT_EQ(digestHex(hashBytes("")), "0e5751c026e543b2e8ab2eb06099daa1d1e5df47778f7787faab45cdf12fe3a8");
    EXPECT_FALSE(hashFile(dir / "missing", size, error).has_value());
    EXPECT_NE(error.find("open("), std::string::npos) << error;
}

TEST(ManifestDays, ReadOnlyRealDaysAndWriteThemBack) {
    struct Case {
        const char* text;
        std::optional<std::int64_t> day;  // days since 1970-01-01; nothing: refused
    };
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
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parseDay(c.text), c.day);
        if (c.day) {
            EXPECT_EQ(dayText(*c.day), c.text);
        }
    }
}

const std::string kHash = digestHex(hashBytes("x"));

std::string manifestWith(const std::string& fileLines) {
    return "upd-manifest 1\nversion 1\n" + fileLines;
}

TEST(ManifestParser, ReadsExactlyTheFormatAndNothingElse) {
    struct Case {
        const char* name;
        std::string text;
        std::string problem;  // "" when it must parse
    };
    const std::string own = "\" is a file of the program's own";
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

        {"empty text", "", "line 1: empty"},
        {"another format", "upd-manifest 2\nversion 1\n", "line 1: not \"upd-manifest 1\""},
        {"the format line with a trailing space", "upd-manifest 1 \nversion 1\n", "line 1: not \"upd-manifest 1\""},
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
        {"the stored version", manifestWith("6 " + kHash + "  upd-version.txt\n"), "line 3: \"upd-version.txt" + own},
        {"the manifest itself", manifestWith("6 " + kHash + "  upd-manifest.txt\n"), "line 3: \"upd-manifest.txt" + own},
        {"its signature", manifestWith("6 " + kHash + "  upd-manifest.txt.minisig\n"),
         "line 3: \"upd-manifest.txt.minisig" + own},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ManifestParse parsed = parseManifest(c.text);
        EXPECT_EQ(parsed.problem, c.problem) << "case \"" << c.name << "\"";
        EXPECT_EQ(parsed.manifest.has_value(), c.problem.empty()) << "case \"" << c.name << "\"";
    }
}

TEST(ManifestParser, KnowsEachFileAndWhatEachDirectoryHolds) {
    FileDigest other = hashBytes("other");
    ManifestParse parsed = parseManifest("upd-manifest 1\nversion 42\nexpires 2028-02-29\n6 " + kHash +
                                         "  readme.txt\n0 " + digestHex(other) + "  a/b c/d e.bin\n3 " + kHash +
                                         "  a/f\n");
    ASSERT_TRUE(parsed.manifest.has_value()) << parsed.problem;
    const Manifest& m = *parsed.manifest;
    EXPECT_EQ(m.version, 42);
    EXPECT_EQ(m.expiresOn, parseDay("2028-02-29"));
    ASSERT_EQ(m.files.size(), 3u);
    EXPECT_EQ(m.files.at("readme.txt").size, 6u);
    EXPECT_EQ(m.files.at("readme.txt").hash, hashBytes("x"));
    EXPECT_EQ(m.files.at("a/b c/d e.bin").size, 0u);
    EXPECT_EQ(m.files.at("a/b c/d e.bin").hash, other);
    using Names = std::set<std::string>;
    std::map<std::string, Names> expected = {
        {"", Names{"readme.txt", "a/"}},
        {"a/", Names{"b c/", "f"}},
        {"a/b c/", Names{"d e.bin"}},
    };
    EXPECT_EQ(m.directories, expected);
}

TEST(ManifestCheck, TakesOnlyAFreshManifestSignedByThePublisher) {
    const std::string text = "upd-manifest 1\nversion 5\nexpires 2026-06-15\n6 " + kHash + "  readme.txt\n";
    const std::string key = fixtureKey("test");
    const std::string signature = minisignSignature(text, "test");
    ASSERT_FALSE(signature.empty());
    const std::int64_t expiryDay = *parseDay("2026-06-15");
    std::string altered = text;
    altered[text.find("6 ")] = '7';
    const std::string malformed = "upd-manifest 1\nversion five\n";

    struct Case {
        const char* name;
        std::string text;
        std::string signature;
        std::string key;
        std::int64_t today;
        std::int64_t applied;
        std::string problem;
    };
    const Case cases[] = {
        {"valid, on its last day", text, signature, key, expiryDay, 0, ""},
        // The same release applied again is no rollback.
        {"the version already applied", text, signature, key, expiryDay, 5, ""},
        {"a newer version than the one applied", text, signature, key, expiryDay, 4, ""},
        {"an older version than the one applied", text, signature, key, expiryDay, 6,
         "version 5 is older than version 6 applied here"},
        {"the day after its expiry", text, signature, key, expiryDay + 1, 0, "expired on 2026-06-15"},
        // One changed digit is a different release.
        {"altered after signing", altered, signature, key, expiryDay, 0, "bad signature"},
        {"signed by another key", text, minisignSignature(text, "other"), key, expiryDay, 0, "unknown key"},
        // The signature of some other file of the publisher's, moved beside these bytes.
        {"signed as another file", text, minisignSignature(text, "test", "other-release.txt"), key, expiryDay, 0,
         "signature is for another file"},
        // A comment the publisher chose (minisign -t) names no file; the signature alone decides.
        {"a trusted comment without a file name", text, minisignSignature(text, "test", "x", "release 5"), key,
         expiryDay, 0, ""},
        {"an empty signature file", text, "", key, expiryDay, 0, "malformed signature"},
        {"no publisher key", text, signature, "", expiryDay, 0, "no publisher key configured"},
        // Signed, but not a manifest: refused rather than half understood.
        {"signed but malformed", malformed, minisignSignature(malformed, "test"), key, expiryDay, 0,
         "malformed manifest: line 2: the version is not a positive whole number"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ManifestCheck check = checkManifest(c.text, c.signature, c.key, c.today, c.applied);
        EXPECT_EQ(check.problem, c.problem) << "case \"" << c.name << "\"";
        EXPECT_EQ(check.manifest.has_value(), c.problem.empty()) << "case \"" << c.name << "\"";
        if (check.manifest) {
            EXPECT_EQ(check.manifest->version, 5);
        }
    }
}

// The publisher's tool, run as a publisher runs it.
TEST(ManifestTool, RecordsEveryFileThatUpdCanMirrorAndNothingElse) {
    namespace fs = std::filesystem;
    struct Case {
        const char* name;
        std::function<void(const std::string& dir)> tree;
        std::int64_t version;
        std::string expires;
        int status;  // the tool's exit status
        // The file paths the manifest must record, in its order; only when status is 0.
        std::vector<std::string> recorded;
    };
    auto standard = [](const std::string& dir) {
        fs::create_directories(dir + "/docs/release notes");
        fs::create_directories(dir + "/empty");
        writeFile(dir + "/readme.txt", "hello\n");
        writeFile(dir + "/zero.dat", "");
        writeFile(dir + "/docs/release notes/v 1.2.txt", pattern(70000, 3));
        writeFile(dir + "/postinstall.bat", "echo hi\n");
        fs::create_symlink("readme.txt", dir + "/link.txt");
        // Left from the release before: never part of the new manifest.
        writeFile(dir + "/upd-manifest.txt", "upd-manifest 1\nversion 1\n");
        writeFile(dir + "/upd-manifest.txt.minisig", "old signature");
    };
    const std::vector<std::string> standardFiles = {"docs/release notes/v 1.2.txt", "postinstall.bat",
                                                    "readme.txt", "zero.dat"};
    const Case cases[] = {
        // Links are not mirrored and the empty directory holds no file; the old manifest is replaced.
        {"a release", standard, 3, "", 0, standardFiles},
        {"a release with an expiry", standard, 4, "2030-01-31", 0, standardFiles},
        // upd never writes its own files from the remote tree, so a tree that holds one is an error.
        {"debug.log at the top", [&](const std::string& d) { standard(d); writeFile(d + "/debug.log", "x"); }, 3, "",
         1, {}},
        {"a name upd cannot mirror", [&](const std::string& d) { standard(d); writeFile(d + "/a\\b", "x"); }, 3, "",
         1, {}},
        {"version 0", standard, 0, "", 2, {}},
        {"an expiry that is no day", standard, 3, "2030-02-30", 2, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        c.tree(dir.path());
        const std::string before = readFile(dir / "upd-manifest.txt");
        EXPECT_EQ(runManifestTool(dir.path(), c.version, c.expires), c.status);
        const std::string text = readFile(dir / "upd-manifest.txt");
        if (c.status != 0) {
            EXPECT_EQ(text, before) << "a manifest was written after all";
            continue;
        }
        ManifestParse parsed = parseManifest(text);
        ASSERT_TRUE(parsed.manifest.has_value()) << parsed.problem;
        EXPECT_EQ(parsed.manifest->version, c.version);
        EXPECT_EQ(parsed.manifest->expiresOn, c.expires.empty() ? std::nullopt : parseDay(c.expires));
        std::vector<std::string> recorded;
        for (const auto& [path, file] : parsed.manifest->files) {
            recorded.push_back(path);
            EXPECT_EQ(file.size, fs::file_size(dir / path)) << path;
        }
        EXPECT_EQ(recorded, c.recorded);
        // The check the manifest's header promises a publisher, exactly as written there.
        std::string check = "cd '" + dir.path() +
                            "' && grep '^[0-9]' upd-manifest.txt | cut -d' ' -f2- | b2sum -l 256 --check --quiet";
        EXPECT_EQ(std::system(check.c_str()), 0) << "b2sum does not confirm the manifest";
        writeFile(dir / "readme.txt", "hellO\n");
        EXPECT_NE(std::system((check + " 2>/dev/null >/dev/null").c_str()), 0) << "b2sum missed an altered file";
    }
}

}  // namespace

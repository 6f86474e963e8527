// The hash that b2sum can check, and the check of a signed manifest (signed here with the real
// minisign and the test-only keys). The parser's own tests are in manifest_parser_test.cpp.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <vector>
#include <optional>
#include <string>

#include "support/publishing.h"
#include "support/temp_dir.h"
#include "trust/file_hash.h"
#include "trust/manifest.h"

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

const std::string kHash = digestHex(hashBytes("x"));

TEST(ManifestCheck, TakesOnlyAFreshManifestSignedByThePublisher) {
    const std::string text = "upd-manifest 1\nversion 5\nexpires 2026-06-15\n6 " + kHash + "  readme.txt\n";
    const std::string key = fixtureKey("test");
    const std::string signature = minisignSignature(text, "test");
    ASSERT_FALSE(signature.empty());
    const std::int64_t expiryDay = *parseDay("2026-06-15");
    std::string altered = text;
    altered[text.find("6 ")] = '7';
    const std::string malformed = "upd-manifest 1\nversion five\n";
    const std::string noExpiry = "upd-manifest 1\nversion 5\n6 " + kHash + "  readme.txt\n";

    struct Case {
        const char* name;
        std::string text;
        std::string signature;
        std::string key;
        std::int64_t today;
        std::int64_t applied;
        std::string problem;
        const char* entry = MANIFEST_NAME;  // the entry point the text came as
    };
    const Case cases[] = {
        {"valid, on its last day", text, signature, key, expiryDay, 0, ""},
        // The same release applied again is no rollback.
        {"the version already applied", text, signature, key, expiryDay, 5, ""},
        {"a newer version than the one applied", text, signature, key, expiryDay, 4, ""},
        {"an older version than the one applied", text, signature, key, expiryDay, 6,
         "version 5 is older than version 6 applied here"},
        {"the day after its expiry", text, signature, key, expiryDay + 1, 0, "expired on 2026-06-15"},
        // A manifest that never expires could hold a program at its release for ever, were the
        // server to serve it on and on.
        {"no expiry", noExpiry, minisignSignature(noExpiry, "test"), key, expiryDay, 0,
         "no expiry: a manifest must name its last day (\"expires YYYY-MM-DD\")"},
        // A year and a day is as far ahead as a manifest may be signed for, and a program whose
        // clock runs a day behind takes it too; a day more is refused.
        {"its last day 366 days ahead", text, signature, key, expiryDay - 366, 0, ""},
        {"its last day 367 days ahead: the clock a day behind", text, signature, key, expiryDay - 367, 0, ""},
        {"its last day 368 days ahead", text, signature, key, expiryDay - 368, 0,
         "expires on 2026-06-15, more than 367 days ahead"},
        // One changed digit is a different release.
        {"altered after signing", altered, signature, key, expiryDay, 0,
         "bad signature: upd-manifest.txt is not what key CF5898821085DA5A signed"},
        {"signed by another key", text, minisignSignature(text, "other"), key, expiryDay, 0,
         "unknown key: signature key id in upd-manifest.txt.minisig is 2390D59D9FC471B5, but the key id of the "
         "trusted key is CF5898821085DA5A"},
        // The signature of some other file of the publisher's, moved beside these bytes.
        {"signed as another file", text, minisignSignature(text, "test", "other-release.txt"), key, expiryDay, 0,
         "signature is for another file: its trusted comment names \"other-release.txt\""},
        // Each entry point of a tree published by content has its own signature, which counts for
        // it alone: one moved beside the other entry point is refused.
        {"the objects' entry point, signed as itself", text, minisignSignature(text, "test", OBJECTS_MANIFEST_NAME),
         key, expiryDay, 0, "", OBJECTS_MANIFEST_NAME},
        {"the objects' entry point with the plain one's signature", text, signature, key, expiryDay, 0,
         "signature is for another file: its trusted comment names \"upd-manifest.txt\"", OBJECTS_MANIFEST_NAME},
        {"the plain entry point with the objects' one's signature", text,
         minisignSignature(text, "test", OBJECTS_MANIFEST_NAME), key, expiryDay, 0,
         "signature is for another file: its trusted comment names \"upd-manifest-objects.txt\""},
        // A comment the publisher chose (minisign -t) names no file; the signature alone decides.
        {"a trusted comment without a file name", text, minisignSignature(text, "test", "x", "release 5"), key,
         expiryDay, 0, ""},
        {"an empty signature file", text, "", key, expiryDay, 0, "malformed signature: the file is empty"},
        {"no publisher key", text, signature, "", expiryDay, 0, "no publisher key configured"},
        // Signed, but not a manifest: refused rather than half understood.
        {"signed but malformed", malformed, minisignSignature(malformed, "test"), key, expiryDay, 0,
         "malformed manifest: line 2: the version is not a positive whole number"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ManifestCheck check =
            checkManifest(c.text, c.signature, KeyRing{c.key, "", false}, c.today, c.applied, c.entry);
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
        // --new-key: a file of tests/fixtures/minisign; "": none.
        std::string newKey = "";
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
    const std::string lastDay = dayText(today() + MAX_EXPIRY_DAYS);
    const Case cases[] = {
        // Links are not mirrored and the empty directory holds no file; the old manifest is replaced.
        {"a release", standard, 3, "", 0, standardFiles},
        {"a release with an expiry as far ahead as a program takes", standard, 4, lastDay, 0, standardFiles},
        {"a release expiring today", standard, 4, dayText(today()), 0, standardFiles},
        // What no program would take is not written: a day more than a program takes, or one gone by.
        {"an expiry beyond what a program takes", standard, 4, dayText(today() + MAX_EXPIRY_DAYS + 1), 2, {}},
        {"an expiry gone by", standard, 4, dayText(today() - 1), 2, {}},
        // upd never writes its own files from the remote tree, so a tree that holds one is an error.
        {"debug.log at the top", [&](const std::string& d) { standard(d); writeFile(d + "/debug.log", "x"); }, 3, "",
         1, {}},
        {"a name upd cannot mirror", [&](const std::string& d) { standard(d); writeFile(d + "/a\\b", "x"); }, 3, "",
         1, {}},
        // Close to what Windows refuses, but names it holds: no device, no trailing dot or space.
        {"names Windows holds",
         [&](const std::string& d) {
             standard(d);
             for (const char* name : {"console.txt", "aux2.txt", "COM10", "nul-device.log", "a. b", ".hidden"})
                 writeFile(d + "/" + name, name);
         },
         3, "", 0, {".hidden", "COM10", "a. b", "aux2.txt", "console.txt", "docs/release notes/v 1.2.txt",
                    "nul-device.log", "postinstall.bat", "readme.txt", "zero.dat"}},
        {"version 0", standard, 0, "", 2, {}},
        {"an expiry that is no day", standard, 3, "2030-02-30", 2, {}},
        // A release that hands over to another key names it, from its public key file.
        {"a release handed over to another key", standard, 5, "", 0, standardFiles, "other.pub"},
        // The secret key given by mistake, or any other file, is no public key.
        {"a secret key file as the new key", standard, 5, "", 2, {}, "other.key"},
        {"a missing key file", standard, 5, "", 2, {}, "missing.pub"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        c.tree(dir.path());
        const std::string before = readFile(dir / "upd-manifest.txt");
        const std::string newKeyFile =
            c.newKey.empty() ? "" : std::string(UPD_SOURCE_DIR) + "/tests/fixtures/minisign/" + c.newKey;
        EXPECT_EQ(runManifestTool(dir.path(), c.version, c.expires, newKeyFile), c.status);
        const std::string text = readFile(dir / "upd-manifest.txt");
        if (c.status != 0) {
            EXPECT_EQ(text, before) << "a manifest was written after all";
            continue;
        }
        ManifestParse parsed = parseManifest(text);
        ASSERT_TRUE(parsed.manifest.has_value()) << parsed.problem;
        EXPECT_EQ(parsed.manifest->version, c.version);
        // Without --expires the manifest expires in 90 days, as the tool says it does.
        EXPECT_EQ(parsed.manifest->expiresOn, c.expires.empty() ? today() + 90 : parseDay(c.expires));
        EXPECT_EQ(parsed.manifest->nextKey, c.newKey.empty() ? "" : fixtureKey("other"));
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

// Every name a run would refuse, on POSIX or on Windows, the tool refuses on a line of its own
// and writes no manifest; nothing below a refused directory is looked at.
TEST(ManifestTool, RefusesEachNameARunWouldRefuseOnALineOfItsOwn) {
    namespace fs = std::filesystem;
    struct Case {
        const char* name;
        std::vector<std::string> files;  // written below the top, beside a good readme.txt
        std::vector<std::string> refused;  // the refusals, in order: path and why
    };
    const std::string own = "\" is a file of the program's own";
    const std::string cannot = "\", which Windows names cannot";
    const Case cases[] = {
        // The running program's lock, which the walk passes over: every run would miss it.
        {"the lock at the top", {"upd.lock"}, {"upd.lock: cannot be published: \"upd.lock" + own}},
        {"the lock in capitals", {"UPD.LOCK"}, {"UPD.LOCK: cannot be published: \"UPD.LOCK" + own}},
        // A directory named like the log is passed over at the top just as the log is.
        {"a directory named like the log", {"debug.log/notes.txt"},
         {"debug.log/: cannot be published: \"debug.log" + own}},
        // Down in the tree the same name is an ordinary file.
        {"the lock's name one level down is fine", {"docs/upd.lock"}, {}},
        // Drive letters and streams.
        {"a colon", {"a:b"}, {"a:b: cannot be published: it holds \":" + cannot}},
        {"a star", {"a*b"}, {"a*b: cannot be published: it holds \"*" + cannot}},
        {"a question mark", {"why?"}, {"why?: cannot be published: it holds \"?" + cannot}},
        {"a double quote", {"say \"hi\""}, {"say \"hi\": cannot be published: it holds \"\"" + cannot}},
        {"angle brackets", {"<b>"}, {"<b>: cannot be published: it holds \"<" + cannot}},
        {"a bar", {"a|b"}, {"a|b: cannot be published: it holds \"|" + cannot}},
        // Windows drops them, so the file would land on "notes".
        {"a trailing dot", {"notes."}, {"notes.: cannot be published: it ends in a dot, which Windows drops"}},
        {"a trailing space", {"notes "}, {"notes : cannot be published: it ends in a space, which Windows drops"}},
        {"a device", {"CON"}, {"CON: cannot be published: Windows takes it for the device CON"}},
        {"a device with an extension, in small letters", {"aux.txt"},
         {"aux.txt: cannot be published: Windows takes it for the device AUX"}},
        {"a device with spaces before the dot", {"Nul .log"},
         {"Nul .log: cannot be published: Windows takes it for the device NUL"}},
        {"a numbered device", {"docs/lpt9.dat"}, {"docs/lpt9.dat: cannot be published: Windows takes it for the device LPT9"}},
        // One line for the directory, none for what it holds.
        {"a directory Windows cannot hold", {"com1/a.txt", "com1/b.txt"},
         {"com1/: cannot be published: Windows takes it for the device COM1"}},
        // Windows takes each pair for one name.
        {"two files that differ only in case", {"README.TXT"},
         {"readme.txt: cannot be published: its name differs only in case from README.TXT, which Windows takes for "
          "the same"}},
        {"a file and a directory that differ only in case", {"Docs", "docs/guide.txt"},
         {"docs/: cannot be published: its name differs only in case from Docs, which Windows takes for the same"}},
        {"two directories that differ only in case", {"Data/a.txt", "data/b.txt"},
         {"data/: cannot be published: its name differs only in case from Data, which Windows takes for the same"}},
        // Each on a line of its own, not the first alone.
        {"three at once", {"a:b", "CON", "upd.lock"},
         {"CON: cannot be published: Windows takes it for the device CON",
          "a:b: cannot be published: it holds \":" + cannot, "upd.lock: cannot be published: \"upd.lock" + own}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        writeFile(dir / "readme.txt", "hello\n");
        for (const std::string& file : c.files) {
            fs::create_directories(fs::path(dir / file).parent_path());
            writeFile(dir / file, file);
        }
        ManifestToolRun run = runManifestToolTold(dir.path(), 1);
        std::vector<std::string> refused;
        for (const std::string& line : run.errorLines)
            if (line.find(": cannot be published: ") != std::string::npos) refused.push_back(line.substr(14));
        EXPECT_EQ(refused, c.refused);
        if (c.refused.empty()) {
            EXPECT_EQ(run.status, 0);
            EXPECT_TRUE(fs::exists(dir / "upd-manifest.txt"));
            continue;
        }
        EXPECT_EQ(run.status, 1);
        EXPECT_FALSE(fs::exists(dir / "upd-manifest.txt")) << "a manifest was written after all";
        const std::size_t n = c.refused.size();
        const std::string last = run.errorLines.empty() ? "" : run.errorLines.back();
        EXPECT_EQ(last, "upd-manifest: no manifest written: " + std::to_string(n) +
                            (n == 1 ? " name cannot" : " names cannot") + " be published");
    }
}

}  // namespace

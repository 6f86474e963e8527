// The whole update under a signed manifest, against pyftpdlib on loopback: one table, each row a
// remote tree published with the real upd-manifest and minisign (then perhaps tampered with) and
// what the update must make of it.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/post_install_check.h"
#include "support/engine_run.h"
#include "support/ftp_server.h"
#include "support/publishing.h"
#include "support/temp_dir.h"
#include "trust/manifest.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kAllUpdated = "All files updated";
constexpr const char* kIncomplete = "Update incomplete - see debug.log";
constexpr std::int64_t kVersion = 7;

using Snapshot = std::map<std::string, std::string>;

Snapshot snapshotOf(const std::string& root) {
    Snapshot out;
    // The local index records inodes and times, which no test can foresee; its own tests look at it.
    for (auto& [path, content] : treeContents(root, {"debug.log", "upd-index.txt"})) out[path] = content;
    return out;
}

void write(const std::string& path, const std::string& content) {
    fs::create_directories(fs::path(path).parent_path());
    writeFile(path, content);
}

std::string postInstallFixture() {
    return readFile(std::string(UPD_SOURCE_DIR) + "/tests/fixtures/minisign/postinstall.bat");
}

struct Scene {
    TempDir remote, prog;
    std::string r(const std::string& relative) const { return remote / relative; }
    std::string l(const std::string& relative) const { return prog / relative; }
};

// A release: files at the top and two levels down, one big enough to take many deliveries, and the
// post-install script.
void standardRelease(Scene& s) {
    write(s.r("readme.txt"), "hello\n");
    write(s.r("big.bin"), pattern(300000, 5));
    write(s.r("docs/guide.txt"), "guide\n");
    write(s.r("docs/deep/leaf.txt"), "leaf\n");
    write(s.r("postinstall.bat"), postInstallFixture());
}

// An earlier release: other sizes, so each file is fetched.
void olderCopies(Scene& s) {
    write(s.l("readme.txt"), "the old readme\n");
    write(s.l("big.bin"), "the old, good big.bin\n");
}

void storedVersion9(Scene& s) {
    olderCopies(s);
    write(s.l("upd-version.txt"), "9\n");
}

void storedVersion5(Scene& s) {
    olderCopies(s);
    write(s.l("upd-version.txt"), "5\n");
}

// A stored version that this program did not write: the protection it gives cannot be trusted.
void storedVersionGarbled(Scene& s) {
    olderCopies(s);
    write(s.l("upd-version.txt"), "seven\n");
}

void untouched(Scene&) {}

// One byte of big.bin changed: the same size, so only the hash tells.
void alterBigBin(Scene& s) {
    std::string bytes = readFile(s.r("big.bin"));
    bytes[bytes.size() / 2] ^= 0x20;
    writeFile(s.r("big.bin"), bytes);
}

void growBigBin(Scene& s) {
    writeFile(s.r("big.bin"), readFile(s.r("big.bin")) + "appended after signing");
}

void addUnlisted(Scene& s) {
    write(s.r("extra.txt"), "not part of the release\n");
    write(s.r("extra-dir/inside.txt"), "nor this\n");
}

void removeGuide(Scene& s) {
    fs::remove(s.r("docs/guide.txt"));
}

void removeManifest(Scene& s) {
    fs::remove(s.r(MANIFEST_NAME));
}

void alterManifest(Scene& s) {
    std::string text = readFile(s.r(MANIFEST_NAME));
    text.replace(text.find("version 7"), 9, "version 8");
    writeFile(s.r(MANIFEST_NAME), text);
}

void alterScript(Scene& s) {
    std::string script = readFile(s.r("postinstall.bat"));
    script.replace(script.find("installed"), 9, "INSTALLED");
    writeFile(s.r("postinstall.bat"), script);
}

bool everything(const std::string&) {
    return true;
}
bool nothing(const std::string&) {
    return false;
}
// A run that met an error after the walk made its directories: they stay, its files are not
// switched in.
bool directoriesOnly(const std::string& path) {
    return path.back() == '/';
}
bool allButExtra(const std::string& path) {
    return path.rfind("extra", 0) != 0;
}

// What the program directory keeps of a release once its run has ended.
enum class Stored {
    Nothing,  // refused: nothing of it
    Floor,    // verified, but the run met an error: its version, so that no older release can undo it
    Release,  // a run without an error: its version and its manifest, which vouches for the script
};

struct Case {
    const char* name;
    const char* signer;  // whose secret key signs the manifest: "test" is the program's key
    // Days from today to the expiry, written over the tool's by hand; nothing: the tool's own.
    std::optional<int> expiresIn;
    std::function<void(Scene&)> tamper;  // what happens to the remote tree after signing
    std::function<void(Scene&)> local;  // the program directory before the run
    // The remote files that must arrive whole (the manifest's own files aside); everything else of
    // the program directory stays as it was.
    std::function<bool(const std::string&)> lands;
    Stored stored;  // what is kept of the release afterwards
    const char* caption;
    std::vector<std::string> logHas;  // texts that some line of debug.log must hold
    const char* neverRequested = nullptr;  // text no command to the server may hold
    // What the post-install check says afterwards ("" when the script may run).
    const char* postInstall = "";
};

const std::string kRefused = "downloadThread: manifest refused: ";

const Case kCases[] = {
    // The release arrives whole, and its version and manifest are kept.
    {"valid", "test", std::nullopt, untouched, olderCopies, everything, Stored::Release, kAllUpdated,
     {"downloadThread: manifest version 7 verified"}},
    // A newer release raises the version applied here; one that expires later today is still good.
    {"valid, newer than the version applied, expiring today", "test", 0, untouched, storedVersion5, everything,
     Stored::Release, kAllUpdated, {}},
    // One file changed on the server after signing: that file is not written, its old copy stays
    // whole, the run says it is incomplete, and since the release did not arrive whole none of
    // it is switched in (so no script either).
    {"one file altered after signing", "test", std::nullopt, alterBigBin, olderCopies, directoriesOnly, Stored::Floor,
     kIncomplete,
     {"downloadFile: big.bin: not what the manifest signed; local file left as it was"}, nullptr,
     "no script"},
    // What the publisher did not sign is never asked for: the manifest is the tree.
    {"an extra unlisted file and directory", "test", std::nullopt, addUnlisted, olderCopies, allButExtra,
     Stored::Release, kAllUpdated, {}, "extra"},
    // A signed file the server does not have is an error, not an older release that passes: the
    // files that did arrive are not switched in.
    {"a listed file missing", "test", std::nullopt, removeGuide, olderCopies, directoriesOnly, Stored::Floor, kIncomplete,
     {"downloadThread: release 7 is not fully published yet: no mirror has 1 of its files (the first: docs/guide.txt: "},
     nullptr, "no script"},
    // Without a valid manifest nothing at all is written.
    {"manifest missing", "test", std::nullopt, removeManifest, olderCopies, nothing, Stored::Nothing, kIncomplete,
     {kRefused + "upd-manifest.txt could not be fetched"}, "RETR big.bin", "no script"},
    {"signature by another key", "other", std::nullopt, untouched, olderCopies, nothing, Stored::Nothing, kIncomplete,
     {kRefused + "unknown key: signature key id in upd-manifest.txt.minisig is 2390D59D9FC471B5, but the key id "
                 "of the trusted key is CF5898821085DA5A"},
     "RETR big.bin", "no script"},
    {"manifest altered after signing", "test", std::nullopt, alterManifest, olderCopies, nothing, Stored::Nothing, kIncomplete,
     {kRefused + "bad signature: upd-manifest.txt is not what key CF5898821085DA5A signed"}, "RETR big.bin",
     "no script"},
    {"expired", "test", -1, untouched, olderCopies, nothing, Stored::Nothing, kIncomplete,
     {kRefused + "expired on " + dayText(today() - 1)}, "RETR big.bin", "no script"},
    // An older release, however validly signed, cannot roll the application back.
    {"version lower than stored", "test", std::nullopt, untouched, storedVersion9, nothing, Stored::Nothing, kIncomplete,
     {kRefused + "version 7 is older than version 9 applied here"}, "RETR big.bin", "no script"},
    {"a stored version that is no version", "test", std::nullopt, untouched, storedVersionGarbled, nothing,
     Stored::Nothing, kIncomplete, {kRefused + "the version applied here cannot be read: upd-version.txt: not a version"},
     "RETR big.bin", "no script"},
    // The server sends more than the publisher signed: cut off at the signed size, and the
    // release, incomplete, is not switched in.
    {"a size larger in the listing than in the manifest", "test", std::nullopt, growBigBin, olderCopies, directoriesOnly,
     Stored::Floor, kIncomplete, {"more bytes arrived than expected (300000)"}, nullptr, "no script"},
    // A script changed after signing is never written, so it can never run; nor is the rest of
    // the release, which did not arrive whole.
    {"postinstall.bat altered", "test", std::nullopt, alterScript, olderCopies, directoriesOnly, Stored::Floor, kIncomplete,
     {"downloadFile: postinstall.bat: not what the manifest signed; local file left as it was"}, nullptr,
     "no script"},
};

void runCase(const Case& c) {
    Scene scene;
    standardRelease(scene);
    ManifestRelease release;
    release.version = kVersion;
    release.signers = {c.signer};
    if (c.expiresIn)
        release.edit = [&](std::string& text) { text = withExpiry(text, dayText(today() + *c.expiresIn)); };
    publishRelease(scene.remote.path(), release);
    c.tamper(scene);
    c.local(scene);
    const Snapshot remote = snapshotOf(scene.remote.path());
    const Snapshot before = snapshotOf(scene.prog.path());

    Snapshot expected = before;
    for (const auto& [path, content] : remote) {
        if (path == MANIFEST_NAME || path == MANIFEST_SIGNATURE_NAME || !c.lands(path)) continue;
        expected[path] = content;
    }
    if (c.stored != Stored::Nothing) expected["upd-version.txt"] = std::to_string(kVersion) + "\n";
    if (c.stored == Stored::Release) {
        expected[MANIFEST_NAME] = remote.at(MANIFEST_NAME);
        expected[MANIFEST_SIGNATURE_NAME] = remote.at(MANIFEST_SIGNATURE_NAME);
    }

    FtpServer server(FtpServerKind::Pyftpdlib, scene.remote.path());
    ASSERT_TRUE(server.ok()) << server.errorText();
    std::vector<std::string> log, captions;
    int errors = -1;
    std::string postInstall;
    {
        EngineRun run(scene.prog.path(), server.url());
        run.config.publisherKey = fixtureKey("test");
        run.runOnce();
        log = run.log();
        captions = run.channel.captions();
        errors = run.errors();
        postInstall = loadAuthenticScript(fixtureKey("test")).problem;
    }

    ASSERT_FALSE(captions.empty());
    EXPECT_EQ(captions.back(), c.caption);
    EXPECT_EQ(errors == 0, std::string(c.caption) == kAllUpdated) << errors << " errors";
    EXPECT_EQ(snapshotOf(scene.prog.path()), expected);
    for (const std::string& text : c.logHas) {
        bool seen = std::any_of(log.begin(), log.end(),
                                [&](const std::string& line) { return line.find(text) != std::string::npos; });
        EXPECT_TRUE(seen) << "no log line holds \"" << text << "\"";
    }
    if (c.neverRequested != nullptr) {
        for (const std::string& command : server.commands())
            EXPECT_EQ(command.find(c.neverRequested), std::string::npos) << "the server was asked: " << command;
    }
    EXPECT_EQ(postInstall, c.postInstall);
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back(), "downloadThread: done");
}

TEST(SignedManifest, NothingIsWrittenThatThePublisherDidNotSign) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(std::string("row \"") + c.name + "\"");
        runCase(c);
    }
}

// A build without a publisher key verifies nothing, as it always did: the manifest is a file like
// any other and a tampered file is written all the same.
TEST(SignedManifest, WithoutAPublisherKeyNothingIsVerified) {
    Scene scene;
    standardRelease(scene);
    publishManifest(scene.remote.path(), kVersion);
    alterBigBin(scene);
    FtpServer server(FtpServerKind::Pyftpdlib, scene.remote.path());
    ASSERT_TRUE(server.ok()) << server.errorText();
    std::vector<std::string> log, captions;
    {
        EngineRun run(scene.prog.path(), server.url());
        run.runOnce();
        log = run.log();
        captions = run.channel.captions();
    }
    EXPECT_EQ(snapshotOf(scene.prog.path()), snapshotOf(scene.remote.path()));
    ASSERT_FALSE(captions.empty());
    EXPECT_EQ(captions.back(), kAllUpdated);
    // The manifest's own files arrive as plain files; nothing speaks of checking them.
    for (const std::string& line : log) {
        EXPECT_EQ(line.rfind("downloadThread: manifest", 0), std::string::npos) << line;
        EXPECT_EQ(line.find("not in the manifest"), std::string::npos) << line;
    }
}

bool logHolds(const std::vector<std::string>& log, const std::string& text) {
    return std::any_of(log.begin(), log.end(), [&](const std::string& line) { return line.find(text) != std::string::npos; });
}

// A file cut off in the middle and fetched on from where it stopped is hashed as one: the bytes of
// the first try count once. Where the server cannot resume, the file starts again from its first
// byte, and so does its hash. The manifest and its signature, cut the same way, are fetched again
// whole before anything else.
TEST(SignedManifest, ATransferCutAndTriedAgainIsHashedWhole) {
    struct Case {
        const char* scenario;
        const char* retried;  // the retry line of big.bin
    };
    const Case cases[] = {
        {"cut-once", "downloadFile: retrying big.bin at "},
        {"cut-once-norest", "downloadFile: retrying big.bin at 0: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scenario);
        Scene scene;
        standardRelease(scene);
        publishManifest(scene.remote.path(), kVersion);
        olderCopies(scene);
        const Snapshot before = snapshotOf(scene.prog.path());
        Snapshot expected = before;
        for (const auto& [path, content] : snapshotOf(scene.remote.path())) expected[path] = content;
        expected["upd-version.txt"] = "7\n";

        FtpServer server(FtpServerKind::Fault, scene.remote.path(), c.scenario);
        ASSERT_TRUE(server.ok()) << server.errorText();
        EngineRun run(scene.prog.path(), server.url());
        run.config.publisherKey = fixtureKey("test");
        // The first fetch of every file is cut, the manifest's two files' too.
        run.runOnce();
        std::vector<std::string> log = run.log();
        for (const char* name : {MANIFEST_NAME, MANIFEST_SIGNATURE_NAME})
            EXPECT_TRUE(logHolds(log, "fetchIntoBuffer: retrying " + server.url() + name + ": ")) << name;
        EXPECT_TRUE(logHolds(log, "downloadThread: manifest version 7 verified"));
        EXPECT_TRUE(logHolds(log, c.retried));
        ASSERT_FALSE(run.channel.captions().empty());
        EXPECT_EQ(run.channel.captions().back(), kAllUpdated);
        EXPECT_EQ(run.errors(), 0);
        EXPECT_EQ(snapshotOf(scene.prog.path()), expected);
        // The signed hash tells a stitched file; no modification time is asked for.
        EXPECT_EQ(server.count("MDTM"), 0);
    }
}

// --- Keys and the clock, release after release ----------------------------------------------

// What a run writes of a release.
enum class Lands {
    Nothing,      // refused: not a byte
    Directories,  // taken, but every file failed: the directories that hold them, and no file
    Files,        // every file of it that the server has
};

// One release of a row: published as a publisher does (perhaps then damaged), run, and what must
// hold after its run.
struct KeyedRelease {
    std::int64_t version;
    std::vector<std::string> signers;  // fixture keys, their signatures one after another
    std::string newKey;                 // upd-manifest --new-key <fixture>.pub; "": none
    std::function<void(std::string&)> edit;  // the manifest's text changed by hand before signing
    std::vector<std::string> missing;   // signed, then taken off the server
    const char* caption;
    std::vector<std::string> logHas;  // texts that some line of debug.log must hold
    Lands lands;
    const char* keyFile;              // the fixture key of upd-keys.txt afterwards; "": no such file
    bool successorSpent;              // upd-keys.txt names the successor as spent
    std::string floor;                // upd-version.txt afterwards; "": no such file
    std::string postInstall;          // what the post-install check says afterwards
    // Done to the program directory before this release's run; null: nothing.
    std::function<void(const std::string& prog)> before = nullptr;
};

struct KeyedCase {
    const char* name;
    bool successor;        // the build carries the successor key
    const char* scenario;  // the fault server's scenario; "none": pyftpdlib as it is
    int rateWindowMs;      // the pool's rate window; 0: the program's own
    int boundSeconds;      // each run must end by itself within this
    std::vector<KeyedRelease> releases;
};

const std::string kTestId = "CF5898821085DA5A", kOtherId = "2390D59D9FC471B5", kSuccessorId = "DD464C886230254";
// What upd-version.txt adds once manifests here must be signed by the other key of upd-keys.txt.
const std::string kOtherIdLine = kOtherId + "\n";

std::string unknownKey(const std::string& signedBy, const std::string& trusted) {
    return "unknown key: signature key id in upd-manifest.txt.minisig is " + signedBy +
           ", but the key id of the trusted key is " + trusted;
}

const std::string kRotated = "downloadThread: key rotated: manifests must be signed by key " + kOtherId +
                             " from now on; key " + kTestId + " is refused";

void withoutExpiry(std::string& text) {
    text = withExpiry(text, "");
}
void expiringIn368Days(std::string& text) {
    text = withExpiry(text, dayText(today() + 368));
}

// A trickling server holds each try for one rate window (0.5 s here): five files of three tries,
// with the pauses between them (0.25 s and 0.5 s), take 5 x (3 x 0.5 s + 0.75 s) = 11.25 s one
// after another at the most.
constexpr int kTrickleWindowMs = 500;
constexpr int kTrickleBoundSeconds = 12 + 5;

// The old key's manifest at a program that has moved to the other key.
const std::string kOldKeyRefused = kRefused + unknownKey(kTestId, kOtherId);

const std::string kKeyFileMissing =
    kRefused + "the keys trusted here cannot be read: upd-keys.txt is missing, but upd-version.txt says manifests " +
    "here are signed by key " + kOtherId +
    "; put back upd-keys.txt from a copy of this program directory, or install the program again";

void deleteKeyFile(const std::string& prog) {
    fs::remove(prog + "/" + KEY_STORE_NAME);
}
void putBackKeyFile(const std::string& prog) {
    writeFile(prog + "/" + KEY_STORE_NAME, "upd-keys 1\nkey " + fixtureKey("other") + "\n");
}
void deleteVersionFile(const std::string& prog) {
    fs::remove(prog + "/" + STORED_VERSION_NAME);
}

const std::vector<KeyedCase> kKeyedCases = {
    // The planned rotation: the old and the new key sign the hand-over; from then on the new key's
    // manifests are taken and the old key's refused, one line in the log saying so.
    {"a planned rotation", false, "none", 0, 20,
     {{8, {"test", "other"}, "other", nullptr, {}, kAllUpdated, {kRotated},  //
       Lands::Files, "other", false, "8\nkey " + kOtherIdLine, ""},
      {9, {"other"}, "", nullptr, {}, kAllUpdated, {},  //
       Lands::Files, "other", false, "9\nkey " + kOtherIdLine, ""},
      {10, {"test"}, "", nullptr, {}, kIncomplete, {kOldKeyRefused},  //
       Lands::Nothing, "other", false, "9\nkey " + kOtherIdLine, ""}}},
    // The key file deleted after a rotation (a clean-up tool, a directory restored in part): the key
    // built in is not trusted again, nor the new one without its file, and the line says how to
    // recover; with the file put back the new key's releases are taken again.
    {"the key file deleted after a rotation", false, "none", 0, 20,
     {{8, {"test", "other"}, "other", nullptr, {}, kAllUpdated, {kRotated},  //
       Lands::Files, "other", false, "8\nkey " + kOtherIdLine, ""},
      {9, {"test"}, "", nullptr, {}, kIncomplete, {kKeyFileMissing},  //
       Lands::Nothing, "", false, "8\nkey " + kOtherIdLine, "", deleteKeyFile},
      {9, {"other"}, "", nullptr, {}, kIncomplete, {kKeyFileMissing},  //
       Lands::Nothing, "", false, "8\nkey " + kOtherIdLine, ""},
      {9, {"other"}, "", nullptr, {}, kAllUpdated, {"downloadThread: manifest version 9 verified"},  //
       Lands::Files, "other", false, "9\nkey " + kOtherIdLine, "", putBackKeyFile}}},
    // The version file deleted: the kept manifest of the last clean run still holds the floor, so
    // an older signed release cannot roll the program back.
    {"the version file deleted", false, "none", 0, 20,
     {{8, {"test"}, "", nullptr, {}, kAllUpdated, {},  //
       Lands::Files, "", false, "8\n", ""},
      {7, {"test"}, "", nullptr, {}, kIncomplete, {kRefused + "version 7 is older than version 8 applied here"},  //
       Lands::Nothing, "", false, "", "", deleteVersionFile}}},
    // A stranger who names his own key and signs with it: refused, nothing written, and the key
    // built in still rules.
    {"a rotation signed by a stranger", false, "none", 0, 20,
     {{8, {"other"}, "other", nullptr, {}, kIncomplete, {kRefused + unknownKey(kOtherId, kTestId)},
       Lands::Nothing, "", false, "", "no script"},
      {8, {"test"}, "", nullptr, {}, kAllUpdated, {},  //
       Lands::Files, "", false, "8\n", ""}}},
    // The successor's manifest is taken once: it hands over to a new key, and from then on both
    // the successor and the publisher key are refused.
    {"the successor's manifest", true, "none", 0, 20,
     {{8, {"successor", "other"}, "other", nullptr, {}, kAllUpdated,
       {"downloadThread: the successor key " + kSuccessorId + " signed this manifest: manifests must be signed by " +
        "key " + kOtherId + " from now on; keys " + kTestId + " and " + kSuccessorId + " are refused"},
       Lands::Files, "other", true, "8\nkey " + kOtherIdLine, ""},
      {9, {"successor"}, "", nullptr, {}, kIncomplete, {kRefused + unknownKey(kSuccessorId, kOtherId)},
       Lands::Nothing, "other", true, "8\nkey " + kOtherIdLine, ""},
      {9, {"test"}, "", nullptr, {}, kIncomplete, {kOldKeyRefused},  //
       Lands::Nothing, "other", true, "8\nkey " + kOtherIdLine, ""}}},
    // The hand-over's run fails (a signed file is missing): the new key and the version floor
    // were stored before any file was fetched, so they hold, while none of its files are switched
    // in; the old key is refused from then on; the kept manifest is still the last clean run's,
    // which the old key signed, so the script is not trusted until the hand-over, served again
    // whole, has run clean.
    {"a rotation whose run fails", false, "none", 0, 20,
     {{7, {"test"}, "", nullptr, {}, kAllUpdated, {},  //
       Lands::Files, "", false, "7\n", ""},
      {8, {"test", "other"}, "other", nullptr, {"docs/guide.txt"}, kIncomplete,
       {kRotated, "is not fully published yet: no mirror has 1 of its files (the first: docs/guide.txt: "},  //
       Lands::Directories, "other", false, "8\nkey " + kOtherIdLine, unknownKey(kTestId, kOtherId)},
      {9, {"test"}, "", nullptr, {}, kIncomplete, {kOldKeyRefused},  //
       Lands::Nothing, "other", false, "8\nkey " + kOtherIdLine, unknownKey(kTestId, kOtherId)},
      {8, {"test", "other"}, "other", nullptr, {}, kAllUpdated, {"downloadThread: manifest version 8 verified"},
       Lands::Files, "other", false, "8\nkey " + kOtherIdLine, ""}}},
    // Every manifest must carry its last day, and none further than 366 days and a day of slack ahead.
    {"no expiry", false, "none", 0, 20,
     {{8, {"test"}, "", withoutExpiry, {}, kIncomplete,
       {kRefused + "no expiry: a manifest must name its last day (\"expires YYYY-MM-DD\")"},  //
       Lands::Nothing, "", false, "", "no script"}}},
    {"an expiry beyond 367 days", false, "none", 0, 20,
     {{8, {"test"}, "", expiringIn368Days, {}, kIncomplete,
       {kRefused + "expires on " + dayText(today() + 368) + ", more than 367 days ahead"},  //
       Lands::Nothing, "", false, "", "no script"}}},
    // One byte every 4 s never trips the idle clock; the rate clock breaks each try after its
    // window, each file fails after its tries, and the run ends with errors within the bound.
    {"a trickling server", false, "trickle", kTrickleWindowMs, kTrickleBoundSeconds,
     {{1, {"test"}, "", nullptr, {}, kIncomplete,
       {"downloadFile: retrying big.bin at ", "less than 1 KiB/s over 500 ms (", "downloadFile: transfer failed: "},
       Lands::Directories, "", false, "1\n", "no script"}}},
};

// The files of the release `version`, each telling its version.
void keyedRelease(Scene& s, std::int64_t version) {
    for (const auto& entry : fs::directory_iterator(s.remote.path())) fs::remove_all(entry.path());
    const std::string v = std::to_string(version);
    write(s.r("readme.txt"), "release " + v + "\n");
    write(s.r("big.bin"), pattern(300000, static_cast<unsigned>(version)));
    write(s.r("docs/guide.txt"), "guide " + v + "\n");
    write(s.r("docs/deep/leaf.txt"), "leaf " + v + "\n");
    write(s.r("postinstall.bat"), postInstallFixture());
}

// The program directory's files, the program's own aside.
Snapshot programFiles(const Scene& s) {
    Snapshot files;
    for (auto& [path, content] : snapshotOf(s.prog.path()))
        if (path.rfind("upd-", 0) != 0) files[path] = content;
    return files;
}

std::string keyFileText(const char* key, bool successorSpent) {
    if (*key == '\0') return "";
    std::string text = "upd-keys 1\nkey " + fixtureKey(key) + "\n";
    if (successorSpent) text += "spent " + fixtureKey("successor") + "\n";
    return text;
}

std::string fileOrNothing(const std::string& path) {
    return fs::exists(path) ? readFile(path) : "";
}

TEST(SignedManifest, TheKeysAndTheCalendarDecideWhichManifestIsTaken) {
    for (const KeyedCase& c : kKeyedCases) {
        SCOPED_TRACE(std::string("row \"") + c.name + "\"");
        Scene scene;
        olderCopies(scene);
        bool fault = std::string(c.scenario) != "none";
        FtpServer server(fault ? FtpServerKind::Fault : FtpServerKind::Pyftpdlib, scene.remote.path(), c.scenario);
        ASSERT_TRUE(server.ok()) << server.errorText();
        int number = 0;
        for (const KeyedRelease& release : c.releases) {
            SCOPED_TRACE("release " + std::to_string(++number) + ", version " + std::to_string(release.version));
            keyedRelease(scene, release.version);
            ManifestRelease published;
            published.version = release.version;
            published.signers = release.signers;
            published.newKey = release.newKey;
            published.edit = release.edit;
            publishRelease(scene.remote.path(), published);
            for (const std::string& path : release.missing) fs::remove(scene.r(path));
            if (release.before) release.before(scene.prog.path());

            Snapshot expected = programFiles(scene);
            for (const auto& [path, content] : snapshotOf(scene.remote.path())) {
                bool directory = path.back() == '/';
                if (path.rfind("upd-", 0) == 0 || release.lands == Lands::Nothing) continue;
                if (directory || release.lands == Lands::Files) expected[path] = content;
            }
            std::vector<std::string> log, captions;
            std::string postInstall;
            bool ended = false;
            auto began = std::chrono::steady_clock::now();
            {
                EngineRun run(scene.prog.path(), server.url());
                run.config.publisherKey = fixtureKey("test");
                if (c.successor) run.config.successorKey = fixtureKey("successor");
                if (c.rateWindowMs != 0) run.config.source.pool.rateWindowMs = c.rateWindowMs;
                run.start();
                ended = run.waitForLogLine("downloadThread: done", c.boundSeconds);
                run.stop();
                log = run.log();
                captions = run.channel.captions();
                postInstall = loadTrustedScript(run.config.publisherKey, run.config.successorKey).problem;
            }
            auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
            std::string logText;
            for (const std::string& line : log) logText += line + "\n";
            SCOPED_TRACE("the run's log:\n" + logText);
            EXPECT_TRUE(ended) << "the run did not end within " << c.boundSeconds << " s";
            EXPECT_LE(took.count(), c.boundSeconds * 1000);
            ASSERT_FALSE(captions.empty());
            EXPECT_EQ(captions.back(), release.caption);
            for (const std::string& text : release.logHas)
                EXPECT_TRUE(logHolds(log, text)) << "no log line holds " << text;
            EXPECT_EQ(programFiles(scene), expected);
            EXPECT_EQ(fileOrNothing(scene.l(KEY_STORE_NAME)), keyFileText(release.keyFile, release.successorSpent));
            EXPECT_EQ(fileOrNothing(scene.l(STORED_VERSION_NAME)), release.floor);
            EXPECT_EQ(postInstall, release.postInstall);
        }
    }
}

}  // namespace

// Which keys a program takes a manifest from, release after release: a planned rotation, the
// successor key, the expiry, and the key file that keeps what a manifest changed. Signed in this
// process (support/signing.h), with no server and no shell, so these run under Wine too; the whole
// update against a real server is in manifest_engine_test.cpp.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/signing.h"
#include "support/temp_dir.h"
#include "trust/file_hash.h"
#include "trust/key_store.h"
#include "trust/manifest.h"
#include "trust/signature.h"

namespace {

// The fixture keys' ids as minisign prints them (tests/fixtures/minisign/*.pub, first line).
constexpr const char* kTestId = "CF5898821085DA5A";
constexpr const char* kOtherId = "2390D59D9FC471B5";
constexpr const char* kSuccessorId = "DD464C886230254";

TEST(KeyIds, AreWhatMinisignPrints) {
    for (const char* name : {"test", "other", "successor"}) {
        SCOPED_TRACE(name);
        const std::string file = readFile(std::string(UPD_SOURCE_DIR) + "/tests/fixtures/minisign/" + name + ".pub");
        const std::string prefix = "untrusted comment: minisign public key ";
        ASSERT_EQ(file.rfind(prefix, 0), 0u) << file;
        const std::string printed = file.substr(prefix.size(), file.find('\n') - prefix.size());
        EXPECT_EQ(minisignKeyId(fixtureKey(name)), printed);
    }
    EXPECT_EQ(minisignKeyId("RWRa2oUQgphYz1zIIqt7vWGAvSl5z1Vz6xxgNn6AsY1YrktEUpKP0Kh"), "") << "a key cut short";
}

const std::string kHash = digestHex(hashBytes("x"));

// A release's manifest: its version, its expiry (days from today; nothing: no expiry line) and
// the key it hands the releases over to (a fixture's name; "": none).
std::string manifestText(std::int64_t version, std::optional<int> expiresIn, const std::string& nextKey) {
    std::string text = "upd-manifest 1\nversion " + std::to_string(version) + "\n";
    if (expiresIn) text += "expires " + dayText(today() + *expiresIn) + "\n";
    if (!nextKey.empty()) text += "key " + fixtureKey(nextKey) + "\n";
    return text + "1 " + kHash + "  x\n";
}

std::string unknownKey(const std::string& signedBy, const std::string& trusted) {
    return "unknown key: signature key id in upd-manifest.txt.minisig is " + signedBy +
           ", but the key id of the trusted key is " + trusted;
}

// One manifest that a program is handed, and what it must make of it.
struct Step {
    std::int64_t version;
    std::vector<std::string> signers;  // fixture keys, their signatures in this order in the file
    std::string nextKey = "";          // the manifest's "key" line, a fixture's name
    std::optional<int> expiresIn = 90;
    std::string problem = "";     // checkManifest's; "" when it is taken
    std::string keyAfter = "";    // the fixture whose key signs the manifests afterwards
    bool successorUsed = false;   // afterwards
    std::string change = "";      // the log line of the change when the keys change, else ""
};

struct Case {
    const char* name;
    bool successor;  // whether the build carries the successor key
    std::vector<Step> steps;
};

const std::string kRotatedToOther = std::string("key rotated: manifests must be signed by key ") + kOtherId +
                                    " from now on; key " + kTestId + " is refused";

const std::vector<Case> kCases = {
    // The planned rotation: the old key and the new one sign the manifest that hands over; from
    // then on the new key's manifests are taken and the old key's are refused.
    {"a planned rotation", false,
     {{2, {"test", "other"}, "other", 90, "", "other", false, kRotatedToOther},
      {3, {"other"}, "", 90, "", "other"},
      {4, {"test"}, "", 90, unknownKey(kTestId, kOtherId), "other"}}},
    // The same hand-over served again, as a publisher keeps it up while programs move: a program
    // that has moved takes it by the new key's signature and nothing changes; the old key's
    // signature beside it counts for nothing there.
    {"a rotation served again", false,
     {{2, {"test", "other"}, "other", 90, "", "other", false, kRotatedToOther},
      {2, {"test", "other"}, "other", 90, "", "other"},
      {3, {"other", "test"}, "", 90, "", "other"}}},
    // A stranger who names his own key and signs with it is nobody the program knows; the keys
    // stay as they were.
    {"a rotation signed by a stranger", false,
     {{2, {"other"}, "other", 90, unknownKey(kOtherId, kTestId), "test"},
      {3, {"test"}, "", 90, "", "test"}}},
    // The current key alone cannot hand over to a key that has not signed: a key pasted wrong
    // must not leave every program with a key that signs nothing.
    {"a rotation the new key did not sign", false,
     {{2, {"test"}, "other", 90,
       std::string("the manifest names key ") + kOtherId + " to sign from now on, but its signature does not hold: " +
           unknownKey(kTestId, kOtherId),
       "test"},
      {2, {"test"}, "", 90, "", "test"}}},
    // Keys change only with a manifest that is taken: an expired hand-over changes nothing.
    {"a rotation in an expired manifest", false,
     {{2, {"test", "other"}, "other", -1, "expired on " + dayText(today() - 1), "test"},
      {2, {"test"}, "", 90, "", "test"}}},
    // The successor's manifest takes the place of the publisher key: the successor signs from
    // then on, the publisher key is refused.
    {"the successor's manifest", true,
     {{2, {"successor"}, "", 90, "", "successor", true,
       std::string("the successor key ") + kSuccessorId + " signed this manifest: manifests must be signed by key " +
           kSuccessorId + " from now on; key " + kTestId + " is refused"},
      {3, {"test"}, "", 90,
       "unknown key: signature key id in upd-manifest.txt.minisig is " + std::string(kTestId) +
           ", but the key id of the trusted key is " + kSuccessorId,
       "successor", true},
      {3, {"successor"}, "", 90, "", "successor", true}}},
    // The successor may hand over to a new key, once: then it is refused like every key before.
    {"the successor hands over to a new key", true,
     {{2, {"successor", "other"}, "other", 90, "", "other", true,
       std::string("the successor key ") + kSuccessorId + " signed this manifest: manifests must be signed by key " +
           kOtherId + " from now on; keys " + kTestId + " and " + kSuccessorId + " are refused"},
      {3, {"successor"}, "", 90, unknownKey(kSuccessorId, kOtherId), "other", true},
      {3, {"other"}, "", 90, "", "other", true}}},
    // After a planned rotation the successor still takes the place of the rotated key.
    {"the successor after a planned rotation", true,
     {{2, {"test", "other"}, "other", 90, "", "other", false, kRotatedToOther},
      {3, {"successor"}, "", 90, "", "successor", true,
       std::string("the successor key ") + kSuccessorId + " signed this manifest: manifests must be signed by key " +
           kSuccessorId + " from now on; key " + kOtherId + " is refused"},
      {4, {"other"}, "", 90, unknownKey(kOtherId, kSuccessorId), "successor", true}}},
    // The successor's signature is looked for first: beside a leaked key's it still decides.
    {"the successor's signature beside the current key's", true,
     {{2, {"test", "successor"}, "", 90, "", "successor", true,
       std::string("the successor key ") + kSuccessorId + " signed this manifest: manifests must be signed by key " +
           kSuccessorId + " from now on; key " + kTestId + " is refused"}}},
    // A build without the successor key knows no successor: its signature is a stranger's.
    {"the successor's manifest in a build without it", false,
     {{2, {"successor"}, "", 90,
       "unknown key: signature key id in upd-manifest.txt.minisig is " + std::string(kSuccessorId) +
           ", but the key id of the trusted key is " + kTestId,
       "test"}}},
    // Every manifest must carry its last day, no further than 366 days and a day of slack ahead.
    {"no expiry", false,
     {{2, {"test"}, "", std::nullopt, "no expiry: a manifest must name its last day (\"expires YYYY-MM-DD\")",
       "test"}}},
    {"an expiry beyond 367 days", false,
     {{2, {"test"}, "", 368, "expires on " + dayText(today() + 368) + ", more than 367 days ahead", "test"},
      {2, {"test"}, "", 367, "", "test"}}},
};

TEST(KeyRotation, EachManifestIsTakenOnlyFromTheKeysItsPredecessorsLeft) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(std::string("row \"") + c.name + "\"");
        TempDir dir;
        ScopedCurrentDir current(dir.path());
        const std::string publisher = fixtureKey("test");
        const std::string successor = c.successor ? fixtureKey("successor") : "";
        std::int64_t applied = 0;
        int number = 0;
        for (const Step& step : c.steps) {
            SCOPED_TRACE("step " + std::to_string(++number));
            StoredKeys before = loadKeyRing(publisher, successor);
            ASSERT_EQ(before.problem, "");
            const std::string text = manifestText(step.version, step.expiresIn, step.nextKey);
            std::string signature;
            for (const std::string& signer : step.signers) signature += signedInProcess(text, signer);

            // What the run does at its start: the check, then what it changed stored.
            ManifestCheck check = checkManifest(text, signature, before.keys, today(), applied);
            EXPECT_EQ(check.problem, step.problem);
            EXPECT_EQ(check.manifest.has_value(), step.problem.empty());
            if (check.manifest) applied = std::max(applied, check.manifest->version);
            if (check.keysAfter) {
                EXPECT_EQ(keyChangeText(before.keys, *check.keysAfter), step.change);
                EXPECT_EQ(storeKeyRing(*check.keysAfter), "");
            } else {
                EXPECT_EQ(step.change, "") << "the keys did not change";
            }

            StoredKeys after = loadKeyRing(publisher, successor);
            EXPECT_EQ(after.problem, "");
            EXPECT_EQ(minisignKeyId(after.keys.current), minisignKeyId(fixtureKey(step.keyAfter)));
            EXPECT_EQ(after.keys.successorUsed, step.successorUsed);
        }
    }
}

// The key file says which keys rule once a manifest changed them, so a damaged one must not fall
// back on the key built in: that would trust again a key a manifest has retired.
TEST(KeyStore, ReadsBackWhatItWritesAndTrustsNoKeyFromADamagedFile) {
    const std::string test = fixtureKey("test"), other = fixtureKey("other"), successor = fixtureKey("successor");
    const KeyRing rotated{other, successor, false};
    const KeyRing succeeded{successor, successor, true};
    EXPECT_EQ(keyRingText(rotated), "upd-keys 1\nkey " + other + "\n");
    EXPECT_EQ(keyRingText(succeeded), "upd-keys 1\nkey " + successor + "\nspent " + successor + "\n");
    EXPECT_EQ(parseKeyRing(keyRingText(succeeded)), succeeded);
    ASSERT_TRUE(parseKeyRing(keyRingText(rotated)).has_value());
    EXPECT_EQ(parseKeyRing(keyRingText(rotated))->current, other);

    struct Bad {
        std::string text;
        const char* why;
    };
    const Bad bad[] = {
        {"", "empty"},
        {"upd-keys 2\nkey " + other + "\n", "another format"},
        {"upd-keys 1\nkey " + other, "the last line without its end"},
        {"upd-keys 1\r\nkey " + other + "\r\n", "CR LF line ends"},
        {"upd-keys 1\nkey " + other.substr(1) + "\n", "a key cut short"},
        {"upd-keys 1\n" + other + "\n", "a key without its word"},
        {"upd-keys 1\nkey " + other + "\nspent " + successor.substr(4) + "\n", "a spent key cut short"},
        {"upd-keys 1\nkey " + other + "\nkey " + test + "\n", "a second key"},
        {"upd-keys 1\nkey " + other + "\nspent " + successor + "\n\n", "an empty line after"},
    };
    for (const Bad& b : bad) EXPECT_FALSE(parseKeyRing(b.text).has_value()) << b.why;

    TempDir dir;
    ScopedCurrentDir current(dir.path());
    // No key file: the key built in; a build without a key trusts none and reads nothing.
    StoredKeys none = loadKeyRing(test, successor);
    EXPECT_EQ(none.problem, "");
    EXPECT_EQ(none.keys, (KeyRing{test, successor, false}));
    writeFile(KEY_STORE_NAME, "upd-keys 1\nkey " + other + "\ngarbage\n");
    EXPECT_EQ(loadKeyRing("", successor).problem, "");
    EXPECT_EQ(loadKeyRing("", successor).keys.current, "");
    StoredKeys damaged = loadKeyRing(test, successor);
    EXPECT_EQ(damaged.problem, "upd-keys.txt: not a key file of this program");
    EXPECT_EQ(damaged.keys.current, "");
    // A successor spent here belongs to the build that carried it: another build's is unused.
    ASSERT_EQ(storeKeyRing(succeeded), "");
    EXPECT_EQ(loadKeyRing(test, successor).keys, succeeded);
    EXPECT_EQ(loadKeyRing(test, other).keys, (KeyRing{successor, other, false}));
}

}  // namespace

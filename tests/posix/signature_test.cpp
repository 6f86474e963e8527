// The authenticity check of "postinstall.bat" through the manifest of the last update, over
// signatures made by the minisign tool (tests/fixtures/minisign, see its README) and over damaged
// copies of them. The launch of a verified script is post_install_launch_test.cpp.
#include "app/post_install_check.h"
#include "trust/signature.h"
#include "support/publishing.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// loadAuthenticScript's problem alone: "" when the script may run.
std::string postInstallProblem(const std::string& publisherKey) {
    return loadAuthenticScript(publisherKey).problem;
}

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void writeFile(const fs::path& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary);
    out << content;
}

std::string fixture(const std::string& name) {
    fs::path path = fs::path(UPD_SOURCE_DIR) / "tests" / "fixtures" / "minisign" / name;
    EXPECT_TRUE(fs::exists(path)) << "fixture " << path << " is missing";
    return readFile(path);
}

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::string joinLines(const std::vector<std::string>& lines, const std::string& end = "\n") {
    std::string text;
    for (const std::string& line : lines) text += line + end;
    return text;
}

// The text with its line `index` (from 0) replaced; the other lines and their ends unchanged.
std::string withLine(const std::string& text, std::size_t index, const std::string& line) {
    std::vector<std::string> lines = linesOf(text);
    lines.at(index) = line;
    return joinLines(lines);
}

std::string withoutLine(const std::string& text, std::size_t index) {
    std::vector<std::string> lines = linesOf(text);
    lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(index));
    return joinLines(lines);
}

std::string decode(const std::string& base64) {
    std::string bytes(base64.size(), '\0');
    std::size_t length = 0;
    EXPECT_EQ(sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(),
                                base64.data(), base64.size(), nullptr, &length, nullptr,
                                sodium_base64_VARIANT_ORIGINAL),
              0)
        << "test input " << base64 << " is not base64";
    bytes.resize(length);
    return bytes;
}

std::string encode(const std::string& bytes) {
    std::string text(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(text.data(), text.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                      bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    text.pop_back();  // the terminating NUL
    return text;
}

// The text with its base64 line `index` decoded, changed by `edit` and encoded again, so that a
// case can carry well-formed base64 with the wrong bytes inside.
template <typename Edit>
std::string withDecodedLine(const std::string& text, std::size_t index, Edit edit) {
    std::string bytes = decode(linesOf(text).at(index));
    edit(bytes);
    return withLine(text, index, encode(bytes));
}

// A fresh directory made current for the life of the object, as the program directory is when
// the check runs; the previous current directory comes back afterwards.
class ScratchDir {
public:
    ScratchDir() : previous_(fs::current_path()) {
        path_ = fs::path(::testing::TempDir()) /
                ("upd-signature-test-" + std::to_string(++counter_) + "-" +
                 std::to_string(randombytes_random()));
        fs::create_directories(path_);
        fs::current_path(path_);
    }
    ~ScratchDir() {
        fs::current_path(previous_);
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

private:
    static inline int counter_ = 0;
    fs::path previous_;
    fs::path path_;
};

struct Case {
    const char* name;
    std::optional<std::string> script;     // "postinstall.bat"; nothing: no such file
    std::optional<std::string> manifest;   // "upd-manifest.txt" of the last update; nothing: none
    std::optional<std::string> signature;  // "upd-manifest.txt.minisig"; nothing: no such file
    std::string key;
    std::string expected;  // the problem, "" when the script may run
};

TEST(PostInstallCheck, AcceptsOnlyScriptsTheLastManifestSigned) {
    ASSERT_GE(sodium_init(), 0);
    const std::string script = fixture("postinstall.bat");
    const std::string manifest = fixture("upd-manifest.txt");
    const std::string hashed = fixture("upd-manifest.txt.minisig");
    const std::string legacy = fixture("upd-manifest.txt.legacy.minisig");
    const std::string otherKeySig = fixture("upd-manifest.txt.other-key.minisig");
    const std::string key = linesOf(fixture("test.pub")).at(1);
    const std::string otherKey = linesOf(fixture("other.pub")).at(1);
    ASSERT_FALSE(script.empty());
    ASSERT_EQ(decode(linesOf(hashed).at(1)).substr(0, 2), "ED");
    ASSERT_EQ(decode(linesOf(legacy).at(1)).substr(0, 2), "Ed");

    std::string changedScript = script;
    changedScript[changedScript.size() / 2] ^= 1;
    std::string crlfScript = joinLines(linesOf(script), "\r\n");
    const std::string keyId = decode(key).substr(2, 8);
    std::string changedManifest = manifest;
    changedManifest.replace(changedManifest.find("version 1"), 9, "version 2");
    const std::string withoutScript = "upd-manifest 1\nversion 1\n";
    // Each way a signature can be wrong has its own sentence; these are the most common.
    const std::string kNotSigned = "bad signature: upd-manifest.txt is not what key CF5898821085DA5A signed";
    const std::string kLine1 = "malformed signature: line 1 does not start with \"untrusted comment: \"";
    const std::string kLine2 = "malformed signature: line 2 is not a signature (74 bytes in base64)";
    const std::string notAManifest = "upd-manifest 1\nversion one\n";

    const Case cases[] = {
        // minisign's default signature, over the BLAKE2b-512 of the manifest.
        {"valid prehashed (ED) signature", script, manifest, hashed, key, ""},
        // Older minisign, and -l today, sign the manifest itself.
        {"valid legacy (Ed) signature", script, manifest, legacy, key, ""},
        // A single flipped bit of the script must be caught: the manifest holds its hash.
        {"script changed", changedScript, manifest, hashed, key, "postinstall.bat is not what the manifest signed"},
        // What an ASCII-mode FTP transfer does to a script: it is no longer what was signed.
        {"script with CR LF line ends", crlfScript, manifest, hashed, key,
         "postinstall.bat is not what the manifest signed"},
        // A flipped bit of the manifest, whichever way it was signed.
        {"manifest changed, ED", script, changedManifest, hashed, key, kNotSigned},
        {"manifest changed, Ed", script, changedManifest, legacy, key, kNotSigned},
        // A genuine manifest that does not name the script vouches for no script.
        {"a manifest without the script", script, withoutScript, minisignSignature(withoutScript, "test"), key,
         "postinstall.bat is not in the manifest"},
        // Signed, but not a manifest: nothing in it is believed.
        {"a signed text that is no manifest", script, notAManifest, minisignSignature(notAManifest, "test"), key,
         "malformed manifest: line 2: the version is not a positive whole number"},
        // The detached signature of old is no way in any more: without the manifest nothing runs.
        {"only a detached script signature", script, std::nullopt, std::nullopt, key,
         "no manifest of the last update"},
        // The trusted comment is covered by the global signature.
        {"trusted comment changed", script, manifest,
         withLine(hashed, 2, "trusted comment: timestamp:1\tfile:upd-manifest.txt\thashed"), key,
         "bad signature: the trusted comment is not what key CF5898821085DA5A signed"},
        // A genuine signature by somebody else is refused before any cryptography.
        {"signed by the other key", script, manifest, otherKeySig, key,
         "unknown key: signature key id in upd-manifest.txt.minisig is 2390D59D9FC471B5, but the key id of the "
         "trusted key is CF5898821085DA5A"},
        // A manifest handed over to a new key carries the old key's signature and the new one's;
        // each program checks the one of the key it trusts, wherever it stands in the file.
        {"the other key's signature, then ours", script, manifest, otherKeySig + hashed, key, ""},
        {"ours, then the other key's", script, manifest, hashed + otherKeySig, key, ""},
        // Every signature's key id is named, so a publisher sees at once whose signatures came.
        {"two signatures, neither ours", script, manifest, otherKeySig + otherKeySig, key,
         "unknown key: signature key ids in upd-manifest.txt.minisig are 2390D59D9FC471B5 and 2390D59D9FC471B5, but "
         "the key id of the trusted key is CF5898821085DA5A"},
        // Our signature decides; a good one by somebody else beside a bad one of ours is no way in.
        {"ours damaged beside a good one by the other key", script, manifest,
         otherKeySig + withLine(hashed, 2, "trusted comment: timestamp:1\tfile:upd-manifest.txt\thashed"), key,
         "bad signature: the trusted comment is not what key CF5898821085DA5A signed"},
        // A second signature is four lines like the first; half of one is not ignored.
        {"a good signature, then half of another", script, manifest,
         hashed + linesOf(otherKeySig)[0] + "\n" + linesOf(otherKeySig)[1] + "\n", key,
         "malformed signature: line 7 is missing (a signature is four lines)"},
        // The key id is only a label; forging it must not make the other key's signature pass.
        {"other key's signature relabelled with our key id", script, manifest,
         withDecodedLine(otherKeySig, 1, [&](std::string& b) { b.replace(2, 8, keyId); }), key, kNotSigned},
        // The algorithm bytes decide what was signed; relabelling Ed as ED must not verify.
        {"legacy signature relabelled as prehashed", script, manifest,
         withDecodedLine(legacy, 1, [](std::string& b) { b[1] = 'D'; }), key, kNotSigned},
        // Only the two algorithms minisign defines are understood; anything else is refused.
        {"unknown algorithm", script, manifest, withDecodedLine(hashed, 1, [](std::string& b) { b[1] = 'X'; }), key,
         "malformed signature: line 2 is a signature of an unknown algorithm (neither Ed nor ED)"},
        // A line cut short in transit is refused before it is decoded.
        {"signature line truncated", script, manifest,
         withLine(hashed, 1, linesOf(hashed)[1].substr(0, linesOf(hashed)[1].size() - 4)), key, kLine2},
        // Well-formed base64 of the wrong length, one byte short and one byte long.
        {"signature line of 73 bytes", script, manifest,
         withDecodedLine(hashed, 1, [](std::string& b) { b.pop_back(); }), key, kLine2},
        {"signature line of 75 bytes", script, manifest,
         withDecodedLine(hashed, 1, [](std::string& b) { b.push_back('x'); }), key, kLine2},
        // The right length, but not base64 at all.
        {"character outside base64 in the signature line", script, manifest,
         withLine(hashed, 1, "*" + linesOf(hashed)[1].substr(1)), key, kLine2},
        // Trailing garbage after a complete base64 text must not be skipped over.
        {"garbage after the signature line's base64", script, manifest,
         withLine(hashed, 1, linesOf(hashed)[1] + "AAAA"), key, kLine2},
        // The global signature's length is checked as exactly as the first one's.
        {"global signature of 63 bytes", script, manifest,
         withDecodedLine(hashed, 3, [](std::string& b) { b.pop_back(); }), key,
         "malformed signature: line 4 is not a global signature (64 bytes in base64)"},
        // Without the global signature the trusted comment cannot be trusted, so nothing is.
        {"global signature line missing", script, manifest, withoutLine(hashed, 3), key,
         "malformed signature: line 4 is missing (a signature is four lines)"},
        // Lines are taken by position; a missing first line must not shift the others up.
        {"untrusted comment line missing", script, manifest, withoutLine(hashed, 0), key, kLine1},
        // Four lines are not enough: each must be the kind of line minisign writes there.
        {"first line not an untrusted comment", script, manifest,
         withLine(hashed, 0, "comment: signature from minisign secret key"), key, kLine1},
        // The same for the third line, whose prefix marks where the signed text starts.
        {"trusted comment without its prefix", script, manifest,
         withLine(hashed, 2, linesOf(hashed)[2].substr(std::string("trusted ").size())), key,
         "malformed signature: line 3 does not start with \"trusted comment: \""},
        // Nothing the signer did not write may ride along after the four lines.
        {"a fifth line after the signature", script, manifest, hashed + "untrusted comment: more\n", key,
         "malformed signature: line 6 is missing (a signature is four lines)"},
        // An upload that was cut off before its first byte.
        {"empty signature file", script, manifest, "", key, "malformed signature: the file is empty"},
        // Some other file entirely under the signature's name, NUL bytes included.
        {"binary garbage as the signature", script, manifest, std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16), key,
         kLine1},
        // A signature file that went through a Windows editor or an ASCII transfer is still good.
        {"signature file with CR LF line ends", script, manifest, joinLines(linesOf(hashed), "\r\n"), key, ""},
        // A signature file whose last line end was lost is still the same signature.
        {"signature file without a final line end", script, manifest, hashed.substr(0, hashed.size() - 1), key, ""},
        // Otherwise valid (the untrusted comment is not signed), but no real signature is this big.
        {"signature file over the size limit", script, manifest,
         withLine(hashed, 0, "untrusted comment: " + std::string(MAX_SIGNATURE_FILE_BYTES, 'x')), key,
         "malformed signature: larger than any signature file"},
        // A manifest kept without its signature proves nothing.
        {"no signature file", script, manifest, std::nullopt, key, "no manifest of the last update"},
        {"no manifest beside the signature", script, std::nullopt, hashed, key, "no manifest of the last update"},
        // The caller must be able to tell "nothing to run" from "refused to run".
        {"no script", std::nullopt, manifest, hashed, key, "no script"},
        // Refused before anything is read: with no files at all the answer is still about the key.
        {"no key configured", std::nullopt, std::nullopt, std::nullopt, "", "no publisher key configured"},
        // A key pasted into the build configuration incompletely.
        {"key truncated", script, manifest, hashed, key.substr(0, key.size() - 4), "malformed publisher key"},
        // Someone pasting the whole public key file instead of its key line.
        {"whole public key file as the key", script, manifest, hashed, fixture("test.pub"), "malformed publisher key"},
        // Well-formed base64 of 42 bytes, but not an Ed25519 minisign key.
        {"key for another algorithm", script, manifest, hashed,
         [&] {
             std::string bytes = decode(key);
             bytes[1] = 'X';
             return encode(bytes);
         }(),
         "malformed publisher key"},
        // The same bytes signed under another name must not be taken for the manifest.
        {"signature for other-manifest.txt", script, manifest, fixture("other-manifest.txt.minisig"), key,
         "signature is for another file: its trusted comment names \"other-manifest.txt\""},
        // A trusted comment the signer chose (-t) names no file; the signature alone decides.
        {"trusted comment without a file name", script, manifest, fixture("upd-manifest.txt.custom-comment.minisig"),
         key, ""},
        // The other key is well formed; it just did not sign this.
        {"checked against the other key", script, manifest, hashed, otherKey,
         "unknown key: signature key id in upd-manifest.txt.minisig is CF5898821085DA5A, but the key id of the "
         "trusted key is 2390D59D9FC471B5"},
        // The script is held whole in memory, so a huge one is refused rather than read.
        {"script over the size limit", std::string(MAX_SCRIPT_BYTES + 1, '#'), manifest, hashed, key,
         "script is too big"},
        // So is a manifest.
        {"manifest over the size limit", script, std::string(MAX_MANIFEST_BYTES + 1, '#'), hashed, key,
         "manifest is too big"},
    };

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        if (c.script) writeFile("postinstall.bat", *c.script);
        if (c.manifest) writeFile("upd-manifest.txt", *c.manifest);
        if (c.signature) writeFile("upd-manifest.txt.minisig", *c.signature);
        // The signature of old beside the script, which must count for nothing.
        writeFile("postinstall.bat.minisig", fixture("postinstall.bat.minisig"));

        PostInstallScript result = loadAuthenticScript(c.key);
        EXPECT_EQ(result.problem, c.expected)
            << "case \"" << c.name << "\": expected \"" << c.expected << "\", got \"" << result.problem << "\"";
        // Only the verified bytes are handed out, and only when they verified.
        std::string expectedContent = c.expected.empty() ? c.script.value_or("") : "";
        EXPECT_TRUE(result.content == expectedContent)
            << "case \"" << c.name << "\": content of " << result.content.size() << " bytes, expected "
            << expectedContent.size();
        EXPECT_EQ(postInstallProblem(c.key), c.expected) << "case \"" << c.name << "\"";
    }
}

}  // namespace

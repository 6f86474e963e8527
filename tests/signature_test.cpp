// The authenticity check of "postinstall.bat", over signatures made by the minisign tool
// (tests/fixtures/minisign, see its README) and over damaged copies of them.
#include "platform/platform.h"
#include "shell/post_install_check.h"
#include "shell/signature.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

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
    std::optional<std::string> signature;  // "postinstall.bat.minisig"; nothing: no such file
    std::string key;
    std::string expected;  // the problem, "" when the script may run
};

TEST(PostInstallCheck, AcceptsOnlyScriptsSignedByThePublisher) {
    ASSERT_GE(sodium_init(), 0);
    const std::string script = fixture("postinstall.bat");
    const std::string hashed = fixture("postinstall.bat.minisig");
    const std::string legacy = fixture("postinstall.bat.legacy.minisig");
    const std::string otherKeySig = fixture("postinstall.bat.other-key.minisig");
    const std::string key = linesOf(fixture("test.pub")).at(1);
    const std::string otherKey = linesOf(fixture("other.pub")).at(1);
    ASSERT_FALSE(script.empty());
    ASSERT_EQ(decode(linesOf(hashed).at(1)).substr(0, 2), "ED");
    ASSERT_EQ(decode(linesOf(legacy).at(1)).substr(0, 2), "Ed");

    std::string changedScript = script;
    changedScript[changedScript.size() / 2] ^= 1;
    std::string crlfScript = joinLines(linesOf(script), "\r\n");
    const std::string keyId = decode(key).substr(2, 8);

    const Case cases[] = {
        // minisign's default signature, over the BLAKE2b-512 of the script.
        {"valid prehashed (ED) signature", script, hashed, key, ""},
        // Older minisign, and -l today, sign the script itself.
        {"valid legacy (Ed) signature", script, legacy, key, ""},
        // A single flipped bit anywhere must be caught, whichever way the script was signed.
        {"script changed, ED", changedScript, hashed, key, "bad signature"},
        {"script changed, Ed", changedScript, legacy, key, "bad signature"},
        // What an ASCII-mode FTP transfer does to a script: it is no longer what was signed.
        {"script with CR LF line ends", crlfScript, hashed, key, "bad signature"},
        // The trusted comment is covered by the global signature.
        {"trusted comment changed", script,
         withLine(hashed, 2, "trusted comment: timestamp:1\tfile:postinstall.bat\thashed"), key,
         "bad signature"},
        // A genuine signature by somebody else is refused before any cryptography.
        {"signed by the other key", script, otherKeySig, key, "unknown key"},
        // The key id is only a label; forging it must not make the other key's signature pass.
        {"other key's signature relabelled with our key id", script,
         withDecodedLine(otherKeySig, 1, [&](std::string& b) { b.replace(2, 8, keyId); }), key,
         "bad signature"},
        // The algorithm bytes decide what was signed; relabelling Ed as ED must not verify.
        {"legacy signature relabelled as prehashed", script,
         withDecodedLine(legacy, 1, [](std::string& b) { b[1] = 'D'; }), key, "bad signature"},
        // Only the two algorithms minisign defines are understood; anything else is refused.
        {"unknown algorithm", script,
         withDecodedLine(hashed, 1, [](std::string& b) { b[1] = 'X'; }), key,
         "malformed signature"},
        // A line cut short in transit is refused before it is decoded.
        {"signature line truncated", script,
         withLine(hashed, 1, linesOf(hashed)[1].substr(0, linesOf(hashed)[1].size() - 4)), key,
         "malformed signature"},
        // Well-formed base64 of the wrong length, one byte short and one byte long.
        {"signature line of 73 bytes", script,
         withDecodedLine(hashed, 1, [](std::string& b) { b.pop_back(); }), key,
         "malformed signature"},
        {"signature line of 75 bytes", script,
         withDecodedLine(hashed, 1, [](std::string& b) { b.push_back('x'); }), key,
         "malformed signature"},
        // The right length, but not base64 at all.
        {"character outside base64 in the signature line", script,
         withLine(hashed, 1, "*" + linesOf(hashed)[1].substr(1)), key, "malformed signature"},
        // Trailing garbage after a complete base64 text must not be skipped over.
        {"garbage after the signature line's base64", script,
         withLine(hashed, 1, linesOf(hashed)[1] + "AAAA"), key, "malformed signature"},
        // The global signature's length is checked as exactly as the first one's.
        {"global signature of 63 bytes", script,
         withDecodedLine(hashed, 3, [](std::string& b) { b.pop_back(); }), key,
         "malformed signature"},
        // Without the global signature the trusted comment cannot be trusted, so nothing is.
        {"global signature line missing", script, withoutLine(hashed, 3), key,
         "malformed signature"},
        // Lines are taken by position; a missing first line must not shift the others up.
        {"untrusted comment line missing", script, withoutLine(hashed, 0), key,
         "malformed signature"},
        // Four lines are not enough: each must be the kind of line minisign writes there.
        {"first line not an untrusted comment", script,
         withLine(hashed, 0, "comment: signature from minisign secret key"), key,
         "malformed signature"},
        // The same for the third line, whose prefix marks where the signed text starts.
        {"trusted comment without its prefix", script,
         withLine(hashed, 2, linesOf(hashed)[2].substr(std::string("trusted ").size())), key,
         "malformed signature"},
        // Nothing the signer did not write may ride along after the four lines.
        {"a fifth line after the signature", script, hashed + "untrusted comment: more\n", key,
         "malformed signature"},
        // An upload that was cut off before its first byte.
        {"empty signature file", script, "", key, "malformed signature"},
        // Some other file entirely under the signature's name, NUL bytes included.
        {"binary garbage as the signature", script, std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16),
         key, "malformed signature"},
        // A signature file that went through a Windows editor or an ASCII transfer is still good.
        {"signature file with CR LF line ends", script, joinLines(linesOf(hashed), "\r\n"), key, ""},
        // A signature file whose last line end was lost is still the same signature.
        {"signature file without a final line end", script, hashed.substr(0, hashed.size() - 1),
         key, ""},
        // Otherwise valid (the untrusted comment is not signed), but no real signature is this big.
        {"signature file over the size limit", script,
         withLine(hashed, 0, "untrusted comment: " + std::string(MAX_SIGNATURE_FILE_BYTES, 'x')),
         key, "malformed signature"},
        // An update that brought the script but not its signature.
        {"no signature file", script, std::nullopt, key, "no signature"},
        // The caller must be able to tell "nothing to run" from "refused to run".
        {"no script", std::nullopt, hashed, key, "no script"},
        // Refused before anything is read: with no files at all the answer is still about the key.
        {"no key configured", std::nullopt, std::nullopt, "", "no publisher key configured"},
        // A key pasted into the build configuration incompletely.
        {"key truncated", script, hashed, key.substr(0, key.size() - 4), "malformed publisher key"},
        // Someone pasting the whole public key file instead of its key line.
        {"whole public key file as the key", script, hashed, fixture("test.pub"),
         "malformed publisher key"},
        // Well-formed base64 of 42 bytes, but not an Ed25519 minisign key.
        {"key for another algorithm", script, hashed, [&] {
             std::string bytes = decode(key);
             bytes[1] = 'X';
             return encode(bytes);
         }(), "malformed publisher key"},
        // The same bytes signed under another name must not be taken for the post-install script.
        {"signature for setup.bat", script, fixture("setup.bat.minisig"), key,
         "signature is for another file"},
        // A trusted comment the signer chose (-t) names no file; the signature alone decides.
        {"trusted comment without a file name", script,
         fixture("postinstall.bat.custom-comment.minisig"), key, ""},
        // The other key is well formed; it just did not sign this.
        {"checked against the other key", script, hashed, otherKey, "unknown key"},
        // The script is held whole in memory, so a huge one is refused rather than read.
        {"script over the size limit", std::string(MAX_SCRIPT_BYTES + 1, '#'), hashed, key,
         "script is too big"},
    };

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        if (c.script) writeFile("postinstall.bat", *c.script);
        if (c.signature) writeFile("postinstall.bat.minisig", *c.signature);

        PostInstallScript result = loadAuthenticScript(c.key);
        EXPECT_EQ(result.problem, c.expected)
            << "case \"" << c.name << "\": expected \"" << c.expected << "\", got \""
            << result.problem << "\"";
        // Only the verified bytes are handed out, and only when they verified.
        std::string expectedContent = c.expected.empty() ? c.script.value_or("") : "";
        EXPECT_TRUE(result.content == expectedContent)
            << "case \"" << c.name << "\": content of " << result.content.size()
            << " bytes, expected " << expectedContent.size();
        EXPECT_EQ(postInstallProblem(c.key), c.expected) << "case \"" << c.name << "\"";
    }
}

// The time between the check and the launch must not let a swapped script run: what gets launched
// are the bytes that were verified, not the file in the program directory.
TEST(PostInstallCheck, TheVerifiedBytesRunEvenIfTheScriptIsSwapped) {
    const std::string script = fixture("postinstall.bat");
    const std::string key = linesOf(fixture("test.pub")).at(1);
    ScratchDir dir;
    writeFile("postinstall.bat", script);
    writeFile("postinstall.bat.minisig", fixture("postinstall.bat.minisig"));

    PostInstallScript verified = loadAuthenticScript(key);
    ASSERT_EQ(verified.problem, "");
    writeFile("postinstall.bat", "echo swapped > swapped.txt\n");
    ASSERT_TRUE(platform::launchScriptText(verified.content));

    // The fixture script writes "installed" into postinstall.log in the current directory; cmd.exe
    // keeps the space before ">" and ends the line with CR LF.
#ifdef _WIN32
    const std::string expected = "installed \r\n";
#else
    const std::string expected = "installed\n";
#endif
    // Waits for the line, not the file: the interpreter creates the file before it writes to it,
    // and a first start of cmd.exe under Wine can take seconds.
    for (int i = 0; i < 3000 && readFile("postinstall.log").empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(readFile("postinstall.log"), expected);
    EXPECT_FALSE(fs::exists("swapped.txt")) << "the swapped file ran";
}

}  // namespace

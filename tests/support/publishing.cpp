/*
 * Builds shell commands for the manifest tool and for minisign, runs them, and hands back their
 * exit status or the files they wrote. publishRelease() joins the two: it has the tool write the
 * manifest into the release directory, reads it back, lets the test alter it, and then signs that
 * final text once per signer. Paths and values from callers pass through shellWord(), since each
 * command is a single string that /bin/sh splits into words.
 */
#include "support/publishing.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "support/temp_dir.h"

namespace {

std::string fixturePath(const std::string& name) {
    return std::string(UPD_SOURCE_DIR) + "/tests/fixtures/minisign/" + name;
}

// Single quotes for /bin/sh, so that any path survives the shell as one word.
std::string shellWord(const std::string& word) {
    std::string text = "'";
    // A quote cannot appear inside single quotes, so it closes the word, adds an escaped quote and
    // opens it again: it's becomes 'it'\''s'.
    for (char c : word) text += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return text + "'";
}

int shellStatus(const std::string& command) {
    int status = std::system(command.c_str());
    // -1 covers both a shell that could not be started and one ended by a signal. A program the
    // shell cannot find is an ordinary exit with status 127.
    if (status == -1 || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

}  // namespace

std::string minisignSignature(const std::string& content, const std::string& keyName, const std::string& fileName,
                              const std::string& trustedComment) {
    TempDir scratch;
    // minisign signs a file, not a string, so the content goes into a scratch file under the name
    // the signature is to be made for.
    std::string path = scratch / fileName;
    writeFile(path, content);
    std::string command = "minisign -S -s " + shellWord(fixturePath(keyName + ".key")) + " -m " + shellWord(path);
    if (!trustedComment.empty()) command += " -t " + shellWord(trustedComment);
    // Only standard output is dropped, so minisign's own error message still shows in the test's
    // output.
    command += " >/dev/null";
    int status = shellStatus(command);
    EXPECT_EQ(status, 0) << "minisign failed: " << command;
    if (status != 0) return "";
    return readFile(path + ".minisig");
}

namespace {

std::string manifestToolCommand(const std::string& dir, std::int64_t version, const std::string& expires,
                                const std::string& newKeyFile = "", const std::vector<std::string>& options = {}) {
    std::string command = shellWord(std::string(UPD_BINARY_DIR) + "/upd-manifest") + " --version " +
                          std::to_string(version);
    if (!expires.empty()) command += " --expires " + shellWord(expires);
    if (!newKeyFile.empty()) command += " --new-key " + shellWord(newKeyFile);
    // Each option is quoted as one word, so a flag and its value must be two entries: "--previous"
    // and then the path.
    for (const std::string& option : options) command += " " + shellWord(option);
    return command + " " + shellWord(dir);
}

}  // namespace

int runManifestTool(const std::string& dir, std::int64_t version, const std::string& expires,
                    const std::string& newKeyFile, const std::vector<std::string>& options) {
    return shellStatus(manifestToolCommand(dir, version, expires, newKeyFile, options) + " >/dev/null 2>&1");
}

int bundleRelease(const std::string& release, const std::string& bundle) {
    return shellStatus(shellWord(std::string(UPD_BINARY_DIR) + "/upd-manifest") + " --bundle " + shellWord(bundle) +
                       " " + shellWord(release) + " >/dev/null 2>&1");
}

ManifestToolRun runManifestToolTold(const std::string& dir, std::int64_t version) {
    TempDir scratch;
    const std::string told = scratch / "stderr";
    ManifestToolRun run;
    // Standard error goes to a scratch file, because std::system returns only a status.
    run.status = shellStatus(manifestToolCommand(dir, version, "") + " >/dev/null 2>" + shellWord(told));
    std::istringstream lines(readFile(told));
    for (std::string line; std::getline(lines, line);) run.errorLines.push_back(line);
    return run;
}

void publishRelease(const std::string& dir, const ManifestRelease& release) {
    std::string newKeyFile = release.newKey.empty() ? "" : fixturePath(release.newKey + ".pub");
    std::vector<std::string> options;
    if (release.compress) options.push_back("--compress");
    for (const std::string& previous : release.previous) {
        options.push_back("--previous");
        options.push_back(previous);
    }
    // A failed ASSERT returns from this function alone. The caller goes on, with a fatal failure
    // recorded and nothing signed.
    ASSERT_EQ(runManifestTool(dir, release.version, release.expires, newKeyFile, options), 0)
        << "upd-manifest failed on " << dir;
    std::string text = readFile(dir + "/upd-manifest.txt");
    if (release.edit) {
        // The edit comes before signing and is written back, so the signatures match the manifest
        // that is published.
        release.edit(text);
        writeFile(dir + "/upd-manifest.txt", text);
    }
    std::string signatures;
    // Every signer signs the same text. One that fails adds an empty string and a test failure,
    // and without signers the signature file is written empty.
    for (const std::string& signer : release.signers) signatures += minisignSignature(text, signer);
    writeFile(dir + "/upd-manifest.txt.minisig", signatures);
}

void publishManifest(const std::string& dir, std::int64_t version, const std::string& keyName,
                     const std::string& expires) {
    ManifestRelease release;
    release.version = version;
    release.signers = {keyName};
    release.expires = expires;
    publishRelease(dir, release);
}

// Copies the text line by line, newlines included, and replaces lines that begin with "expires ".
// With day "2030-01-02", "a\nexpires 2029-05-05\nb" becomes "a\nexpires 2030-01-02\nb"; with an
// empty day it becomes "a\nb".
std::string withExpiry(const std::string& text, const std::string& day) {
    std::string out;
    std::size_t start = 0;
    bool set = false;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        // A last line without a newline runs to the end of the text, which also ends the loop.
        std::size_t next = end == std::string::npos ? text.size() : end + 1;
        std::string line = text.substr(start, next - start);
        if (line.rfind("expires ", 0) == 0) {
            if (!day.empty()) out += "expires " + day + "\n";
            set = true;
        } else {
            out += line;
        }
        start = next;
    }
    EXPECT_TRUE(set) << "no expiry line in the manifest:\n" << text;
    return out;
}

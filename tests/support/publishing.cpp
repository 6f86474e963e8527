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
    for (char c : word) text += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return text + "'";
}

int shellStatus(const std::string& command) {
    int status = std::system(command.c_str());
    if (status == -1 || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

}  // namespace

std::string fixtureKey(const std::string& name) {
    std::istringstream lines(readFile(fixturePath(name + ".pub")));
    std::string line;
    std::getline(lines, line);
    std::getline(lines, line);
    return line;
}

std::string minisignSignature(const std::string& content, const std::string& keyName, const std::string& fileName,
                              const std::string& trustedComment) {
    TempDir scratch;
    std::string path = scratch / fileName;
    writeFile(path, content);
    std::string command = "minisign -S -s " + shellWord(fixturePath(keyName + ".key")) + " -m " + shellWord(path);
    if (!trustedComment.empty()) command += " -t " + shellWord(trustedComment);
    command += " >/dev/null";
    int status = shellStatus(command);
    EXPECT_EQ(status, 0) << "minisign failed: " << command;
    if (status != 0) return "";
    return readFile(path + ".minisig");
}

namespace {

std::string manifestToolCommand(const std::string& dir, std::int64_t version, const std::string& expires) {
    std::string command = shellWord(std::string(UPD_BINARY_DIR) + "/upd-manifest") + " --version " +
                          std::to_string(version);
    if (!expires.empty()) command += " --expires " + shellWord(expires);
    return command + " " + shellWord(dir);
}

}  // namespace

int runManifestTool(const std::string& dir, std::int64_t version, const std::string& expires) {
    return shellStatus(manifestToolCommand(dir, version, expires) + " >/dev/null 2>&1");
}

ManifestToolRun runManifestToolTold(const std::string& dir, std::int64_t version) {
    TempDir scratch;
    const std::string told = scratch / "stderr";
    ManifestToolRun run;
    run.status = shellStatus(manifestToolCommand(dir, version, "") + " >/dev/null 2>" + shellWord(told));
    std::istringstream lines(readFile(told));
    for (std::string line; std::getline(lines, line);) run.errorLines.push_back(line);
    return run;
}

void publishManifest(const std::string& dir, std::int64_t version, const std::string& keyName,
                     const std::string& expires) {
    ASSERT_EQ(runManifestTool(dir, version, expires), 0) << "upd-manifest failed on " << dir;
    std::string text = readFile(dir + "/upd-manifest.txt");
    writeFile(dir + "/upd-manifest.txt.minisig", minisignSignature(text, keyName));
}

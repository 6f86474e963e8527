// The launch of an authentic post-install script: what runs are the bytes that were verified,
// whatever lies in the program directory by then. Apart from the signature tests, which sign with
// the real minisign through sh, so that it runs on every platform.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>

#include "platform/platform.h"
#include "app/post_install_check.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

std::string fixture(const std::string& name) {
    fs::path path = fs::path(UPD_SOURCE_DIR) / "tests" / "fixtures" / "minisign" / name;
    EXPECT_TRUE(fs::exists(path)) << "fixture " << path << " is missing";
    return readFile(path.string());
}

// The base64 key line of a minisign public key file.
std::string keyLine(const std::string& publicKeyFile) {
    std::istringstream lines(publicKeyFile);
    std::string line;
    std::getline(lines, line);
    std::getline(lines, line);
    return line;
}

// The time between the check and the launch must not let a swapped script run: what gets launched
// are the bytes that were verified, not the file in the program directory.
TEST(PostInstallCheck, TheVerifiedBytesRunEvenIfTheScriptIsSwapped) {
    const std::string script = fixture("postinstall.bat");
    const std::string key = keyLine(fixture("test.pub"));
    TempDir dir;
    ScopedCurrentDir inside(dir.path());
    writeFile("postinstall.bat", script);
    writeFile("upd-manifest.txt", fixture("upd-manifest.txt"));
    writeFile("upd-manifest.txt.minisig", fixture("upd-manifest.txt.minisig"));

    PostInstallScript verified = loadAuthenticScript(key);
    ASSERT_EQ(verified.problem, "");
    writeFile("postinstall.bat", "echo swapped > swapped.txt\n");
    ASSERT_EQ(platform::launchScriptText(verified.content), "");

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

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/config.h"
#include "base/debug_log.h"
#include "base/host_ini_line.h"
#include "support/line_end.h"
#include "support/temp_dir.h"

namespace {

// What loadConfig makes of a program directory with bin/host.ini holding `content`, or none.
std::string baseUrlLoaded(bool hasFile, const std::string& content) {
    TempDir dir;
    std::filesystem::create_directory(dir / "bin");
    if (hasFile) writeFile(dir / "bin/host.ini", content);
    ScopedCurrentDir inside(dir.path());
    Config config = loadConfig();
    EXPECT_EQ(config.problem, "");
    return config.baseUrl;
}

TEST(LoadBaseUrl, TakesTheFirstLineOfHostIni) {
    struct Case {
        bool hasFile;
        std::string content;
        std::string expected;
        const char* why;
    } cases[] = {
        {false, "", DEFAULT_BASE_URL, "no file keeps the built-in default"},
        {true, "ftp://example.test/pub/\r\n", "ftp://example.test/pub/", "CR LF line end removed whole"},
        {true, "ftp://example.test/pub/\n", "ftp://example.test/pub/", "LF line end removed"},
        {true, "ftp://example.test/pub/", "ftp://example.test/pub/", "no line end at all"},
        {true, "", DEFAULT_BASE_URL, "an empty file keeps the default"},
        {true, "ftp://one.test/\nftp://two.test/\n", "ftp://one.test/", "only the first line counts"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(baseUrlLoaded(c.hasFile, c.content), c.expected);
    }
}

// What loadConfig makes of the further lines of bin/host.ini.
std::vector<std::string> mirrorsLoaded(const std::string& content) {
    TempDir dir;
    std::filesystem::create_directory(dir / "bin");
    writeFile(dir / "bin/host.ini", content);
    ScopedCurrentDir inside(dir.path());
    Config config = loadConfig();
    EXPECT_EQ(config.problem, "");
    return config.mirrorUrls;
}

TEST(LoadBaseUrl, FurtherLinesAreMirrors) {
    struct Case {
        std::string content;
        std::vector<std::string> expected;
        const char* why;
    } cases[] = {
        {"https://one.test/\n", {}, "one line: no mirror"},
        {"https://one.test/\nhttps://two.test/\r\nhttps://three.test/", {"https://two.test/", "https://three.test/"},
         "each further line in order, CR LF or none at the end"},
        {"ftp://a/\nftp://1/\nftp://2/\nftp://3/\nftp://4/\nftp://5/\nftp://6/\nftp://7/\nftp://8/\nftp://9/\n",
         {"ftp://1/", "ftp://2/", "ftp://3/", "ftp://4/", "ftp://5/", "ftp://6/", "ftp://7/", "ftp://8/"},
         "at most eight mirrors"},
        {"ftp://a/\nftp://1/\nftp://2/\nftp://3/\nftp://4/\nftp://5/\nftp://6/\nftp://7/\nftp://8/\nnot read\n",
         {"ftp://1/", "ftp://2/", "ftp://3/", "ftp://4/", "ftp://5/", "ftp://6/", "ftp://7/", "ftp://8/"},
         "a line after the eighth mirror is not read, so not checked"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(mirrorsLoaded(c.content), c.expected);
    }
}

TEST(LoadBaseUrl, DefaultIsTheConfiguredDirectoryUrl) {
    // Whatever server a publisher configures, the build carries that value unchanged.
    EXPECT_STREQ(DEFAULT_BASE_URL, UPD_CONFIGURED_BASE_URL);
    // Entry names are appended to it directly, so it must name a directory.
    const std::string configured = UPD_CONFIGURED_BASE_URL;
    ASSERT_FALSE(configured.empty());
    EXPECT_EQ(configured.back(), '/') << configured;

    struct Case {
        bool hasFile;
        std::string content;
        const char* why;
    } cases[] = {
        {false, "", "no host.ini"},
        {true, "", "an empty host.ini"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(baseUrlLoaded(c.hasFile, c.content), configured);
    }
}

struct LineCase {
    std::string line;
    std::string url;      // what the line serves as, "" when refused
    std::string problem;  // "" when it serves
};

TEST(CheckHostIniLine, RefusesWhatNoUrlMayHoldAndAddsAFinalSlash) {
    const std::string schemes = "a URL begins with https://, http://, ftp://, ftpes:// or ftps://";
    const LineCase cases[] = {
        // Every scheme the program speaks, in any case, as it is.
        {"https://a.test/files/", "https://a.test/files/", ""},
        {"http://a.test/", "http://a.test/", ""},
        {"ftp://user:pw@a.test:2121/pub/", "ftp://user:pw@a.test:2121/pub/", ""},
        {"ftpes://a.test/", "ftpes://a.test/", ""},
        {"FTPS://a.test/", "FTPS://a.test/", ""},
        // Without its final "/" the names would be glued to the last segment: it is added.
        {"https://a.test/files", "https://a.test/files/", ""},
        {"ftp://a.test", "ftp://a.test/", ""},
        {"", "", "the line is empty"},
        // A space ends the URL where libcurl reads it; a tab or a stray control byte is unseen.
        {"https://a.test/my files/", "", "\"https://a.test/my files/\" holds a space or a control character"},
        {" https://a.test/", "", "\" https://a.test/\" holds a space or a control character"},
        {"https://a.test/\t", "", "\"https://a.test/\t\" holds a space or a control character"},
        {"a.test/files/", "", "\"a.test/files/\" names no scheme: " + schemes},
        {"://a.test/", "", "\"://a.test/\" names no scheme: " + schemes},
        {"htps://a.test/", "", "\"htps://a.test/\" has an unknown scheme \"htps\": " + schemes},
        {"sftp://a.test/", "", "\"sftp://a.test/\" has an unknown scheme \"sftp\": " + schemes},
        {"https:///files/", "", "\"https:///files/\" names no host"},
        {"https://", "", "\"https://\" names no host"},
        // The line is named in the log and an alert: its password is not.
        {"ftp://user:secret@a.test pub/", "", "\"ftp://user:***@a.test pub/\" holds a space or a control character"},
    };
    for (const LineCase& c : cases) {
        SCOPED_TRACE("line \"" + c.line + "\"");
        HostIniLine checked = checkHostIniLine(c.line);
        EXPECT_EQ(checked.problem, c.problem);
        if (c.problem.empty()) {
            EXPECT_EQ(checked.url, c.url);
            EXPECT_EQ(checked.slashAdded, c.url != c.line);
        }
    }
}

TEST(CheckLocalCopyLine, TakesADirectoryOrAFileUrlAndLeavesUrlsAlone) {
    struct Case {
        std::string line;
        bool local;
        std::string path;     // when it serves
        std::string problem;  // "" when it serves
        const char* why;
    } cases[] = {
        {"/media/usb/game/", true, "/media/usb/game/", "", "a POSIX directory as it is"},
        {"/media/usb/game", true, "/media/usb/game/", "", "the final separator added"},
        {"/media/My Stick/game/", true, "/media/My Stick/game/", "", "a folder's name may hold a space"},
        {"\\\\server\\share\\game", true, "\\\\server\\share\\game\\", "", "a Windows share: its own separator added"},
        {"D:\\game\\", true, "D:\\game\\", "", "a drive's directory"},
        {"d:/game", true, "d:/game/", "", "a drive's directory with forward slashes"},
        {"file:///media/usb/game/", true, "/media/usb/game/", "", "a file URL's path"},
        {"FILE://localhost/media/usb/", true, "/media/usb/", "", "this machine named, in any case"},
        {"file:///media/My%20Stick/", true, "/media/My Stick/", "", "escapes decoded"},
        {"file:///D:/game/", true, "D:/game/", "", "a drive in a file URL is not below /"},
        {"file://server/share/game/", true, "//server/share/game/", "", "a host names a share"},
        {"file:///media/a%2Fb/", true, "", "\"file:///media/a%2Fb/\" has an escape that names no character of a path at character 16",
         "an escaped / would name another directory"},
        {"file:///media/a%zz/", true, "", "\"file:///media/a%zz/\" has an escape that names no character of a path at character 16",
         "an escape that is no hex"},
        {"file:///media/a%4", true, "", "\"file:///media/a%4\" has an escape that names no character of a path at character 16",
         "an escape cut short"},
        {"file://server", true, "", "\"file://server\" names no directory after its host", "a host alone"},
        {"/media/usb/\tgame/", true, "", "\"/media/usb/\tgame/\" holds a control character", "a stray tab"},
        {"https://a.test/", false, "", "", "a URL is no local copy"},
        {"a.test/files/", false, "", "", "nor a line without a root, which checkHostIniLine refuses"},
        {"C:game/", false, "", "", "nor a drive's current directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.why) + ": \"" + c.line + "\"");
        LocalCopyLine checked = checkLocalCopyLine(c.line);
        EXPECT_EQ(checked.local, c.local);
        EXPECT_EQ(checked.problem, c.problem);
        if (c.problem.empty()) {
            EXPECT_EQ(checked.path, c.path);
        }
    }
}

TEST(LoadConfig, LocalCopiesComeBeforeTheUrls) {
    struct Case {
        std::string content;
        std::vector<std::string> copies;
        std::string base;
        std::vector<std::string> mirrors;
        std::string problem;
        const char* why;
    } cases[] = {
        {"/media/usb/game/\nfile:///mnt/share/\nhttps://a.test/\nhttps://b.test/\n",
         {"/media/usb/game/", "/mnt/share/"}, "https://a.test/", {"https://b.test/"}, "",
         "the copies, then the base URL and a mirror"},
        {"/media/usb/game\n", {"/media/usb/game/"}, DEFAULT_BASE_URL, {}, "", "a copy alone: the built-in network"},
        {"https://a.test/\n/media/usb/\n", {}, DEFAULT_BASE_URL, {},
         "bin/host.ini line 2: the local copy \"/media/usb/\" comes after a URL: local copies go before the URLs",
         "a copy after a URL would be tried first all the same"},
        {"/media/usb/\nfile:///a%zz/\nhttps://a.test/\n", {}, DEFAULT_BASE_URL, {},
         "bin/host.ini line 2: \"file:///a%zz/\" has an escape that names no character of a path at character 10",
         "a copy that cannot serve refuses the file like a URL"},
        {"/1/\n/2/\n/3/\n/4/\n/5/\n/6/\n/7/\n/8/\n/9/\n", {}, DEFAULT_BASE_URL, {},
         "bin/host.ini line 9: more than 8 local copies", "at most eight copies"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        TempDir dir;
        std::filesystem::create_directory(dir / "bin");
        writeFile(dir / "bin/host.ini", c.content);
        ScopedCurrentDir inside(dir.path());
        Config config = loadConfig();
        EXPECT_EQ(config.problem, c.problem);
        EXPECT_EQ(config.localCopies, c.copies);
        EXPECT_EQ(config.baseUrl, c.base);
        EXPECT_EQ(config.mirrorUrls, c.mirrors);
    }
}

struct FileCase {
    std::string content;
    std::string problem;  // what loadBaseUrl returns
    std::string base;     // baseUrl afterwards
    std::vector<std::string> mirrors;
    std::string logged;  // the log's text afterwards
};

TEST(LoadBaseUrl, NamesTheLineThatCannotServe) {
    const std::string defaultUrl = DEFAULT_BASE_URL;
    const std::string longLine = "https://a.test/" + std::string(250, 'u') + "/";
    const FileCase cases[] = {
        {"https://a.test/files\n", "", "https://a.test/files/", {},
         "loadBaseUrl: bin/host.ini line 1: https://a.test/files does not end in \"/\"; taken as the directory "
         "https://a.test/files/" + std::string(kLogLineEnd)},
        {"https://a.test/\nhttps://b.test/files\r\n", "", "https://a.test/", {"https://b.test/files/"},
         "loadBaseUrl: bin/host.ini line 2: https://b.test/files does not end in \"/\"; taken as the directory "
         "https://b.test/files/" + std::string(kLogLineEnd)},
        // Any line refused refuses the file: no run starts from a list the user did not mean.
        {"https://a.test/\n\nhttps://b.test/\n", "bin/host.ini line 2: the line is empty", defaultUrl, {}, ""},
        {"\n", "bin/host.ini line 1: the line is empty", defaultUrl, {}, ""},
        {"https://a.test/\nhttps://b.test/\n\n", "bin/host.ini line 3: the line is empty", defaultUrl, {}, ""},
        {"gopher://a.test/\n",
         "bin/host.ini line 1: \"gopher://a.test/\" has an unknown scheme \"gopher\": a URL begins with https://, "
         "http://, ftp://, ftpes:// or ftps://",
         defaultUrl, {}, ""},
        {"https://a.test/\nhttps://b.test/ x\n",
         "bin/host.ini line 2: \"https://b.test/ x\" holds a space or a control character", defaultUrl, {}, ""},
        // Cut to 254 characters a URL would name another directory.
        {longLine + "\n", "bin/host.ini line 1: longer than 254 characters", defaultUrl, {}, ""},
        {"https://a.test/\n" + longLine + "\r\n", "bin/host.ini line 2: longer than 254 characters", defaultUrl, {}, ""},
    };
    for (const FileCase& c : cases) {
        SCOPED_TRACE("host.ini \"" + c.content + "\"");
        TempDir dir;
        std::filesystem::create_directory(dir / "bin");
        writeFile(dir / "bin/host.ini", c.content);
        ScopedCurrentDir inside(dir.path());
        openLog("debug.log");
        Config config = loadConfig();
        closeLog();
        EXPECT_EQ(config.problem, c.problem);
        EXPECT_EQ(config.baseUrl, c.base);
        EXPECT_EQ(config.mirrorUrls, c.mirrors);
        EXPECT_EQ(readFile(dir / "debug.log"), c.logged);
    }
}

}  // namespace

namespace {

TEST(LoadConfig, TakesBinCaPemOnlyWhenItHoldsACertificate) {
    struct Case {
        const char* why;
        const char* caPem;  // null: no bin/ca.pem
        std::string caFile;
        std::string problem;
    } cases[] = {
        {"none: the system's CAs alone", nullptr, "", ""},
        {"one certificate", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n", "bin/ca.pem", ""},
        // A file meant to let the run trust a server must not be passed over unseen.
        {"no certificate in it", "a key, perhaps\n", "",
         "bin/ca.pem holds no certificate: a PEM file has lines \"-----BEGIN CERTIFICATE-----\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        TempDir dir;
        std::filesystem::create_directory(dir / "bin");
        writeFile(dir / "bin/host.ini", "https://example.test/files/\n");
        if (c.caPem != nullptr) writeFile(dir / "bin/ca.pem", c.caPem);
        ScopedCurrentDir inside(dir.path());
        Config config = loadConfig();
        EXPECT_EQ(config.caFile, c.caFile);
        EXPECT_EQ(config.problem, c.problem);
        // No run may start from a configuration with a problem, whatever host.ini says.
        if (!c.problem.empty()) {
            EXPECT_EQ(config.baseUrl, DEFAULT_BASE_URL);
        }
    }
}

}  // namespace

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/config.h"
#include "support/temp_dir.h"

namespace {

// What loadConfig makes of a program directory with bin/host.ini holding `content`, or none.
std::string baseUrlLoaded(bool hasFile, const std::string& content) {
    TempDir dir;
    std::filesystem::create_directory(dir / "bin");
    if (hasFile) writeFile(dir / "bin/host.ini", content);
    ScopedCurrentDir inside(dir.path());
    return loadConfig().baseUrl;
}

TEST(LoadBaseUrl, TakesTheFirstLineOfHostIni) {
    const std::string longLine(300, 'u');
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
        {true, "\n", DEFAULT_BASE_URL, "an empty first line keeps the default"},
        {true, longLine + "\n", longLine.substr(0, 254), "a long line is cut to 254 characters"},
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
    return loadConfig().mirrorUrls;
}

TEST(LoadBaseUrl, FurtherLinesAreMirrors) {
    const std::string longLine(300, 'u');
    struct Case {
        std::string content;
        std::vector<std::string> expected;
        const char* why;
    } cases[] = {
        {"https://one.test/\n", {}, "one line: no mirror"},
        {"https://one.test/\nhttps://two.test/\r\nhttps://three.test/", {"https://two.test/", "https://three.test/"},
         "each further line in order, CR LF or none at the end"},
        {"https://one.test/\n\nhttps://two.test/\n\n", {"https://two.test/"}, "empty lines are passed over"},
        {longLine + "\nhttps://two.test/\n", {"https://two.test/"}, "the rest of a long first line is no mirror"},
        {"\nhttps://two.test/\n", {}, "with no first URL the default serves alone"},
        {"a\nm1\nm2\nm3\nm4\nm5\nm6\nm7\nm8\nm9\n", {"m1", "m2", "m3", "m4", "m5", "m6", "m7", "m8"},
         "at most eight mirrors"},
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
        {true, "\n", "an empty first line"},
        {true, "\r\n", "an empty first line ended by CR LF"},
        {true, "\nftp://second.test/\n", "an empty first line before a URL on the second"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(baseUrlLoaded(c.hasFile, c.content), configured);
    }
}

}  // namespace

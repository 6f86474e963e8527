#include "source/url.h"

#include <gtest/gtest.h>

#include <string>

using namespace std::string_literals;

namespace {

struct Case {
    std::string name;
    std::string expected;  // what follows the directory URL
};

TEST(AppendName, EncodesEverythingButUnreservedCharacters) {
    const std::string directory = "ftp://127.0.0.1/pub/installation/files/";
    const Case cases[] = {
        // An ordinary name is appended untouched.
        {"read_me.txt", "read_me.txt"},
        // libcurl refuses a raw space.
        {"read me.txt", "read%20me.txt"},
        // '%' is encoded, so a name that looks encoded already reaches the server as it is listed.
        {"100%20done", "100%2520done"},
        // '#' would start a fragment and '?' a query.
        {"a#b?c", "a%23b%3Fc"},
        // Control bytes, NUL and DEL.
        {"\x01\x1f\x7f\0"s, "%01%1F%7F%00"},
        // Bytes outside ASCII, in uppercase hex: UTF-8 "é" and a lone 0xFF.
        {"caf\xC3\xA9\xFF", "caf%C3%A9%FF"},
        // ";" would start a transfer-type instruction: "sub;type=a" is a name, not "sub" in ASCII.
        {"sub;type=a", "sub%3Btype%3Da"},
        {";type=d", "%3Btype%3Dd"},
        {"x;type=i", "x%3Btype%3Di"},
        // Every other reserved character of a URL is encoded too, one by one.
        {":/?#[]@", "%3A%2F%3F%23%5B%5D%40"},
        {"!$&'()*+,;=", "%21%24%26%27%28%29%2A%2B%2C%3B%3D"},
        // So are the characters no URL may hold raw.
        {"\"<>\\^`{|}", "%22%3C%3E%5C%5E%60%7B%7C%7D"},
        // Names that look like shell or glob syntax reach the server as they are listed.
        {"$HOME", "%24HOME"},
        {"{a,b}", "%7Ba%2Cb%7D"},
        {"[x]*?", "%5Bx%5D%2A%3F"},
        // Letters, digits and the unreserved "-", ".", "_" and "~" stay; a leading "-" too.
        {"-la", "-la"},
        {"AZaz09-._~", "AZaz09-._~"},
        // "~" is unreserved and stays.
        {"a~b", "a~b"},
        {"~", "~"},
        // An empty name leaves the directory URL alone.
        {"", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("name \"" + c.name + "\"");
        std::string actual = appendName(directory, c.name);
        EXPECT_EQ(actual, directory + c.expected)
            << "expected " << directory + c.expected << " actual " << actual;
    }
}

struct TopCase {
    std::string directory, name, expected;
};

TEST(AppendName, KeepsALeadingTildeFromBeingAHomeDirectory) {
    const TopCase cases[] = {
        // Right below the top directory the path would begin with "~": "./" goes in front.
        {"ftp://127.0.0.1/", "~", "ftp://127.0.0.1/%2E/~"},
        {"ftp://127.0.0.1:2121/", "~user", "ftp://127.0.0.1:2121/%2E/~user"},
        {"ftp://user:secret@example.org/", "~x y", "ftp://user:secret@example.org/%2E/~x%20y"},
        // Deeper down the path begins with the directory, and the name stays as it is.
        {"ftp://127.0.0.1/pub/", "~", "ftp://127.0.0.1/pub/~"},
        {"ftp://127.0.0.1/%2E/~/", "~", "ftp://127.0.0.1/%2E/~/~"},
        // A "~" that is not the first character is no home directory.
        {"ftp://127.0.0.1/", "a~", "ftp://127.0.0.1/a~"},
        // Every FTP scheme, in any case, has home directories.
        {"ftpes://127.0.0.1/", "~a", "ftpes://127.0.0.1/%2E/~a"},
        {"FTPS://127.0.0.1:990/", "~a", "FTPS://127.0.0.1:990/%2E/~a"},
        // HTTP has none: a host that takes paths as keys must get the name as it is.
        {"https://127.0.0.1/", "~a", "https://127.0.0.1/~a"},
        {"http://example.org:8080/", "~", "http://example.org:8080/~"},
        {"HTTPS://example.org/", "~x y", "HTTPS://example.org/~x%20y"},
    };
    for (const TopCase& c : cases) {
        SCOPED_TRACE(c.directory + " + " + c.name);
        EXPECT_EQ(appendName(c.directory, c.name), c.expected);
    }
}

struct PathCase {
    std::string path, expected;
};

TEST(AbsolutePathForUrl, EncodesEachSegmentAndKeepsTheSeparators) {
    const PathCase cases[] = {
        // The top directory, the usual entry directory of an anonymous session.
        {"/", "%2F"},
        {"/srv/ftp", "%2Fsrv/ftp"},
        {"/srv/ftp/", "%2Fsrv/ftp/"},
        // Each segment encoded like a name: a space, ";", "%", bytes outside ASCII.
        {"/home/a b;type=a/100%", "%2Fhome/a%20b%3Btype%3Da/100%25"},
        {"/caf\xC3\xA9", "%2Fcaf%C3%A9"},
        // "~" needs nothing here: the path begins with "/".
        {"/~ftp", "%2F~ftp"},
        // A path without its leading "/" is taken as if it had one.
        {"pub", "%2Fpub"},
    };
    for (const PathCase& c : cases) {
        SCOPED_TRACE("path \"" + c.path + "\"");
        EXPECT_EQ(absolutePathForUrl(c.path), c.expected);
    }
}

}  // namespace

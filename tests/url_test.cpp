#include "update/url.h"

#include <gtest/gtest.h>

#include <string>

using namespace std::string_literals;

namespace {

struct Case {
    std::string name;
    std::string expected;  // what follows the directory URL
};

TEST(AppendName, EncodesWhatAUrlCannotCarry) {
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
        // Other punctuation has no special meaning in the path and stays.
        {"a-b_c.d~e+f=g&h;i,j!k'l(m)n[o]p@q:r*s$t", "a-b_c.d~e+f=g&h;i,j!k'l(m)n[o]p@q:r*s$t"},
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

}  // namespace

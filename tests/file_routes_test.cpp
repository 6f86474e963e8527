/*
 * Checks the order in which a file's URL is tried across mirrors. Each case gives fileRoutes the
 * configured bases, the run's base and the file's URL. The returned routes are flattened to
 * strings, so one vector comparison covers URL, order and the pastCaches mark.
 */
#include "update/file_routes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Case {
    const char* name;
    std::vector<std::string> bases;
    std::string runBase;
    std::string url;
    // Each route as "URL" or "URL fresh", in order.
    std::vector<std::string> routes;
};

const std::string kA = "https://a.example/rel/";
const std::string kB = "https://b.example/";
// Differs in scheme and path as well as host, so a route must take over the whole base.
const std::string kC = "ftp://c.example/pub/";

const Case kCases[] = {
    {"one base: the file, then past any cache", {kA}, kA, kA + "bin/app.bin",
     {kA + "bin/app.bin", kA + "bin/app.bin fresh"}},
    {"the mirrors follow in their order", {kA, kB, kC}, kA, kA + "x",
     {kA + "x", kA + "x fresh", kB + "x", kB + "x fresh", kC + "x", kC + "x fresh"}},
    // A manifest that came from a mirror names its files below it: the others after it, then
    // those before.
    {"from a mirror on, wrapping round", {kA, kB, kC}, kB, kB + "d/f",
     {kB + "d/f", kB + "d/f fresh", kC + "d/f", kC + "d/f fresh", kA + "d/f", kA + "d/f fresh"}},
    {"a base named twice is asked once", {kA, kB, kA}, kA, kA + "x",
     {kA + "x", kA + "x fresh", kB + "x", kB + "x fresh"}},
    {"a URL below no base keeps to itself", {kA, kB}, kA, "https://other.example/x",
     {"https://other.example/x", "https://other.example/x fresh"}},
    {"a run base that is no configured one", {kA, kB}, "https://z.example/", "https://z.example/x",
     {"https://z.example/x", "https://z.example/x fresh"}},
};

TEST(FileRoutes, TheFileItselfThenPastCachesThenEachMirror) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> got;
        for (const FileRoute& route : fileRoutes(c.bases, c.runBase, c.url))
            got.push_back(route.url + (route.pastCaches ? " fresh" : ""));
        EXPECT_EQ(got, c.routes);
    }
}

}  // namespace

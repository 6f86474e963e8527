// The places a signed file is asked for, in turn, when a copy turns out wrong or missing: a cache
// between here and the server may hold an old or broken copy under the file's name, and a mirror
// may be behind or broken where another is not.
#pragma once

#include <string>
#include <vector>

struct FileRoute {
    std::string url;
    bool pastCaches = false;  // asked so that no cache answers (TransferSink::pastCaches)
    std::string base;         // the base URL the route is below; "" for a URL below none
};

// The routes to `url`, which lies below `runBase`, one of `bases` (the configured base URL, then
// its mirrors): `url` itself, then `url` past any cache, then the same path below each other base
// after `runBase` in order (wrapping round), each likewise. A URL below no base gets its own two.
std::vector<FileRoute> fileRoutes(const std::vector<std::string>& bases, const std::string& runBase,
                                  const std::string& url);

/*
 * Builds the list of URLs to try by cutting the base off the front of the given one and putting
 * each base there in turn; nothing is fetched.
 */
#include "update/file_routes.h"

#include <algorithm>

std::vector<FileRoute> fileRoutes(const std::vector<std::string>& bases, const std::string& runBase,
                                  const std::string& url) {
    std::vector<FileRoute> routes;
    auto own = std::find(bases.begin(), bases.end(), runBase);
    // An empty `runBase` would pass the prefix test for every URL, so it is ruled out first.
    if (runBase.empty() || own == bases.end() || url.compare(0, runBase.size(), runBase) != 0) {
        routes.push_back({url, false, ""});
        routes.push_back({url, true, ""});
        return routes;
    }
    const std::string path = url.substr(runBase.size());
    const std::size_t first = static_cast<std::size_t>(own - bases.begin());
    for (std::size_t i = 0; i < bases.size(); ++i) {
        // With three bases and `runBase` at index 1, this visits 1, 2, 0.
        const std::string& base = bases[(first + i) % bases.size()];
        // The same server named twice would only be asked the same twice.
        bool seen = std::any_of(routes.begin(), routes.end(), [&](const FileRoute& r) { return r.base == base; });
        if (seen) continue;
        routes.push_back({base + path, false, base});
        routes.push_back({base + path, true, base});
    }
    return routes;
}

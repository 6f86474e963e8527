/*
 * Reduces the URL to its bare host, tests that host against a bypass list, and only then looks for
 * a proxy. The system's settings and the environment are not mixed: once the system names a proxy,
 * its own list decides and no variable is read. Nothing is kept between calls, so each one sees
 * the variables as they stand then.
 */
#include "source/http/proxy_in_use.h"

#include <cctype>
#include <cstdlib>
#include <string_view>

namespace {

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// The host of a URL, lower case, without user, port or brackets.
std::string hostOf(const std::string& url) {
    std::string::size_type start = url.find("://");
    start = start == std::string::npos ? 0 : start + 3;
    std::string::size_type end = url.find_first_of("/?#", start);
    std::string_view authority(url.data() + start, (end == std::string::npos ? url.size() : end) - start);
    std::string::size_type at = authority.rfind('@');
    if (at != std::string_view::npos) authority.remove_prefix(at + 1);
    // An IPv6 address has colons of its own, so it is cut at its bracket and not at the first
    // colon: "[::1]:8080" gives "::1".
    if (!authority.empty() && authority.front() == '[') {
        std::string::size_type close = authority.find(']');
        return lower(authority.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
    }
    return lower(authority.substr(0, authority.find(':')));
}

bool bypassed(const std::string& host, const std::string& list) {
    std::string::size_type i = 0;
    while (i < list.size()) {
        std::string::size_type end = list.find_first_of(", ", i);
        if (end == std::string::npos) end = list.size();
        std::string entry = lower(std::string_view(list).substr(i, end - i));
        i = end + 1;
        if (entry == "*") return true;
        if (!entry.empty() && entry.front() == '.') entry.erase(0, 1);
        if (entry.empty()) continue;
        if (host == entry) return true;
        // The dot before the suffix keeps the match to whole labels: "example.org" covers
        // "cdn.example.org" (index 15 - 11 - 1 = 3 is a dot) but not "myexample.org" (index 1 is
        // "y").
        if (host.size() > entry.size() && host.compare(host.size() - entry.size(), entry.size(), entry) == 0 &&
            host[host.size() - entry.size() - 1] == '.')
            return true;
    }
    return false;
}

std::string variable(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

}  // namespace

std::string proxyInUse(const std::string& url, const SystemProxy& system) {
    std::string host = hostOf(url);
    if (!system.proxy.empty()) return bypassed(host, system.noProxy) ? "" : system.proxy;
    std::string noProxy = variable("no_proxy");
    if (noProxy.empty()) noProxy = variable("NO_PROXY");
    if (bypassed(host, noProxy)) return "";
    std::string scheme = lower(std::string_view(url).substr(0, url.find("://")));
    const char* names[4] = {nullptr, nullptr, "all_proxy", "ALL_PROXY"};
    if (scheme == "https") {
        names[0] = "https_proxy";
        names[1] = "HTTPS_PROXY";
    } else if (scheme == "http") {
        // HTTP_PROXY in capitals is left out, as libcurl does: under CGI a request's Proxy header
        // sets a variable of that name.
        names[0] = "http_proxy";
    }
    for (const char* name : names) {
        if (name == nullptr) continue;
        std::string proxy = variable(name);
        if (!proxy.empty()) return proxy;
    }
    return "";
}

/*
 * Both settings strings are cut into entries by the same splitter; the first yields one proxy, the
 * second a comma-separated host list. An entry for the wanted scheme beats a general one wherever
 * it stands. Without a proxy the bypass list is not read, and both fields stay empty.
 */
#include "platform/system_proxy.h"

#include <cctype>
#include <string_view>
#include <vector>

namespace {

std::vector<std::string> entries(const std::string& text) {
    std::vector<std::string> out;
    std::string current;
    for (char c : text) {
        if (c == ';' || c == ',' || std::isspace(static_cast<unsigned char>(c))) {
            if (!current.empty()) out.push_back(current);
            current.clear();
        } else {
            current += c;
        }
    }
    if (!current.empty()) out.push_back(current);
    return out;
}

std::string lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

}  // namespace

SystemProxy proxyFromWindowsSettings(const std::string& scheme, const std::string& proxyList,
                                     const std::string& bypass) {
    std::string forScheme, forAll;
    for (const std::string& entry : entries(proxyList)) {
        // Only the entry's key is lowered, so `scheme` must arrive in lower case.
        std::string::size_type equals = entry.find('=');
        if (equals == std::string::npos) {
            // The first general entry wins: for "https", "http=a:1;b:2" gives b:2.
            if (forAll.empty()) forAll = entry;
        } else if (lower(entry.substr(0, equals)) == scheme && forScheme.empty()) {
            forScheme = entry.substr(equals + 1);
        }
    }
    SystemProxy result;
    std::string chosen = forScheme.empty() ? forAll : forScheme;
    if (chosen.empty()) return result;
    // Windows names the proxy by host and port; one that names its own scheme keeps it.
    result.proxy = chosen.find("://") == std::string::npos ? "http://" + chosen : chosen;
    for (std::string host : entries(bypass)) {
        // Stripped before the test for "*", which would drop the entry: "*.example.org" becomes
        // "example.org", which libcurl matches with its subdomains.
        if (host.rfind("*.", 0) == 0) host = host.substr(2);
        if (host == "<local>" || host.empty() || host.find('*') != std::string::npos) continue;
        if (!result.noProxy.empty()) result.noProxy += ',';
        result.noProxy += host;
    }
    return result;
}

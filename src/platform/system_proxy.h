// The proxy the system's own settings name, for a program that none of the usual variables
// (https_proxy, http_proxy, all_proxy, no_proxy, which libcurl reads itself) points to a proxy.
#pragma once

#include <string>

struct SystemProxy {
    std::string proxy;    // "http://host:port"; empty: connect directly
    std::string noProxy;  // the hosts reached directly, as libcurl's CURLOPT_NOPROXY reads them
};

// On Windows the current user's Internet settings (WinHttpGetIEProxyConfigForCurrentUser): the
// fixed proxy for `scheme` ("https" or "http") and its bypass list. An automatic configuration
// (a PAC script or WPAD) is not followed: it runs script code, and the variables serve instead.
// Elsewhere none. Any thread.
SystemProxy systemProxyFor(const std::string& scheme);

// Windows' proxy settings as text made into a SystemProxy for `scheme`: `proxyList` as WinHTTP
// gives it ("host:port" for every scheme, or "http=host:port;https=host:port", entries separated
// by ";" or spaces), `bypass` ("<local>;*.example.org;intranet"). "<local>" (names without a dot)
// and patterns with a "*" anywhere but at the front cannot be said to libcurl and are left out;
// SOCKS entries are not used. Pure; any thread.
SystemProxy proxyFromWindowsSettings(const std::string& scheme, const std::string& proxyList,
                                     const std::string& bypass);

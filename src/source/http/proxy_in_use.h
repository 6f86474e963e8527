// Which proxy a transfer goes through, as libcurl picks it, so that the log can name the proxy
// when it is the proxy that failed rather than the host.
#pragma once

#include <string>

#include "platform/system_proxy.h"

// The proxy for `url`: `system`'s when it names one, else the variables libcurl reads
// (https_proxy or HTTPS_PROXY for https://, http_proxy for http://, then all_proxy or ALL_PROXY),
// unless no_proxy (or NO_PROXY; the system's bypass list with the system's proxy) names the
// host: "*", the host itself, or a domain it lies in. "" when the transfer goes direct. Any thread.
std::string proxyInUse(const std::string& url, const SystemProxy& system);

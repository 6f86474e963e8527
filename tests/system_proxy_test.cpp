// Windows' proxy settings as WinHTTP gives them, made into what libcurl is told. Pure, so the
// same table runs on every platform.
#include <gtest/gtest.h>

#include <string>

#include "platform/system_proxy.h"

namespace {

TEST(SystemProxy, WindowsSettingsAsLibcurlReadsThem) {
    // The first three fields are the input and the next two the expected result. An empty proxy
    // means that none is used, an empty noProxy that no host is exempt.
    struct Case {
        const char* scheme;
        const char* proxyList;
        const char* bypass;
        const char* proxy;
        const char* noProxy;
        const char* why;
    } cases[] = {
        {"https", "", "", "", "", "no proxy set: direct"},
        {"https", "proxy.corp:8080", "", "http://proxy.corp:8080", "", "one proxy for every scheme"},
        {"https", "http=a.corp:80;https=b.corp:443", "", "http://b.corp:443", "", "the scheme's own entry"},
        {"http", "http=a.corp:80;https=b.corp:443", "", "http://a.corp:80", "", "the other scheme's own entry"},
        {"https", "http=a.corp:80 all.corp:3128", "", "http://all.corp:3128", "",
         "no entry for the scheme: the one for all, after a space"},
        {"https", "socks=s.corp:1080", "", "", "", "SOCKS alone is not used"},
        {"https", "https=https://b.corp:443", "", "https://b.corp:443", "", "a proxy that names its scheme keeps it"},
        {"https", "p:1", "<local>;*.example.org; intranet", "http://p:1", "example.org,intranet",
         "the bypass list, without what libcurl cannot say"},
        {"https", "p:1", "10.*;*", "http://p:1", "", "patterns with a star inside are left out"},
    };
    // In the row with "intranet", "<local>" is dropped, "*.example.org" loses its "*." since
    // libcurl matches subdomains by suffix anyway, and the space before "intranet" goes; a comma
    // joins what is left.
    for (const Case& c : cases) {
        // Names the row in a failure message. The checks below are EXPECT, so the rows after a
        // failing one still run.
        SCOPED_TRACE(c.why);
        SystemProxy got = proxyFromWindowsSettings(c.scheme, c.proxyList, c.bypass);
        EXPECT_EQ(got.proxy, c.proxy);
        EXPECT_EQ(got.noProxy, c.noProxy);
    }
}

}  // namespace

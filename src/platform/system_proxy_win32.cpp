/*
 * Reads the current user's proxy settings, copies them to UTF-8 and leaves their interpretation to
 * proxyFromWindowsSettings; a failed read gives an empty result.
 */
#include "platform/system_proxy.h"

#include <windows.h>
#include <winhttp.h>

namespace {

std::string narrow(const wchar_t* text) {
    if (text == nullptr) return "";
    int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    // With -1 the size counts the terminating null: 1 is an empty text, 0 a failure.
    if (size <= 1) return "";
    std::string out(static_cast<std::size_t>(size - 1), '\0');
    // The null lands on the string's own terminator, one past out.size().
    WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), size, nullptr, nullptr);
    return out;
}

}  // namespace

SystemProxy systemProxyFor(const std::string& scheme) {
    WINHTTP_CURRENT_USER_IE_PROXY_CONFIG config{};
    if (!WinHttpGetIEProxyConfigForCurrentUser(&config)) return {};
    std::string proxyList = narrow(config.lpszProxy);
    std::string bypass = narrow(config.lpszProxyBypass);
    // The strings are the caller's to free, whatever it does with them.
    for (LPWSTR text : {config.lpszProxy, config.lpszProxyBypass, config.lpszAutoConfigUrl}) {
        if (text != nullptr) GlobalFree(text);
    }
    return proxyFromWindowsSettings(scheme, proxyList, bypass);
}
